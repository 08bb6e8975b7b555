// Start-up values: the customisation group with its defaults, and C number formatting.

#include "base/globals.h"

#include <QtTest>

#include <clocale>
#include <cstdio>

// Every row runs inside one temporary directory shared by the whole class, so a settings file
// written by one row is still there for the next unless init removes it.
class tst_Globals : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void customization_data();
    void customization();
    void numbersUseDecimalPointWhateverTheRegion();

private:
    // Created once with the test object and kept for every row; init only changes into it.
    QTemporaryDir workDir;
    QString previousDir;
};

void tst_Globals::init()
{
    previousDir = QDir::currentPath();
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    // Without this, a file written by an earlier row would still be read, and the "no file" row
    // would not get the defaults; a missing file just makes remove return false, which is ignored.
    QFile::remove(QStringLiteral("gui_settings.ini"));
}

void tst_Globals::cleanup()
{
    QDir::setCurrent(previousDir);
}

void tst_Globals::customization_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("application");
    QTest::addColumn<bool>("mapping");

    QTest::newRow("no file") << QByteArray() << "Brenquist" << "TAVO" << "TAVO-Rarivazi" << false;
    QTest::newRow("mapping on")
        << QByteArray("[customization]\nviscosityMapping=true\n")
        << "Brenquist" << "TAVO" << "TAVO-Rarivazi" << true;
    QTest::newRow("mapping as 1, names replaced")
        << QByteArray("[customization]\ncompanyName=Acme Sensors\nproductName=VX-2\n"
                      "applicationName=VX Monitor\nviscosityMapping=1\n")
        << "Acme Sensors" << "VX-2" << "VX Monitor" << true;
    // Keys written before any section header are top-level keys rather than keys of the
    // customization group, so the expected values here are the defaults.
    QTest::newRow("keys outside the group are not ours")
        << QByteArray("productName=Other\nviscosityMapping=true\n")
        << "Brenquist" << "TAVO" << "TAVO-Rarivazi" << false;
}

void tst_Globals::customization()
{
    QFETCH(QByteArray, ini);
    // An empty column writes no file at all, leaving only the built-in defaults.
    if (!ini.isEmpty()) {
        QFile file(QStringLiteral("gui_settings.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }

    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
    QTEST(companyName, "company");
    QTEST(productName, "product");
    QTEST(applicationName, "application");
    QTEST(viscosityMapping, "mapping");
    // The group stays entered for the rest of the run.
    QCOMPARE(settings.group(), QStringLiteral("customization"));
}

void tst_Globals::numbersUseDecimalPointWhateverTheRegion()
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // may not exist here; the C library part is then moot

    useCLocaleEverywhere();

    QCOMPARE(QLocale().toString(1234567.25, 'f', 2), QStringLiteral("1234567.25"));
    bool ok = false;
    QCOMPARE(QLocale().toDouble(QStringLiteral("12.5"), &ok), 12.5);
    QVERIFY(ok);
    // Under the C locale a comma is no grouping separator, so this text must fail to parse.
    QLocale().toDouble(QStringLiteral("1,234.5"), &ok);
    QVERIFY(!ok);
    char text[32];
    // snprintf follows the C library's locale, so this checks that useCLocaleEverywhere reset that
    // as well.
    std::snprintf(text, sizeof text, "%.2f", 3.25);
    QCOMPARE(QByteArray(text), QByteArray("3.25"));
}

QTEST_GUILESS_MAIN(tst_Globals)
#include "tst_globals.moc"
