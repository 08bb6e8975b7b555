// The window publishing what it records: the whole window connected to the simulated sensor
// through its Settings tab, a real MQTT broker named in the settings file, and a subscriber that
// must see every record the Live Data tab keeps, in order, and the window's status bar saying so.

#include "app/mainwindow.h"
#include "base/globals.h"
#include "data/measurementdata.h"
#include "tests/support/broker.h"
#include "tests/support/findwidget.h"
#include "tests/support/simulator.h"

#include <QtTest>
#include <QtWidgets>

namespace {
const QString prefix = QStringLiteral("hall4");
// Long enough for the link's 3000 ms time-out, its 100 ms quiet time and the wire.
constexpr int linkWaitMs = 8000;
} // namespace

class tst_WindowPublishing : public QObject
{
    Q_OBJECT

private slots:
    void recordsReachTheBrokerInOrder();
};

void tst_WindowPublishing::recordsReachTheBrokerInOrder()
{
    QVERIFY2(QFileInfo(brokerProgram).isExecutable(), "mosquitto is missing (Debian package mosquitto)");
    mosquitto_lib_init();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const QString sensor = dir.filePath(QStringLiteral("sensor"));

    const int port = freePort();
    Broker broker(dir.path());
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    QVERIFY(broker.start());
    Subscriber subscriber(prefix, QByteArray(), false);
    QVERIFY(subscriber.start(port));
    QTRY_COMPARE(subscriber.subscribed(), 1);
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("extraPorts"), sensor);
        settings.setValue(QStringLiteral("journal"), false);
        settings.setValue(QStringLiteral("mqtt/enabled"), true);
        settings.setValue(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("mqtt/port"), port);
        settings.setValue(QStringLiteral("mqtt/topicPrefix"), prefix);
    }
    Simulator simulator({QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));

    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *ports = find<QComboBox>(window, "comboBox_serialPort");
        const QString entry = sensor + QStringLiteral(" : virtual port");
        QTRY_VERIFY(ports->findText(entry) >= 0);
        ports->setCurrentIndex(ports->findText(entry));
        find<QAbstractButton>(window, "pushButton_connect")->click();
        QTRY_VERIFY_WITH_TIMEOUT(find<QGroupBox>(window, "groupBox_settings")->isEnabled(), linkWaitMs);

        QTRY_VERIFY_WITH_TIMEOUT(subscriber.records() >= 5, 15000);
        QVector<uint32_t> stored;
        for (const uint32_t frame : qAsConst(measurementData->frameNr))
            stored << frame;
        QTRY_COMPARE(subscriber.frames(), stored.mid(0, subscriber.records()));
        QVERIFY(subscriber.records() >= stored.size() - 1);

        // What the window tells of it: in the status bar and under the settings.
        const QString connected = QStringLiteral("MQTT: connected to 127.0.0.1:%1").arg(port);
        bool shown = false;
        for (const QLabel *label : window.statusBar()->findChildren<QLabel *>())
            shown = shown || (label->isVisible() && label->text().startsWith(connected));
        QVERIFY(shown);
        QVERIFY(find<QLabel>(window, "label_mqttStatus")->text().startsWith(connected));
    }
    // The window gone, the broker has heard "offline" from it. On a busy machine the broker has
    // been seen to deliver it twice, the window's own and then its will; either says the same.
    QStringList statuses;
    // The broker and the subscriber are other processes and threads: on a busy machine the
    // retained "offline" may take a few seconds to come round.
    QTRY_VERIFY2_WITH_TIMEOUT([&] {
        statuses.clear();
        for (const Message &message : subscriber.received()) {
            if (message.topic.endsWith("/status") && (statuses.isEmpty() || statuses.constLast() != QString::fromUtf8(message.payload)))
                statuses << QString::fromUtf8(message.payload);
        }
        return statuses.size() >= 2;
    }(), qPrintable(statuses.join(QLatin1Char(','))), 20000);
    QCOMPARE(statuses, (QStringList{QStringLiteral("online"), QStringLiteral("offline")}));
    QDir::setCurrent(previousDir);
}

QTEST_MAIN(tst_WindowPublishing)
#include "tst_windowpublishing.moc"
