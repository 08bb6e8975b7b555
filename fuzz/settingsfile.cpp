// The settings file from bytes, as the Settings tab and the Live Data plot read it: whatever it
// holds, every choice they make from it is one they offer, and the plot draws from it.

#include "base/globals.h"
#include "data/measurementdata.h"
#include "fuzz/support.h"
#include "plot/timeplotform.h"
#include "settings/portlist.h"
#include "settings/settingstab.h"

#include <QComboBox>
#include <QDir>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSpinBox>

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::setUp();
    static const bool inFolder = QDir::setCurrent(fuzzsupport::folder());
    static const int systemPorts = QSerialPortInfo::availablePorts().size();
    if (!inFolder || fuzzsupport::writeFile(settingsFileName, data, size).isEmpty())
        return 0;

    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        readCustomization(settings);
    }

    SettingsTab tab;
    tab.scanPorts();
    const auto *mode = tab.findChild<QComboBox *>(QStringLiteral("comboBox_connectMode"));
    const auto *baudrate = tab.findChild<QComboBox *>(QStringLiteral("comboBox_connectBaudrate"));
    const auto *address = tab.findChild<QSpinBox *>(QStringLiteral("spinBox_connectAddress"));
    const auto *ports = tab.findChild<QComboBox *>(QStringLiteral("comboBox_serialPort"));
    check(mode && baudrate && address && ports);
    check(mode->currentIndex() >= 0 && mode->currentIndex() < 6);
    check(baudrate->currentIndex() >= 0);
    check(address->value() >= 1 && address->value() <= 247);
    check(ports->count() <= systemPorts + maxVirtualPorts);

    // The plot with a few records, drawn with the file's ranges and choices.
    static MeasurementData store;
    if (store.timestamps.isEmpty()) {
        const QDateTime start = QDateTime::currentDateTime().addSecs(-10);
        for (int i = 0; i < 5; ++i)
            store.append(start.addSecs(i), uint32_t(i + 1), uint16_t(i), 20.0 + i, 870.0, 10.0, 8.7, 10.0);
    }
    TimePlotForm form;
    form.setMeasurementData(&store);
    check(form.visibleTimeIndex() >= 0 && form.visibleTimeIndex() < TimePlotForm::visibleTimeCount);
    form.resize(400, 300);
    form.grab();
    return 0;
}
