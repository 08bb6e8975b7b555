// Where the program finds the pictures it reads at run time: the usual folder first, the
// installed data folder second, and a missing picture stays missing; and how a picture is drawn
// for a screen's density.

#include "base/datafiles.h"

#include <QtTest>

class tst_DataFiles : public QObject
{
    Q_OBJECT

private slots:
    void locateFile_data();
    void locateFile();
    void installedDataDirIsBesideTheProgramsFolder();
    void loadPicture_data();
    void loadPicture();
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
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    };
    if (inFirst)
        QVERIFY(touch(QDir(first).filePath(name)));
    if (inFallback)
        QVERIFY(touch(QDir(fallback).filePath(name)));
    if (folderInFirst)
        QVERIFY(QDir(first).mkdir(name));

    QCOMPARE(::locateFile(name, first, fallback), QDir(root.filePath(expected)).filePath(name));
}

void tst_DataFiles::installedDataDirIsBesideTheProgramsFolder()
{
    // bin/ and share/ are siblings under the prefix, whichever prefix the package went to.
    const QDir programDir(QCoreApplication::applicationDirPath());
    QCOMPARE(QDir(installedDataDir()).dirName(), QStringLiteral("tavo-rarivazi"));
    QCOMPARE(QDir::cleanPath(installedDataDir() + QStringLiteral("/../..")),
             QDir::cleanPath(programDir.absoluteFilePath(QStringLiteral(".."))));
}

void tst_DataFiles::loadPicture_data()
{
    // A white picture of 20 x 10 logical pixels with a black stripe half a pixel wide at
    // x = 10.5: at density 2 it covers device pixel 21 whole; drawn at density 1 and enlarged it
    // would only be a grey smear.
    const QByteArray svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10' viewBox='0 0 20 10'>"
        "<rect width='20' height='10' fill='white'/>"
        "<rect x='10.5' width='0.5' height='10' fill='black'/></svg>";
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("deviceSize");
    QTest::newRow("svg at density 1") << "a.svg" << svg << 1.0 << QSize(20, 10);
    QTest::newRow("svg at density 2") << "a.svg" << svg << 2.0 << QSize(40, 20);
    QTest::newRow("svg at density 1.5") << "a.svg" << svg << 1.5 << QSize(30, 15);
    QTest::newRow("not an svg inside") << "a.svg" << QByteArray("<html>") << 2.0 << QSize(0, 0);
    QTest::newRow("missing") << "" << QByteArray() << 2.0 << QSize(0, 0);
}

void tst_DataFiles::loadPicture()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, contents);
    QFETCH(qreal, ratio);
    QFETCH(QSize, deviceSize);

    QTemporaryDir dir;
    const QString fileName = dir.filePath(name.isEmpty() ? QStringLiteral("missing.svg") : name);
    if (!name.isEmpty()) {
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), qint64(contents.size()));
    }

    const QPixmap picture = ::loadPicture(fileName, ratio);
    QCOMPARE(picture.size(), deviceSize);
    if (deviceSize.isEmpty())
        return;
    // Laid out at its own size whatever the density.
    QCOMPARE(picture.devicePixelRatio(), ratio);
    QCOMPARE(picture.size() / picture.devicePixelRatio(), QSize(20, 10));
    if (ratio == 2.0) {
        const QImage image = picture.toImage();
        QCOMPARE(image.pixelColor(21, 5), QColor(Qt::black));
        QCOMPARE(image.pixelColor(20, 5), QColor(Qt::white));
        QCOMPARE(image.pixelColor(22, 5), QColor(Qt::white));
    }
}

QTEST_MAIN(tst_DataFiles)
#include "tst_datafiles.moc"
