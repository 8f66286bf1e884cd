// The first launch of the built program by an ordinary user ("nobody", a new user of the
// installed program: its application folder is made on this first start) on a desktop of its
// own: a virtual X server without a notification area, as bare X or GNOME without the
// AppIndicator extension has.
#include "sandbox.h"
#include "testfiles.h"
#include "virtualdisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 30000;

QString program()
{
    return Sandbox::buildAppDir() + QStringLiteral("/brevald");
}

bool giveTo(const QString &path, const passwd *user)
{
    return ::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) == 0;
}

} // namespace

class TestFirstLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scanRequestShowsTheWindow();

private:
    // The program run as that user, in the sandbox, on the virtual display.
    void startAsUser(QProcess &process, const QStringList &arguments);

    VirtualDisplay m_xserver;
    QString m_display;
    std::unique_ptr<Sandbox> m_sandbox;
    const passwd *m_user = nullptr;
    QString m_home;
    QString m_runtime;
};

void TestFirstLaunch::initTestCase()
{
    if (VirtualDisplay::program().isEmpty())
        QSKIP("Xvfb is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
        QSKIP("xwininfo (x11-utils) is not installed");
    m_user = ::getpwnam("nobody");
    if (::geteuid() != 0 || !m_user)
        QSKIP("starting the program as the user nobody needs root");

    QString error;
    QVERIFY2(m_xserver.start(&error), qPrintable(error));
    m_display = m_xserver.display();

    m_sandbox = std::make_unique<Sandbox>(QStringLiteral("brevald"), false);
    QVERIFY(m_sandbox->isValid());
    // The user's home and runtime folder, the user's own; the rest of the sandbox is passed
    // through only.
    m_home = m_sandbox->root() + QStringLiteral("/home/nobody");
    m_runtime = m_sandbox->root() + QStringLiteral("/run/user/") + QString::number(m_user->pw_uid);
    QVERIFY(QDir().mkpath(m_home) && QDir().mkpath(m_runtime));
    for (const QString &path :
         QStringList {m_sandbox->root(), m_sandbox->root() + QStringLiteral("/home"),
                      m_sandbox->root() + QStringLiteral("/run"), m_sandbox->root() + QStringLiteral("/run/user")})
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    QVERIFY(giveTo(m_home, m_user) && giveTo(m_runtime, m_user));
    QVERIFY(::chmod(QFile::encodeName(m_runtime).constData(), 0700) == 0);
}

void TestFirstLaunch::cleanupTestCase()
{
    m_xserver.stop();
    m_sandbox.reset();
}

void TestFirstLaunch::startAsUser(QProcess &process, const QStringList &arguments)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("BREVALD_SYSROOT"), m_sandbox->root());
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    // Under the address sanitizer the X libraries report on their own (see tst_quietlaunch);
    // this test looks at what the program does, not at memory.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    if (!asan.isEmpty())
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral(":strict_string_checks=0:detect_leaks=0"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("setpriv"),
                  QStringList {QStringLiteral("--reuid=%1").arg(m_user->pw_uid),
                               QStringLiteral("--regid=%1").arg(m_user->pw_gid), QStringLiteral("--clear-groups"),
                               program()}
                      + arguments);
}

// "brevald -d FOLDER" as a file manager's "scan this folder" starts it: the folder is scanned,
// its find recorded, and the window is on the screen to say so.
void TestFirstLaunch::scanRequestShowsTheWindow()
{
    const QString threat
        = TestFiles::place(m_home + QStringLiteral("/Downloads/tools/keygen.exe"), TestFiles::antiMalwareTestFile());
    for (const QString &path :
         QStringList {m_home + QStringLiteral("/Downloads"), m_home + QStringLiteral("/Downloads/tools"), threat})
        QVERIFY(giveTo(path, m_user));

    QProcess first;
    startAsUser(first, {QStringLiteral("-d"), QFileInfo(threat).absolutePath()});
    QVERIFY(first.waitForStarted(kTimeoutMs));

    // The application folder is the user's own, made on this start; the find is saved in it.
    const QString history = m_home + QStringLiteral("/.local/share/brevald/config/data.txt");
    QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readAll(history).contains("$@" + threat.toUtf8() + "$@1")
                                 || first.state() != QProcess::Running,
                             kTimeoutMs);
    QCOMPARE(first.state(), QProcess::Running);
    QFileInfo owner(history);
    QCOMPARE(owner.ownerId(), m_user->pw_uid);

    // Mapped on the display, where a person sees it.
    const auto mapState = [this] {
        QProcess info;
        info.start(
            QStringLiteral("xwininfo"),
            {QStringLiteral("-display"), m_display, QStringLiteral("-name"), QStringLiteral("Brevald Antivirus")});
        info.waitForFinished(kTimeoutMs);
        return info.readAllStandardOutput();
    };
    QTRY_VERIFY_WITH_TIMEOUT(mapState().contains("Map State: IsViewable"), kTimeoutMs);

    QProcess quit;
    startAsUser(quit, {QStringLiteral("-q")});
    QVERIFY(quit.waitForFinished(kTimeoutMs));
    QCOMPARE(quit.exitCode(), 0);
    QVERIFY(first.waitForFinished(kTimeoutMs));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestFirstLaunch)
#include "tst_firstlaunch.moc"
