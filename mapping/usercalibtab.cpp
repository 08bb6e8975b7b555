#include "mapping/usercalibtab.h"
#include "ui_usercalibtab.h"

#include "base/datafiles.h"
#include "base/globals.h"
#include "base/idlemessage.h"
#include "data/measurementdata.h"
#include "mapping/mappingfile.h"
#include "modbus/registermap.h"
#include "plot/plotwidget.h"
#include "settings/devicesettings.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

const QString messageTitle = QStringLiteral("Viscosity Mapping");
// Tells the mapping writes apart from the other protected writes, whose results every tab sees.
const QString mappingWriteTag = QStringLiteral("mapping");

// Read from the working directory, so that each installation can bring its own; an installed
// copy falls back on the pictures it ships.
const QString mappingPicture = QStringLiteral("visc-map.svg");

const QString noSelectionText = QStringLiteral(" - ");
const QString rangeSeparator = QStringLiteral("  -  ");
// Seconds too: a cool-down is often selected over a few minutes only.
const QString selectionTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

const QString fitFailedText =
    QStringLiteral("Estimation of fluid parameters from measurement failed, please check data.");

QString descriptionText(const QString &product)
{
    return QStringLiteral(
               "This form can be used to generate a viscosity mapping to make the %1 measurement "
               "results more comparable to reference data that was acquired using different "
               "measurement principles.\n\n"
               "1.    Record the temperature curve for the wanted liquid. E.g., a cool down curve.\n"
               "2.    Select the range of time span of measurements you want to use from the Live "
               "Data tab.\n"
               "3.    Specify the two reference viscosities at two temperatures.\n"
               "4.    Press “Calculate Mapping” to calculate the parameters k and α of the "
               "mapping.\n"
               "5.    Connect to the %1 and press \"Write to %1\" to transfer the calculated "
               "parameters.\n\n"
               "The mapped viscosity is shown in the Live Data as \"kin. Viscosity mapped.\"")
        .arg(product);
}

} // namespace

UserCalibTab::UserCalibTab(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::UserCalibTab)
    , store(measurementData)
{
    ui->setupUi(this);

    // A missing picture leaves the label empty.
    ui->label_visc_map->setPixmap(
        loadPicture(workingDirOrInstalledFile(mappingPicture), devicePixelRatioF()));

    // Until the first calculation or load, the reference values are the ones the form offers.
    takeReferenceInputs();
    resetMapping();

    ui->label_description->setText(descriptionText(productName));
    // Alt+W; an ampersand in the product's name is shown as such, not taken for a second key.
    ui->pushButton_writeTAVO->setText(QStringLiteral("&Write to ")
                                      + QString(productName).replace(QLatin1Char('&'),
                                                                     QStringLiteral("&&")));
}

UserCalibTab::~UserCalibTab()
{
    for (const QPointer<PlotWidget> &plot : qAsConst(plotWindows))
        delete plot.data();
    delete ui;
}

void UserCalibTab::takeReferenceInputs()
{
    parameters.T1 = ui->doubleSpinBox_T1->value();
    parameters.T2 = ui->doubleSpinBox_T2->value();
    parameters.nuRef1 = ui->doubleSpinBox_nuRef1->value();
    parameters.nuRef2 = ui->doubleSpinBox_nuRef2->value();
}

void UserCalibTab::warn(const QString &text)
{
    QMessageBox::warning(this, messageTitle, text);
}

void UserCalibTab::clearSelection()
{
    selectedT.clear();
    selectedNu.clear();
    ui->label_selectionTime->setText(noSelectionText);
    ui->label_temperatureRange->setText(noSelectionText);
    ui->label_selectionHint->show();
}

void UserCalibTab::on_selectionChanged(QDateTime left, QDateTime right)
{
    clearSelection();
    ui->label_selectionTime->setText(left.toString(selectionTimeFormat) + rangeSeparator
                                     + right.toString(selectionTimeFormat));

    const RecordRange records = selectRecords(store->timestamps, left, right);
    if (records.count() == 0)
        return;

    selectedT = store->T.mid(records.start, records.count());
    selectedNu = store->nu.mid(records.start, records.count());
    ui->label_selectionHint->hide();
    // Only temperatures the sensor measured: a NaN never wins a comparison, and an infinite one
    // would stretch the plotted range without end.
    selectedTMin = std::numeric_limits<double>::infinity();
    selectedTMax = -std::numeric_limits<double>::infinity();
    for (const double T : qAsConst(selectedT)) {
        if (!std::isfinite(T))
            continue;
        if (T < selectedTMin)
            selectedTMin = T;
        if (T > selectedTMax)
            selectedTMax = T;
    }
    ui->label_temperatureRange->setText(QString::number(selectedTMin, 'f', 2) + rangeSeparator
                                        + QString::number(selectedTMax, 'f', 2));
}

