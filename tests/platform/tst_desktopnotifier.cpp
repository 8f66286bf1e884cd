// Desktop notifications over a real session bus (the test runs under dbus-run-session) to a
// notification server of the test's own, as a desktop without a notification area gets the
// window's balloons.
#include "notificationserverprocess.h"
#include "platform/desktopnotifier.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QtTest>

// Drives DesktopNotifier against a notification server process started by the test, and compares
// what that process received, and which signals came back, with a table row. The data table gives
// the server's arguments and the text it should receive; send() sends two messages back to back,
// then checks either the failure branch or the delivery branch. A separate test covers the failure
// that is known at once, where the call itself returns false and no signal follows. The message
// type is declared as a meta-type because signal arguments are read back out of a QVariant.
Q_DECLARE_METATYPE(DesktopNotifier::Message)

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void send_data();
    void send();
    void noBusFailsAtOnce();
};

void TestDesktopNotifier::initTestCase()
{
    // Registered before a spy exists, since QSignalSpy can only record arguments whose types the
    // meta-type system knows.
    qRegisterMetaType<DesktopNotifier::Message>();
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no session bus: the test runs under dbus-run-session");
}

void TestDesktopNotifier::send_data()
{
    QTest::addColumn<QStringList>("server"); // its arguments; null: no server
    QTest::addColumn<QString>("text"); // as the server receives it; empty: not shown

    // A file name is outside text: a server that reads markup gets it escaped.
    QTest::newRow("plain server") << QStringList() << "Threat found: /home/jo/<b>a&b</b>.exe";
    QTest::newRow("server that reads markup")
        << QStringList {QStringLiteral("--markup")} << "Threat found: /home/jo/&lt;b&gt;a&amp;b&lt;/b&gt;.exe";
    QTest::newRow("server that refuses") << QStringList {QStringLiteral("--refuse")} << QString();
    // "(none)" is a marker that send() compares with and never passes on as an argument. An empty
    // list could not serve, as it already means a server started without arguments.
    QTest::newRow("no server on the bus") << QStringList {QStringLiteral("(none)")} << QString();
}

void TestDesktopNotifier::send()
{
    QFETCH(QStringList, server);
    QFETCH(QString, text);
    NotificationServerProcess process;
    if (server != QStringList {QStringLiteral("(none)")})
        QVERIFY2(process.start(server), qPrintable(process.errors()));

    DesktopNotifier notifier(QStringLiteral("Brevald Antivirus"), QStringLiteral("brevald"));
    QSignalSpy shown(&notifier, &DesktopNotifier::shown);
    QSignalSpy notShown(&notifier, &DesktopNotifier::notShown);
    const DesktopNotifier::Message message {QStringLiteral("Brevald Antivirus"),
                                            QStringLiteral("Threat found: /home/jo/<b>a&b</b>.exe"), 10000};
    // Two in a row: the second is sent while the server's capabilities are still asked.
    QString error;
    QVERIFY2(notifier.send(message, &error), qPrintable(error));
    QVERIFY2(notifier.send({QStringLiteral("Scanning New Device"), QStringLiteral("/media/jo/STICK"), 10000}, &error),
             qPrintable(error));

    // An empty text selects the failure branch. Both calls above returned true even so: this kind
    // of failure arrives later, as notShown with the message and a reason.
    if (text.isEmpty()) {
        QTRY_COMPARE(notShown.size(), 2);
        QCOMPARE(shown.size(), 0);
        QCOMPARE(notShown.at(0).at(0).value<DesktopNotifier::Message>().text, message.text);
        QVERIFY(!notShown.at(0).at(1).toString().isEmpty());
        QCOMPARE(process.take(1, 300), QList<QJsonObject>());
        return;
    }
    const QList<QJsonObject> received = process.take(2);
    QCOMPARE(received.size(), 2);
    const QJsonObject expected {{QStringLiteral("app"), QStringLiteral("Brevald Antivirus")},
                                {QStringLiteral("replaces"), 0},
                                {QStringLiteral("icon"), QStringLiteral("brevald")},
                                {QStringLiteral("title"), QStringLiteral("Brevald Antivirus")},
                                {QStringLiteral("text"), text},
                                {QStringLiteral("timeout"), 10000}};
    // Comparing the whole object makes an extra or missing key fail too, not only a wrong value.
    QCOMPARE(received.at(0), expected);
    QCOMPARE(received.at(1).value(QStringLiteral("title")).toString(), QStringLiteral("Scanning New Device"));
    QCOMPARE(received.at(1).value(QStringLiteral("text")).toString(), QStringLiteral("/media/jo/STICK"));
    // The server having both messages does not mean its replies were handled here yet, so the
    // signals are waited for.
    QTRY_COMPARE(shown.size(), 2);
    QCOMPARE(notShown.size(), 0);
}

void TestDesktopNotifier::noBusFailsAtOnce()
{
    // A connection under its own name, to a socket path with nothing behind it, leaves the shared
    // session bus alone. The same name is used below to drop it again.
    const QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + QDir::currentPath() + QStringLiteral("/no-bus-here"), QStringLiteral("none"));
    DesktopNotifier notifier(QStringLiteral("Brevald Antivirus"), QStringLiteral("brevald"), none);
    QSignalSpy notShown(&notifier, &DesktopNotifier::notShown);
    QString error;
    QVERIFY(
        !notifier.send({QStringLiteral("Brevald Antivirus"), QStringLiteral("Scan Completed....."), 10000}, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(notShown.size(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
