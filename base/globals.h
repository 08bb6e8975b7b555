#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

class MeasurementData;
class QSettings;

// Values shared by the whole process. Start-up fills the customisation strings and the mapping
// switch; the Settings tab fills the serial number and firmware date from the connection probe.
extern QString companyName;
extern QString productName;
extern QString applicationName;
extern bool viscosityMapping;
extern QDateTime firmwareDate;
extern uint32_t deviceSerialNumber;

// The one measurement record store, created before main runs and kept until the process ends.
extern MeasurementData *measurementData;

// The INI file of every reader and writer, relative to the current working directory on purpose:
// a plant PC keeps one folder per sensor with its own settings.
extern const QString settingsFileName;

// The folder the file dialogs start in: the one of the last file exported or imported on the Live
// Data tab (top-level key "workingDir"), the home folder at first.
QString workingDir();
// Remembers the folder of a file the user chose in a Live Data file dialog.
void rememberWorkingDir(const QString &chosenFile);

// Reads the customisation group into the values above; missing keys leave the defaults.
void readCustomization(QSettings &settings);

// Fixes the process's time zone to the system's as it is now, when TZ does not name one: the C
// library then reads the zone once instead of checking /etc/localtime for a change at every
// local-time conversion, ten times the cost of the conversion itself, paid for every timestamp
// a file import reads. A zone changed on the running system is taken up at the next start.
// Call first thing in main, before any thread starts.
void pinLocalTimeZone();

// Numbers are printed and parsed with a decimal point and no group separator whatever the
// user's regional settings, in the toolkit and in the C library alike.
void useCLocaleEverywhere();