void UserCalibTab::showResults()
{
    ui->label_k->setText(QString::number(parameters.k, 'f', 5));
    ui->label_alpha->setText(QString::number(parameters.alpha, 'f', 5));
    ui->label_nuErr->setText(std::isnan(parameters.relFitError)
                                 ? QStringLiteral("-")
                                 : QString::number(parameters.relFitError * 100, 'f', 3));
}

void UserCalibTab::resetMapping()
{
    parameters.resetResults();
    showResults();
    ui->label_messageBox->clear();
}

void UserCalibTab::on_pushButton_resetCalib_clicked()
{
    resetMapping();
}

void UserCalibTab::on_pushButton_calibrate_clicked()
{
    ui->label_messageBox->clear();

    // Kept even when the checks below refuse them: a file saved next holds what was entered.
    takeReferenceInputs();

    const QString problem =
        referenceInputProblem(parameters.T1, parameters.T2, parameters.nuRef1, parameters.nuRef2);
    if (!problem.isEmpty()) {
        warn(problem);
        return;
    }
    if (selectedT.isEmpty() || selectedNu.isEmpty()) {
        warn(QStringLiteral("Invalid data section. Please select data section first."));
        return;
    }

    const TemperatureRange selection{selectedTMin, selectedTMax};
    QStringList notes;
    if (!selection.covers(parameters.T1) || !selection.covers(parameters.T2)) {
        notes << QStringLiteral("Warning: The reference temperature points should ideally be "
                                "covered by the measurement data.");
        ui->label_messageBox->setText(notes.join(QLatin1Char('\n')));
    }
    // The plotted range stays with the selection, so a second calculation on it starts from
    // the widened range.
    const TemperatureRange range = plotRange(selection, parameters.T1, parameters.T2);
    selectedTMin = range.min;
    selectedTMax = range.max;

    // A failed fit leaves the whole parameter set as it was: A, B and C of a fit that went
    // nowhere would be written to the sensor beside a k and alpha that did not come from them.
    const VogelFit fit = fitVogel(selectedT, selectedNu);
    if (!fit.ok) {
        warn(fitFailedText + QStringLiteral("\n\n") + fit.problem);
        return;
    }
    parameters.A = fit.A;
    parameters.B = fit.B;
    parameters.C = fit.C;
    parameters.relFitError = fit.relFitError;
    const PowerLaw mapping = deriveMapping(parameters);
    parameters.k = mapping.k;
    parameters.alpha = mapping.alpha;
    showResults();

    const QString leftOut = leftOutNote(fit);
    if (!leftOut.isEmpty())
        notes << leftOut;
    // Shown now rather than only when the write refuses it.
    const QString unusable = mappingParameterProblem(parameters.k, parameters.alpha);
    if (!unusable.isEmpty())
        notes << unusable;
    ui->label_messageBox->setText(notes.join(QLatin1Char('\n')));
    showPlot(range);
}

void UserCalibTab::showPlot(TemperatureRange range)
{
    // A window of its own for every calculation, so that results can be compared side by side.
    auto *plot = new PlotWidget;
    plot->setAttribute(Qt::WA_DeleteOnClose);
    plotWindows.removeAll(nullptr);
    plotWindows.append(plot);

    // Titled with the mapping it shows, so that windows of several calculations can be told apart.
    plot->setWindowTitle(QStringLiteral("Viscosity Mapping: k = %1, α = %2")
                             .arg(parameters.k, 0, 'f', 5)
                             .arg(parameters.alpha, 0, 'f', 5));
    plot->setXLabel(QStringLiteral("Temperature (°C)"));
    plot->setYLabel(QStringLiteral("kin. Viscosity (cSt)"));
    const MappingCurves curves = mappingCurves(parameters, range);
    plot->plot(selectedT, selectedNu, PlotStyle::Line, QStringLiteral("measured"));
    plot->plot(curves.T, curves.nuFit, PlotStyle::Line, QStringLiteral("fit"));
    plot->plot({parameters.T1, parameters.T2}, {parameters.nuRef1, parameters.nuRef2},
               PlotStyle::Points, QStringLiteral("reference"));
    plot->plot(curves.T, curves.nuCal, PlotStyle::Line, QStringLiteral("mapped"));
}

