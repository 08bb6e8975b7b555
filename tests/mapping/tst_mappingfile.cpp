// The mapping parameter file: the name's suffix, the nine keys written and read back with NaN
// kept, missing and unreadable reference and model values as 0, files refused for want of a
// usable k and alpha, and a file that cannot be written.

#include "mapping/mappingfile.h"

#include <QtTest>

#include <cmath>

// Registers MappingParameters as a Qt meta-type so that roundTrip_data can put whole parameter
// sets in a data column and roundTrip can take them out with QFETCH.
Q_DECLARE_METATYPE(MappingParameters)

namespace {

// Every field gets a finite value, relFitError included, so a NaN found after a load can only have
// come from the loader.
MappingParameters fitted()
{
    MappingParameters p;
    p.T1 = 40.0;
    p.nuRef1 = 46.125;
    p.T2 = 100.0;
    p.nuRef2 = 6.8;
    // In double precision this sum is 0.30000000000000004, so the exact comparison in roundTrip
    // passes only if the writer keeps all significant digits.
    p.A = 0.1 + 0.2; // no short decimal form
    p.B = 838.77;
    p.C = 95.0;
    // Seventeen significant digits, the most a double can need, so k too only survives the round
    // trip when written at full precision.
    p.k = 1.0123456789012345;
    p.alpha = 0.97;
    p.relFitError = 0.004;
    return p;
}

// Returns the file's lines decoded as UTF-8, or an empty list when the file cannot be opened.
QStringList fileLines(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the empty piece after the final newline, so keysAsWritten counts only
    // lines that hold text.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// QVERIFY here returns only from this helper, so the failure is recorded and the calling test
// keeps running.
void writeFile(const QString &fileName, const QByteArray &contents)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// Equal, NaN included.
bool same(double a, double b)
{
    // Plain == never holds for NaN; roundTrip needs this for A, B and C, whose saved values can be
    // NaN, as keysAsWritten shows with "A=nan".
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

class tst_MappingFile : public QObject
{
    Q_OBJECT

private slots:
    void suffix_data();
    void suffix();
    void roundTrip_data();
    void roundTrip();
    void keysAsWritten();
    void readFromHand_data();
    void readFromHand();
    void refusedFiles_data();
    void refusedFiles();
    void otherKeysStay();
    void unwritableFile();

private:
    // One temporary folder is shared by every slot, so a file written by one data row can still be
    // there in the next.
    QTemporaryDir dir;
};

void tst_MappingFile::suffix_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("used");
    // The suffix is added unless the file name already ends in lower-case ".iuc": the check is
    // case-sensitive, and a folder ending in ".iuc" does not count.
    QTest::newRow("no suffix") << "/data/mapping" << "/data/mapping.iuc";
    QTest::newRow("already .iuc") << "/data/mapping.iuc" << "/data/mapping.iuc";
    QTest::newRow("upper case is another suffix") << "/data/mapping.IUC" << "/data/mapping.IUC.iuc";
    QTest::newRow(".iuc only in the folder") << "/data/old.iuc/mapping" << "/data/old.iuc/mapping.iuc";
    QTest::newRow("other suffix") << "/data/mapping.ini" << "/data/mapping.ini.iuc";
}

void tst_MappingFile::suffix()
{
    QFETCH(QString, chosen);
    QFETCH(QString, used);
    QCOMPARE(withMappingFileSuffix(chosen), used);
}

void tst_MappingFile::roundTrip_data()
{
    QTest::addColumn<MappingParameters>("saved");
    QTest::newRow("fitted") << fitted();
    MappingParameters reset = fitted();
    reset.resetResults();
    QTest::newRow("after a reset: no model") << reset;
    MappingParameters odd = fitted();
    // These values sit near the ends of the double range. Because same() treats -0.0 == 0.0 as
    // equal, the sign of C's zero is not checked.
    odd.A = -1e-300;
    odd.B = 1e300;
    odd.C = -0.0;
    odd.k = 1.2e-38; // the smallest a sensor can hold, about
    odd.alpha = 10.0;
    QTest::newRow("extreme numbers") << odd;
}

void tst_MappingFile::roundTrip()
{
    QFETCH(MappingParameters, saved);
    const QString fileName = dir.filePath(QStringLiteral("roundtrip.iuc"));
    // Save keeps keys it finds in an existing file (see otherKeysStay), so this removal gives each
    // row a fresh file.
    QFile::remove(fileName);

    QVERIFY(saveMappingFile(fileName, saved));
    const LoadedMapping file = loadMappingFile(fileName);
    // An empty problem string means the load succeeded; only then are the parameters worth
    // comparing.
    QCOMPARE(file.problem, QString());
    const MappingParameters &loaded = file.parameters;

    QCOMPARE(loaded.T1, saved.T1);
    QCOMPARE(loaded.nuRef1, saved.nuRef1);
    QCOMPARE(loaded.T2, saved.T2);
    QCOMPARE(loaded.nuRef2, saved.nuRef2);
    QVERIFY(same(loaded.A, saved.A));
    QVERIFY(same(loaded.B, saved.B));
    QVERIFY(same(loaded.C, saved.C));
    QCOMPARE(loaded.k, saved.k);
    QCOMPARE(loaded.alpha, saved.alpha);
    // Not kept: a loaded mapping has no data behind it.
    QVERIFY(std::isnan(loaded.relFitError));
}

void tst_MappingFile::keysAsWritten()
{
    // What other copies of the program read: the general section, numbers with a decimal point,
    // and NaN as "nan".
    MappingParameters p = fitted();
    // Writing none for A produces the line "A=nan" checked below.
    p.A = MappingParameters::none;
    const QString fileName = dir.filePath(QStringLiteral("text.iuc"));
    QVERIFY(saveMappingFile(fileName, p));
    const QStringList lines = fileLines(fileName);
    QCOMPARE(lines.first(), QStringLiteral("[General]"));
    QVERIFY(lines.contains(QStringLiteral("nuRef1=46.125")));
    QVERIFY(lines.contains(QStringLiteral("A=nan")));
    QVERIFY(lines.contains(QStringLiteral("alpha=0.97")));
    // Ten lines: the section header and nine key lines. relFitError is not written, which is why
    // roundTrip finds it NaN after a load.
    QCOMPARE(lines.size(), 10);
}

void tst_MappingFile::readFromHand_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<double>("T1");
    QTest::addColumn<double>("A");
    QTest::addColumn<double>("k");
    QTest::addColumn<double>("alpha");

    QTest::newRow("all keys")
        << QByteArray("[General]\nT1=40\nnuRef1=46\nT2=100\nnuRef2=6.8\nA=1\nB=500\nC=100\nk=1.2\n"
                      "alpha=0.9\n")
        << 40.0 << 1.0 << 1.2 << 0.9;
    // Only shown, never written to the sensor: a gap reads as 0.
    QTest::newRow("only k and alpha") << QByteArray("[General]\nk=1.2\nalpha=0.9\n") << 0.0 << 0.0
                                      << 1.2 << 0.9;
    // Text and empty values for the reference and model load as 0 instead of refusing the file;
    // only k and alpha can make a load fail.
    QTest::newRow("reference and model no numbers")
        << QByteArray("[General]\nT1=warm\nA=\nk=2\nalpha=1\n") << 0.0 << 0.0 << 2.0 << 1.0;
    // The reference values get no range check: 1000 comes back as written.
    QTest::newRow("reference outside the input ranges")
        << QByteArray("[General]\nT1=1000\nk=3\nalpha=2\n") << 1000.0 << 0.0 << 3.0 << 2.0;
}

void tst_MappingFile::readFromHand()
{
    QFETCH(QByteArray, contents);
    const QString fileName = dir.filePath(QStringLiteral("hand.iuc"));
    writeFile(fileName, contents);

    const LoadedMapping loaded = loadMappingFile(fileName);
    QCOMPARE(loaded.problem, QString());
    // QTEST compares against the column of the same name in the current data row.
    QTEST(loaded.parameters.T1, "T1");
    QTEST(loaded.parameters.A, "A");
    QTEST(loaded.parameters.k, "k");
    QTEST(loaded.parameters.alpha, "alpha");
}

void tst_MappingFile::refusedFiles_data()
{
    QTest::addColumn<QByteArray>("contents"); // "-": no file at all
    QTest::addColumn<QString>("problem");

    const QString general = QStringLiteral("[General]\nT1=40\nnuRef1=46\nT2=100\nnuRef2=6.8\n");
    // Every mapping text gets a complete reference section in front of it, so the refusals below
    // can only come from k and alpha.
    const auto file = [&general](const char *mapping) { return (general + QLatin1String(mapping)).toUtf8(); };
    const QString kRange = QStringLiteral(" is not usable: it must be a positive number from "
                                          "1.18e-38 to 3.4e+38.");
    const QString alphaRange = QStringLiteral(" is not plausible: it must lie between 0.1 and 10.");

    // Messages name the file by its name alone, not by the temporary folder's path.
    QTest::newRow("missing") << QByteArray("-")
                             << QStringLiteral("The file hand.iuc cannot be read.");
    QTest::newRow("empty") << QByteArray()
                           << QStringLiteral("The file hand.iuc holds no value for k; it is no "
                                             "mapping parameter file.");
    // The length is given explicitly so that the embedded zero bytes are kept; read as INI, these
    // bytes yield no k.
    QTest::newRow("not an INI file") << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)
                                     << QStringLiteral("The file hand.iuc holds no value for k; "
                                                       "it is no mapping parameter file.");
    // k is checked before alpha: the empty and binary files report k, while this file has a k and
    // so reports the missing alpha.
    QTest::newRow("alpha missing") << file("k=1.2\n")
                                   << QStringLiteral("The file hand.iuc holds no value for alpha; "
                                                     "it is no mapping parameter file.");
    QTest::newRow("k no number") << file("k=warm\nalpha=1\n")
                                 << QStringLiteral("The value of k in the file hand.iuc is no "
                                                   "number: \"warm\".");
    QTest::newRow("alpha empty") << file("k=1\nalpha=\n")
                                 << QStringLiteral("The value of alpha in the file hand.iuc is no "
                                                   "number: \"\".");
    QTest::newRow("k nan") << file("k=nan\nalpha=1\n")
                           << QStringLiteral("The mapping factor k = nan") + kRange;
    QTest::newRow("k 1e300") << file("k=1e300\nalpha=1\n")
                             << QStringLiteral("The mapping factor k = 1e+300") + kRange;
    // A k of 0 is refused like any other value outside the single-precision range, so a load that
    // yields 0 is never taken as a mapping.
    QTest::newRow("k 0, as a failed load used to give") << file("k=0\nalpha=1\n")
                                                         << QStringLiteral("The mapping factor k = 0") + kRange;
    QTest::newRow("alpha inf") << file("k=1\nalpha=inf\n")
                               << QStringLiteral("The mapping exponent α = inf") + alphaRange;
    QTest::newRow("alpha -5") << file("k=1\nalpha=-5\n")
                              << QStringLiteral("The mapping exponent α = -5") + alphaRange;
}

