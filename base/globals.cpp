/*
 * Holds the process-wide customisation values and reads and writes the shared settings file. The
 * working-folder functions each open their own QSettings on settingsFileName, so a folder written
 * by one call is read by the next. readCustomization fills the globals from a settings object the
 * caller supplies. The two remaining functions change the time zone and locale of the whole
 * process.
 */
#include "base/globals.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>

#include <clocale>
#include <ctime>

QString companyName;
QString productName;
QString applicationName;
bool viscosityMapping = false;
QDateTime firmwareDate;
uint32_t deviceSerialNumber = 0;

const QString settingsFileName = QStringLiteral("./gui_settings.ini");

namespace {
const QString customizationGroup = QStringLiteral("customization");
const QString companyNameKey = QStringLiteral("companyName");
const QString productNameKey = QStringLiteral("productName");
const QString applicationNameKey = QStringLiteral("applicationName");
const QString viscosityMappingKey = QStringLiteral("viscosityMapping");
const QString workingDirKey = QStringLiteral("workingDir");

const QString defaultCompanyName = QStringLiteral("Brenquist");
const QString defaultProductName = QStringLiteral("TAVO");
const QString defaultApplicationName = QStringLiteral("TAVO-Rarivazi");
constexpr bool defaultViscosityMapping = false;
} // namespace

QString workingDir()
{
    const QSettings settings(settingsFileName, QSettings::IniFormat);
    // Without the key, the answer is the home folder.
    return settings.value(workingDirKey, QDir::homePath()).toString();
}

void rememberWorkingDir(const QString &chosenFile)
{
    QSettings settings(settingsFileName, QSettings::IniFormat);
    // Only the folder is kept, made absolute, so a relative choice resolves against the current
    // directory at the time of the call.
    settings.setValue(workingDirKey, QFileInfo(chosenFile).absolutePath());
}

void readCustomization(QSettings &settings)
{
    // The group is not ended here, so later reads on the caller's settings object stay relative to
    // it.
    settings.beginGroup(customizationGroup);
    companyName = settings.value(companyNameKey, defaultCompanyName).toString();
    productName = settings.value(productNameKey, defaultProductName).toString();
    applicationName = settings.value(applicationNameKey, defaultApplicationName).toString();
    viscosityMapping = settings.value(viscosityMappingKey, defaultViscosityMapping).toBool();
}

void pinLocalTimeZone()
{
    // Only when unset: an empty TZ means UTC to the C library, and a set one is the user's.
    if (!qEnvironmentVariableIsSet("TZ")) {
        // The leading colon makes the C library read the zone from the file named after it.
        qputenv("TZ", ":/etc/localtime");
        // tzset makes the C library take up the new TZ at once.
        tzset();
    }
}

void useCLocaleEverywhere()
{
    QLocale cLocale(QLocale::C, QLocale::AnyCountry);
    // OmitGroupSeparator prints 1234.5 rather than "1,234.5", and RejectGroupSeparator makes
    // parsing "1,234" fail instead of reading 1234.
    cLocale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    QLocale::setDefault(cLocale);
    // printf, strtod and the rest of the C library then use the same decimal point.
    std::setlocale(LC_ALL, "C");
}
