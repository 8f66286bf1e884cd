// A launch of the built program and a hand-off to it, as a person starts them on a desktop
// (a virtual X server of the test's own): nothing on the terminal unless QT_LOGGING_RULES
// asks for the program's debug lines.
#include "sandbox.h"
#include "virtualdisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

constexpr int kTimeoutMs = 30000;

QString program()
{
    return Sandbox::buildAppDir() + QStringLiteral("/brevald");
}

// The running instance writes "serving=1" to its state file once it takes hand-offs.
bool serving(const QString &stateFile)
{
    QFile in(stateFile);
    return in.open(QIODevice::ReadOnly) && in.readAll().contains("serving=1");
}

} // namespace

class TestQuietLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void launchAndHandOff_data();
    void launchAndHandOff();

private:
    VirtualDisplay m_xserver;
    QString m_display;
};

void TestQuietLaunch::initTestCase()
{
    // The offscreen platform prints lines of its own that no desktop shows.
    if (VirtualDisplay::program().isEmpty())
        QSKIP("Xvfb is not installed");
    QString error;
    QVERIFY2(m_xserver.start(&error), qPrintable(error));
    m_display = m_xserver.display();
}

void TestQuietLaunch::cleanupTestCase()
{
    m_xserver.stop();
}

void TestQuietLaunch::launchAndHandOff_data()
{
    QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES; empty: unset
    QTest::addColumn<bool>("talks"); // something on stderr expected
    QTest::newRow("by default") << QString() << false;
    // The same run with the debug lines asked for does print: the test sees the lines it
    // claims are gone.
    QTest::newRow("debug asked for") << QStringLiteral("brevald.*.debug=true") << true;
}

void TestQuietLaunch::launchAndHandOff()
{
    QFETCH(QString, rules);
    QFETCH(bool, talks);

    Sandbox sandbox(QStringLiteral("brevald"));
    QVERIFY(sandbox.isValid());
    // Something for the start-up sequence to walk past.
    sandbox.writeFile(QDir(sandbox.root()).relativeFilePath(sandbox.home())
                          + QStringLiteral("/.config/autostart/notes.desktop"),
                      "[Desktop Entry]\nName=Notes\n");
    const QString stateFile = sandbox.root() + QStringLiteral("/state");
    QProcessEnvironment env = sandbox.environment();
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    if (!rules.isEmpty())
        env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    // Under the address sanitizer the X libraries report on their own: the keyboard library
    // hands strndup() a buffer without a terminator (a strict string check), and modules that
    // the X platform loads and unloads leave leaks without a name to suppress them by. What
    // this test looks at is the terminal, not memory; the program's own leaks are looked for
    // by the other tests, on the offscreen platform.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS"))
                       + QStringLiteral(":strict_string_checks=0:detect_leaks=0"));

    QProcess running;
    QProcessEnvironment runningEnv = env;
    runningEnv.insert(QStringLiteral("BREVALD_TEST_STATE_FILE"), stateFile);
    running.setProcessEnvironment(runningEnv);
    running.start(program(), {});
    QTRY_VERIFY_WITH_TIMEOUT(serving(stateFile) || running.state() == QProcess::NotRunning, kTimeoutMs);
    if (!serving(stateFile))
        QFAIL(running.readAllStandardError().constData());

    QProcess handOff;
    handOff.setProcessEnvironment(env);
    handOff.start(program(), {QStringLiteral("-q")});
    QVERIFY(handOff.waitForFinished(kTimeoutMs));
    QVERIFY(running.waitForFinished(kTimeoutMs));
    const QByteArray printed = running.readAllStandardError() + handOff.readAllStandardError();
    QVERIFY2(handOff.exitCode() == 0, printed.constData());
    QVERIFY2(running.exitCode() == 0, printed.constData());
    if (talks)
        QVERIFY(!printed.isEmpty());
    else
        QVERIFY2(printed.isEmpty(), printed.constData());
}

QTEST_GUILESS_MAIN(TestQuietLaunch)
#include "tst_quietlaunch.moc"