void tst_MappingFile::refusedFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, problem);
    const QString fileName = dir.filePath(QStringLiteral("hand.iuc"));
    QFile::remove(fileName);
    // The "-" marker writes nothing, so the file removed above stays absent and the load reports
    // it cannot read it.
    if (contents != "-")
        writeFile(fileName, contents);

    QCOMPARE(loadMappingFile(fileName).problem, problem);
}

void tst_MappingFile::otherKeysStay()
{
    const QString fileName = dir.filePath(QStringLiteral("shared.iuc"));
    // The file is filled beforehand with a key the program does not write and with a second
    // section. The save must overwrite k and leave both of the others in place.
    writeFile(fileName, "[General]\nk=5\noperator=lab 2\n[notes]\ntext=cool-down of batch 7\n");

    QVERIFY(saveMappingFile(fileName, fitted()));
    // Reads the file back through QSettings directly. There, keys outside any group belong to
    // [General], so "k" reaches General/k and "notes/text" reaches the notes section.
    QSettings file(fileName, QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("k")).toDouble(), fitted().k);
    QCOMPARE(file.value(QStringLiteral("operator")).toString(), QStringLiteral("lab 2"));
    QCOMPARE(file.value(QStringLiteral("notes/text")).toString(),
             QStringLiteral("cool-down of batch 7"));
}

// A failed write is reported as a false return from saveMappingFile.
void tst_MappingFile::unwritableFile()
{
    // No file can be made here, even by root.
    QVERIFY(!saveMappingFile(QStringLiteral("/proc/mapping.iuc"), fitted()));
}

// Builds main on QCoreApplication, since these tests need no widgets.
QTEST_GUILESS_MAIN(tst_MappingFile)
#include "tst_mappingfile.moc"
