#include "base/exportprogressdialog.h"

#include "data/measurementdata.h"

#include <QCoreApplication>
#include <QProgressDialog>

class ExportProgressDialog : public ExportProgress
{
public:
    explicit ExportProgressDialog(const ExportProgressKind &kind)
        : dialog(kind.title, QStringLiteral("Cancel"), 0, 100)
    {
        dialog.setWindowModality(Qt::WindowModal);
        dialog.setMinimumDuration(1000); // shown only for an export that lasts longer
        if (kind.finishingStep) {
            dialog.setAutoReset(false);
            dialog.setAutoClose(false);
        }
    }

    void start(int total) override { dialog.setMaximum(total); }

    bool update(int written) override
    {
        if (dialog.wasCanceled())
            return false;
        dialog.setValue(written);
        // Until the dialog shows, setting its value does not run the event loop.
        if (!dialog.isVisible())
            QCoreApplication::processEvents();
        return !dialog.wasCanceled();
    }

    void finishing() override
    {
        // Busy, and nothing to cancel any more.
        dialog.setCancelButton(nullptr);
        dialog.setRange(0, 0);
    }

private:
    QProgressDialog dialog;
};

void useExportProgressDialogs()
{
    MeasurementData::setExportProgressFactory([](const ExportProgressKind &kind) {
        return std::make_unique<ExportProgressDialog>(kind);
    });
}
