// Where the program finds the pictures it reads at run time: the usual folder first, the
// installed data folder second, and a missing picture stays missing.

#include "app/datafiles.h"

#include <QtTest>

// Tests where the program looks for its run-time pictures. locateFile_data lists five layouts by
// whether the picture is in the first folder, in the fallback folder, or is a folder in the first
// one; locateFile builds each layout under a temporary directory and expects the path inside the
// folder named by "expected". The last test checks where the installed data folder lies relative
// to the program's folder.
class tst_DataFiles : public QObject
{
    Q_OBJECT

private slots:
    void locateFile_data();
    void locateFile();
    void installedDataDirIsBesideTheProgramsFolder();
};

void tst_DataFiles::locateFile_data()
{
    QTest::addColumn<bool>("inFirst");
    QTest::addColumn<bool>("inFallback");
    QTest::addColumn<bool>("folderInFirst");
    QTest::addColumn<QString>("expected");
    QTest::newRow("only in the usual folder") << true << false << false << "first";
    QTest::newRow("in both: the usual folder wins") << true << true << false << "first";
    QTest::newRow("only installed") << false << true << false << "fallback";
    QTest::newRow("nowhere: stays missing in the usual folder") << false << false << false << "first";
    // A directory with the picture's name in the first folder is passed over, so the real file in
    // the fallback folder is chosen.
    QTest::newRow("a folder of that name is no picture") << false << true << true << "fallback";
}

void tst_DataFiles::locateFile()
{
    QFETCH(bool, inFirst);
    QFETCH(bool, inFallback);
    QFETCH(bool, folderInFirst);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString first = root.filePath(QStringLiteral("first"));
    const QString fallback = root.filePath(QStringLiteral("fallback"));
    QVERIFY(QDir().mkpath(first));
    QVERIFY(QDir().mkpath(fallback));
    const QString name = QStringLiteral("VIR-UDI.png");
    auto touch = [](const QString &path) {
        QFile file(path);
        // Writes one byte so that the file exists; the lambda is false if either the open or the
        // write fails.
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    };
    if (inFirst)
        QVERIFY(touch(QDir(first).filePath(name)));
    if (inFallback)
        QVERIFY(touch(QDir(fallback).filePath(name)));
    if (folderInFirst)
        QVERIFY(QDir(first).mkdir(name));

    // When the picture is nowhere, the path in the first folder is still returned, so the caller
    // gets a path that stays missing.
    QCOMPARE(::locateFile(name, first, fallback), QDir(root.filePath(expected)).filePath(name));
}

void tst_DataFiles::installedDataDirIsBesideTheProgramsFolder()
{
    // bin/ and share/ are siblings under the prefix, whichever prefix the package went to.
    const QDir programDir(QCoreApplication::applicationDirPath());
    QCOMPARE(QDir(installedDataDir()).dirName(), QStringLiteral("tavo-rarivazi"));
    // With the program in PREFIX/bin, both installedDataDir()/../.. and bin/.. clean to PREFIX.
    QCOMPARE(QDir::cleanPath(installedDataDir() + QStringLiteral("/../..")),
             QDir::cleanPath(programDir.absoluteFilePath(QStringLiteral(".."))));
}

QTEST_GUILESS_MAIN(tst_DataFiles)
#include "tst_datafiles.moc"