void UserCalibTab::on_pushButton_writeTAVO_clicked()
{
    const QString unusable = mappingParameterProblem(parameters.k, parameters.alpha);
    if (!unusable.isEmpty()) {
        warn(unusable);
        return;
    }
    if (deviceSerialNumber == 0) {
        warn(QStringLiteral("Please connect to ") + productName + QStringLiteral(" first."));
        return;
    }
    if (firmwareBefore(firmwareDate, FirmwareGeneration::MappedNu)) {
        warn(QStringLiteral("The connected ") + productName
             + QStringLiteral(" does not support viscosity mapping."));
        return;
    }

    if (writing)
        return;

    // The same access code and take-over command as for the settings, and a read-back of what
    // the sensor then holds.
    LockedWrite write;
    write.tag = mappingWriteTag;
    write.writes = {{mappingFirstReg, mappingRegisterValues(parameters)}};
    write.commands = {commandTakeOverSettings};
    write.readBack = true;
    write.readBackFirst = mappingFirstReg;
    write.readBackLast = mappingLastReg;
    writing = true;
    written = parameters;
    sentWrite = write;
    ui->pushButton_writeTAVO->setEnabled(false);
    emit runLockedWrite(write);
}

void UserCalibTab::lockedWriteFinished(LockedWriteResult result)
{
    if (result.tag != mappingWriteTag || !writing)
        return;
    writing = false;
    ui->pushButton_writeTAVO->setEnabled(true);

    if (!result.succeeded()) {
        showMessageWhenIdle(this, QMessageBox::Warning, messageTitle,
                            lockedWriteFailureText(sentWrite, result, QStringLiteral("the mapping")));
        return;
    }
    if (result.readBack.size() != mappingBlockSize) {
        showMessageWhenIdle(this, QMessageBox::Warning, messageTitle,
                            QStringLiteral("The mapping was written, but could not be read back (%1). "
                                           "Please check the connection and try again.")
                                .arg(result.readBackError));
        return;
    }
    if (readBackMatches(written, result.readBack))
        showMessageWhenIdle(this, QMessageBox::Information, messageTitle,
                            QStringLiteral("Write was successful."));
    else
        showMessageWhenIdle(this, QMessageBox::Warning, messageTitle,
                            QStringLiteral("Data mismatch, please try again."));
}

void UserCalibTab::on_pushButton_save_clicked()
{
    const QString chosen = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save mapping paramter file"), workingDir(), QStringLiteral("*.iuc"));
    if (chosen.isEmpty())
        return;
    // Members, not the input boxes: the file holds the mapping as it was calculated or loaded.
    if (!saveMappingFile(withMappingFileSuffix(chosen), parameters))
        warn(QStringLiteral("Saving failed, the file could not be written."));
}

void UserCalibTab::on_pushButton_load_clicked()
{
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Load mapping parameter file"), workingDir(), QStringLiteral("*.iuc"));
    if (chosen.isEmpty())
        return;

    const LoadedMapping loaded = loadMappingFile(chosen);
    if (!loaded.problem.isEmpty()) {
        warn(QStringLiteral("Loading failed. ") + loaded.problem);
        return;
    }
    parameters = loaded.parameters;
    // The boxes clamp and round what they show; the members keep the values read.
    ui->doubleSpinBox_T1->setValue(parameters.T1);
    ui->doubleSpinBox_nuRef1->setValue(parameters.nuRef1);
    ui->doubleSpinBox_T2->setValue(parameters.T2);
    ui->doubleSpinBox_nuRef2->setValue(parameters.nuRef2);
    showResults();
    ui->label_messageBox->clear();
    // A loaded mapping belongs to no recorded data.
    clearSelection();
}
