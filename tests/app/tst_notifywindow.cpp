// The window's balloons on a desktop without a notification area: each reaches the desktop's
// notification server over the session bus (a server of the test's own, on a bus of the
// test's own), with the balloon's title, text and 10 s; with neither, the log has them.
#include "mainwindow.h"
#include "windowaccess.h"

#include "dialogs.h"
#include "notificationserverprocess.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDBusConnection>
#include <QDir>
#include <QLoggingCategory>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

using Balloon = QPair<QString, QString>; // title, text
const QString kApp = QStringLiteral("Brevald Antivirus");

// Turns every received notification into a title and text pair, so a whole batch can be compared
// with the expected list in one go. One sent under another application name or with a timeout
// other than 10000 becomes a "(sent as ...)" entry holding its full JSON, which equals no expected
// balloon and so fails the comparison.
QList<Balloon> balloonsOf(const QList<QJsonObject> &received)
{
    QList<Balloon> balloons;
    for (const QJsonObject &one : received) {
        // A missing or non-numeric timeout reads as 0 here, so it counts as wrong too.
        if (one.value(QStringLiteral("app")).toString() != kApp
            || one.value(QStringLiteral("timeout")).toInt() != 10000)
            balloons.append({QStringLiteral("(sent as %1)").arg(QString::fromUtf8(QJsonDocument(one).toJson())), {}});
        else
            balloons.append(
                {one.value(QStringLiteral("title")).toString(), one.value(QStringLiteral("text")).toString()});
    }
    return balloons;
}

QStringList g_logged;
QtMessageHandler g_previousHandler = nullptr;
// Keeps the info lines of the "brevald.app" category and passes everything else to the handler
// that was installed before, so Qt Test's own handling of other messages goes on.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtInfoMsg && qstrcmp(context.category, "brevald.app") == 0)
        g_logged << message;
    else if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

// Qt Test calls init() and cleanup() around every data row, so each row works on a fresh sandbox
// and window. The tests that expect balloons on the bus start the server themselves before they
// call act().
class TestNotifyWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void balloonReachesTheBus_data();
    void balloonReachesTheBus();
    void withATrayTheBusGetsNothing();
    void withNeitherTheLogHasThem();

private:
    // Carries out what a row names; returns the path it named.
    QString act(const QString &what);

    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<MainWindow> m_window;
    NotificationServerProcess m_server;
};

void TestNotifyWindow::initTestCase()
{
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no session bus: the test runs under dbus-run-session");
}

void TestNotifyWindow::init()
{
    // The sandbox is made before the window, and cleanup() destroys them in the opposite order, so
    // the window never outlives it.
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_window = std::make_unique<MainWindow>();
    // The desktop's own answer, as a person's desktop without a notification area gives it.
    Notifications::clearTrayAvailable();
    // On a desktop that does have a notification area the bus tests would prove nothing, so the
    // row stops here.
    QVERIFY(!Notifications::trayAvailable());
    Dialogs::setRecording(true);
}

void TestNotifyWindow::cleanup()
{
    Dialogs::setRecording(false);
    Notifications::clearTrayAvailable();
    // Stopped here and not at the end of a test because cleanup() also runs after a failed check.
    // withNeitherTheLogHasThem() gets here without having started the server.
    m_server.stop();
    m_window.reset();
    m_sandbox.reset();
}

// The names are those of the data rows. A name that matches no branch, "home" among them, falls
// through to the click on the Home tab's button. The returned path fills the "%1" of the expected
// text, and is empty or unused where the text has none.
QString TestNotifyWindow::act(const QString &what)
{
    const QString files = m_sandbox->root() + QStringLiteral("/files");
    QDir().mkpath(files);
    if (what == QLatin1String("threat") || what == QLatin1String("clean") || what == QLatin1String("missing")) {
        const QString path = files + QStringLiteral("/sample.exe");
        // For "missing" the path is handed over without a file behind it; the sandbox is new for
        // each row, so no earlier sample.exe can be there.
        if (what != QLatin1String("missing"))
            TestFiles::writeFile(path,
                                 what == QLatin1String("threat") ? TestFiles::antiMalwareTestFile()
                                                                 : QByteArray("nothing to see"));
        MainWindowTestAccess::handOff(*m_window, {HandOff::Action::JudgeFile, path});
        return path;
    }
    if (what == QLatin1String("folder")) {
        TestFiles::writeFile(files + QStringLiteral("/in/sample.exe"), TestFiles::antiMalwareTestFile());
        MainWindowTestAccess::handOff(*m_window, {HandOff::Action::ScanFolder, files + QStringLiteral("/in")});
        return files;
    }
    if (what == QLatin1String("hidden")) { // "-h" of the launch that became the instance
        m_window->carryOutOwnRequest({HandOff::Action::Hide, QString()});
        return QString();
    }
    if (what == QLatin1String("arrival")) {
        const QString downloads = m_sandbox->home() + QStringLiteral("/Downloads");
        QDir().mkpath(downloads);
        // Switched on after the folder is made but before the file is written, so that the write
        // itself is the arrival.
        MainWindowTestAccess::setRealTime(*m_window, true);
        const QString path = downloads + QStringLiteral("/eicar.com");
        TestFiles::writeFile(path, TestFiles::antiMalwareTestFile());
        return path;
    }
    m_window->findChild<QPushButton *>(QStringLiteral("pushButton"))->click(); // Home tab "Scan Now"
    return QString();
}

// The texts carry a placeholder because Qt Test runs this function before init(), when the row's
// sandbox and its paths do not exist yet.
void TestNotifyWindow::balloonReachesTheBus_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QStringList>("texts"); // "%1": the path; each titled "Brevald Antivirus"

    QTest::newRow("-s of a threat") << "threat" << QStringList {QStringLiteral("Threat found (EICAR-Test-File): %1")};
    QTest::newRow("-s of a clean file") << "clean" << QStringList {QStringLiteral("No threat found: %1")};
    QTest::newRow("-s of a file that is not there")
        << "missing" << QStringList {QStringLiteral("Not scanned, the file cannot be read or is too large: %1")};
    QTest::newRow("end of -d") << "folder" << QStringList {QStringLiteral("Scan Completed.....")};
    QTest::newRow("real-time find") << "arrival" << QStringList {QStringLiteral("Threat found (EICAR-Test-File): %1")};
    QTest::newRow("hidden start")
        << "hidden"
        << QStringList {QStringLiteral("Brevald Antivirus runs in the background. Start it again to open its window.")};
    // The only row with two balloons; lists are compared in order, so the start has to come before
    // the end.
    QTest::newRow("Home tab scan") << "home"
                                   << QStringList {QStringLiteral("Scanning Computer....."),
                                                   QStringLiteral("Scan Completed.....")};
}

void TestNotifyWindow::balloonReachesTheBus()
{
    QFETCH(QString, what);
    QFETCH(QStringList, texts);
    // Started before the action, since a balloon with no server to take it goes to the log
    // instead.
    QVERIFY2(m_server.start(), qPrintable(m_server.errors()));

    const QString path = act(what);

    QList<Balloon> expected;
    // Only texts with a placeholder go through arg(), which warns when there is nothing to
    // replace. "No threat found: %1" becomes "No threat found: " followed by the path act()
    // returned.
    for (const QString &text : qAsConst(texts))
        expected.append({kApp, text.contains(QLatin1String("%1")) ? text.arg(path) : text});
    QCOMPARE(balloonsOf(m_server.take(expected.size())), expected);
}

void TestNotifyWindow::withATrayTheBusGetsNothing()
{
    QVERIFY2(m_server.start(), qPrintable(m_server.errors()));
    Notifications::setTrayAvailable(true);
    // The path is not kept, as no balloon for this file may reach the server.
    act(QStringLiteral("threat"));
    // Once there is no notification area, the next balloon is the first the server gets.
    Notifications::setTrayAvailable(false);
    const QString path = act(QStringLiteral("clean"));
    // Asks for two although one is expected: a balloon sent for the threat would come as an extra
    // entry and fail the comparison.
    QCOMPARE(balloonsOf(m_server.take(2, 2000)),
             (QList<Balloon> {{kApp, QStringLiteral("No threat found: %1").arg(path)}}));
}

void TestNotifyWindow::withNeitherTheLogHasThem()
{
    // No server on the bus: the balloon is written to the log instead.
    QLoggingCategory::setFilterRules(QStringLiteral("brevald.app.info=true"));
    g_logged.clear();
    g_previousHandler = qInstallMessageHandler(collect);
    const QString path = act(QStringLiteral("clean"));
    // Waits with the event loop running until the line is there; the check of the size also makes
    // first() below valid.
    QTRY_COMPARE(g_logged.size(), 1);
    qInstallMessageHandler(g_previousHandler);
    QLoggingCategory::setFilterRules(QString());
    // Ends at "(not shown: " because only the start of the line is compared; the reason after it
    // is left open.
    const QString expected = QStringLiteral("Brevald Antivirus: No threat found: %1 (not shown: ").arg(path);
    QVERIFY2(g_logged.first().startsWith(expected), qPrintable(g_logged.first()));
}

QTEST_MAIN(TestNotifyWindow)
#include "tst_notifywindow.moc"
