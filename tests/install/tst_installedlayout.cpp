// An installed copy used by a person who is not root: the build is installed into a fresh
// prefix that only root can write (or a prefix that is already there, such as an unpacked
// package, named by BREVALD_INSTALLED_PREFIX), and its programs run as another user with a
// sandboxed home of their own. What that user saves must outlive a restart, scans must find
// the test file, and an update must land in that user's database, never in the installed one.
// Root is a user like any other here: its data lives in its home, and the installed files
// are never written. The administrator configures the installation in /etc/brevald, and
// what they change there reaches users whose folders an earlier version filled.
#include "httpsserver.h"
#include "sandbox.h"
#include "testfiles.h"
#include "testpki.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kStepTimeoutMs = 60000;
constexpr char kRootsOldHistory[] = "Old.Threat$@/root/old-threat.exe$@1\n";

using TestFiles::md5;

// "key=value" lines of the probe.
QHash<QString, QString> parseState(const QByteArray &output)
{
    // Splits at the first "=" only, so a value may contain more of them. A line without "=" or
    // with nothing before it is skipped, and of two lines with the same key the later one counts.
    QHash<QString, QString> state;
    for (const QByteArray &line : output.split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            state.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
    return state;
}

// Every entry below the folder with its kind, size, time and content digest: what must not
// change when the installed programs run.
QStringList snapshot(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = QDir(folder).relativeFilePath(path);
        if (info.isSymLink())
            entry += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isFile())
            entry += QStringLiteral(" %1 %2 %3")
                         .arg(info.size())
                         .arg(info.lastModified().toMSecsSinceEpoch())
                         .arg(md5(TestFiles::readAll(path)));
        entries << entry;
    }
    entries.sort();
    return entries;
}

// Runs a helper command with this process's own rights and blocks until it ends. A timeout, a
// crash and a nonzero exit code all give false. No events are handled meanwhile, so it does not
// suit a program that needs the update server.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(kStepTimeoutMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

class TestInstalledLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void settingsHistoryAndExclusionsSurviveARestart();
    void handedOffScansKeepTheUsersHistory();
    void consoleScannerFindsTheTestFile();
    void processListGoesWhereTheWindowReadsIt();
    void updateInstallsIntoTheUsersDatabase();
    void rootKeepsItsDataInItsHome();

private:
    // Starts an installed program as the other user, in the sandbox.
    void startAsUser(QProcess &process, const QString &program, const QStringList &arguments) const;
    // Runs it to its end while this process keeps serving; false when it ran past the limit.
    bool runAsUser(QProcess &process, const QString &program, const QStringList &arguments) const;
    // Runs one step of installprobe and returns the state it printed, or an empty hash after a
    // failure, so that the comparisons in the caller fail too.
    QHash<QString, QString> probe(const QStringList &arguments);
    // The data folder carries the program's name, so installprobe and brevald keep separate
    // settings and histories although they share a home.
    QString userFolder(const QString &programName) const
    {
        return m_home + QStringLiteral("/.local/share/") + programName;
    }
    QString historyOf(const QString &programName) const
    {
        return QString::fromUtf8(TestFiles::readAll(userFolder(programName) + QStringLiteral("/config/data.txt")));
    }

    // Members are destroyed in reverse order, so the server goes before the keys it was made from,
    // and the installed prefix goes last.
    std::unique_ptr<QTemporaryDir> m_prefixDir;
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<HttpsServer> m_server;
    QString m_prefix;
    QString m_appDir;
    QString m_home;
    QString m_testFile;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

void TestInstalledLayout::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root to install a prefix only root can write and to act as another user");
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    m_uid = nobody->pw_uid;
    m_gid = nobody->pw_gid;

    m_prefix = qEnvironmentVariable("BREVALD_INSTALLED_PREFIX");
    if (m_prefix.isEmpty()) {
        m_prefixDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_prefixDir->isValid());
        QVERIFY(::chmod(QFile::encodeName(m_prefixDir->path()).constData(), 0755) == 0);
        m_prefix = m_prefixDir->path() + QStringLiteral("/prefix");
        QProcess install;
        install.start(QStringLiteral(BREVALD_TEST_CMAKE),
                      {QStringLiteral("--install"), QStringLiteral(BREVALD_TEST_BUILD_DIR), QStringLiteral("--prefix"),
                       m_prefix});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
    }
    m_appDir = m_prefix + QStringLiteral("/" BREVALD_TEST_INSTALL_APPDIR);
    QVERIFY2(QFileInfo(m_appDir + QStringLiteral("/brevald")).isExecutable(), qPrintable(m_appDir));

    m_pki = std::make_unique<TestPki>();
    QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    m_server = std::make_unique<HttpsServer>(*m_pki);
    QVERIFY(m_server->start());

    // What an administrator of an earlier version put beside the programs, and what each
    // user's first start copied: an update server that is no longer the one.
    const QByteArray oldConf = "[Config]\nUpdateServer=https://old-updates.brevald.example/\n";
    TestFiles::writeAll(m_appDir + QStringLiteral("/brevald.conf"), oldConf);
    // What the earlier version kept here when root ran it: root's history.
    TestFiles::writeAll(m_appDir + QStringLiteral("/config/data.txt"), kRootsOldHistory);
    QVERIFY(QFile::copy(QStringLiteral(BREVALD_TEST_PROBE), m_appDir + QStringLiteral("/installprobe")));
    QVERIFY(QFile::setPermissions(m_appDir + QStringLiteral("/brevald.conf"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                      | QFileDevice::ReadOther));

    m_sandbox = std::make_unique<Sandbox>(QStringLiteral("brevald"), false);
    QVERIFY(m_sandbox->isValid());
    const QString root = m_sandbox->root();
    QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(root + QStringLiteral("/tmp")).constData(), 01777) == 0);
    // The update server and the authority that vouches for it, as the administrator now
    // configures them: in the installation's settings folder.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/etc/brevald")));
    QVERIFY(QFile::copy(m_pki->caFile(), root + QStringLiteral("/etc/brevald/test-ca.pem")));
    TestFiles::writeAll(root + QStringLiteral("/etc/brevald/brevald.conf"),
                        "[Config]\nUpdateServer=" + m_server->url(QStringLiteral("srv/")).toUtf8()
                            + "\nCaCertificates=test-ca.pem\n");
    m_home = root + QStringLiteral("/home/") + QFile::decodeName(nobody->pw_name);
    // The user's folders as the earlier version left them, its brevald.conf a full copy.
    for (const QString &program : {QStringLiteral("brevald"), QStringLiteral("installprobe")})
        TestFiles::writeAll(userFolder(program) + QStringLiteral("/brevald.conf"), oldConf);
    const QString runtime = root + QStringLiteral("/run/user/") + QString::number(m_uid);
    for (const QString &folder :
         QStringList {m_home + QStringLiteral("/.config/autostart"), m_home + QStringLiteral("/.cache"), runtime})
        QVERIFY(QDir().mkpath(folder));
    QVERIFY(run(QStringLiteral("chown"),
                {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(m_uid).arg(m_gid), m_home, runtime}));
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    m_testFile = root + QStringLiteral("/files/report.txt");
    TestFiles::writeAll(m_testFile, TestFiles::antiMalwareTestFile());
}

// Stops the server and removes the sandbox while the test object still exists. Resetting an empty
// pointer does nothing, so this also works after a skipped setup.
void TestInstalledLayout::cleanupTestCase()
{
    m_server.reset();
    m_sandbox.reset();
}

// Overrides the sandbox's environment with the other user's folders, so everything the program
// saves lands under m_home. It returns right after the start; the caller waits for the program and
// must keep the QProcess alive.
void TestInstalledLayout::startAsUser(QProcess &process, const QString &program, const QStringList &arguments) const
{
    QProcessEnvironment env = m_sandbox->environment();
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
               m_sandbox->root() + QStringLiteral("/run/user/") + QString::number(m_uid));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
    // Lets the window programs run without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("BREVALD_TEST_STATE_FILE"), m_home + QStringLiteral("/state.txt"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_home);
    // setpriv changes user and group, drops root's supplementary groups and then becomes the
    // program itself. The exit code and a kill() therefore concern the program and not a wrapper.
    // "--" keeps the program's own options from being read as options of setpriv.
    process.start(QStringLiteral("setpriv"),
                  QStringList {QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                               QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
                      + arguments);
}

// The exit code is left to the caller, since a nonzero one can be a proper result: the console
// scanner ends with 1 when it finds something.
bool TestInstalledLayout::runAsUser(QProcess &process, const QString &program, const QStringList &arguments) const
{
    startAsUser(process, program, arguments);
    QElapsedTimer clock;
    clock.start();
    // The update server lives in this process: it answers while the other user's program runs.
    while (process.state() != QProcess::NotRunning && clock.elapsed() < kStepTimeoutMs)
        QTest::qWait(20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    // Tells an ordinary end from a crash; exitCode() means something only after the former.
    return process.exitStatus() == QProcess::NormalExit;
}

QHash<QString, QString> TestInstalledLayout::probe(const QStringList &arguments)
{
    QProcess process;
    if (!runAsUser(process, m_appDir + QStringLiteral("/installprobe"), arguments) || process.exitCode() != 0) {
        qWarning().noquote() << "probe" << arguments << "failed:" << process.readAllStandardError();
        return {};
    }
    return parseState(process.readAllStandardOutput());
}

void TestInstalledLayout::settingsHistoryAndExclusionsSurviveARestart()
{
    const auto saved = probe({QStringLiteral("save"), m_testFile});
    QCOMPARE(saved.value(QStringLiteral("folder")), userFolder(QStringLiteral("installprobe")) + QLatin1Char('/'));
    QCOMPARE(saved.value(QStringLiteral("history")), QStringLiteral("EICAR-Test-File ") + m_testFile);

    // A new run of the window: what the user saved is back.
    const auto loaded = probe({QStringLiteral("show")});
    QCOMPARE(loaded.value(QStringLiteral("mail")), QStringLiteral("1"));
    QCOMPARE(loaded.value(QStringLiteral("ransomware")), QStringLiteral("1"));
    QCOMPARE(loaded.value(QStringLiteral("excludedFolders")), QStringLiteral("/srv/excluded folder"));
    QCOMPARE(loaded.value(QStringLiteral("excludedFiles")), QStringLiteral("/srv/excluded.exe"));
    QCOMPARE(loaded.value(QStringLiteral("history")), QStringLiteral("EICAR-Test-File ") + m_testFile);
    // The installed folder stays as it was installed, and what lies there besides the
    // shipped data (root's old history) reached nobody.
    QVERIFY(!QFileInfo::exists(m_appDir + QStringLiteral("/config/app.ini")));
    QCOMPARE(TestFiles::readAll(m_appDir + QStringLiteral("/config/data.txt")), QByteArray(kRootsOldHistory));
}

void TestInstalledLayout::handedOffScansKeepTheUsersHistory()
{
    const QString launcher = m_prefix + QStringLiteral("/bin/brevald");
    const QString second = m_sandbox->root() + QStringLiteral("/files/second.txt");
    TestFiles::writeAll(second, TestFiles::antiMalwareTestFile());
    const QString stateFile = m_home + QStringLiteral("/state.txt");
    for (const QString &file : {m_testFile, second}) {
        QFile::remove(stateFile);
        QProcess instance;
        startAsUser(instance, launcher, {});
        QVERIFY(instance.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readAll(stateFile).contains("serving=1"), 30000);
        QProcess handOff;
        QVERIFY(runAsUser(handOff, launcher, {QStringLiteral("-s"), file}));
        QCOMPARE(handOff.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            historyOf(QStringLiteral("brevald")).contains(QStringLiteral("$@") + file + QStringLiteral("$@")), 30000);
        QProcess quit;
        QVERIFY(runAsUser(quit, launcher, {QStringLiteral("-q")}));
        // It may already have ended while the quitting launch was waited for.
        QVERIFY(instance.state() == QProcess::NotRunning || instance.waitForFinished(30000));
        QCOMPARE(instance.exitStatus(), QProcess::NormalExit);
        QCOMPARE(instance.exitCode(), 0);
    }
    // The second run loaded the first run's row and kept it.
    QVERIFY(historyOf(QStringLiteral("brevald")).contains(QStringLiteral("$@") + m_testFile + QStringLiteral("$@")));
    QVERIFY(!historyOf(QStringLiteral("brevald")).contains(QStringLiteral("Old.Threat")));
    QCOMPARE(TestFiles::readAll(m_appDir + QStringLiteral("/config/data.txt")), QByteArray(kRootsOldHistory));
}

// Exit code 1 stands for a finding here, so it is the success this test wants. The output line
// holds the path in the file system's encoding, hence encodeName().
void TestInstalledLayout::consoleScannerFindsTheTestFile()
{
    QProcess scanner;
    QVERIFY(runAsUser(scanner, m_prefix + QStringLiteral("/bin/brevald-scan"), {m_testFile}));
    const QByteArray output = scanner.readAllStandardOutput();
    QVERIFY2(scanner.exitCode() == 1, scanner.readAllStandardError().constData());
    QVERIFY2(output.contains(QFile::encodeName(m_testFile) + ": EICAR-Test-File FOUND"), output.constData());
}

// The list must be in the folder named after brevald, not in one named after process.exe, which
// writes it.
void TestInstalledLayout::processListGoesWhereTheWindowReadsIt()
{
    QProcess lister;
    QVERIFY(runAsUser(lister, m_appDir + QStringLiteral("/process.exe"), {}));
    QVERIFY2(lister.exitCode() == 0, lister.readAllStandardError().constData());
    QVERIFY(QFileInfo(userFolder(QStringLiteral("brevald")) + QStringLiteral("/file.txt")).isFile());
    QVERIFY(!QFileInfo::exists(m_appDir + QStringLiteral("/file.txt")));
}

// Serves a made-up update with one new signature and lets the probe update and then judge a file
// only that signature matches. The history shows that the new entry is in use within the same run.
void TestInstalledLayout::updateInstallsIntoTheUsersDatabase()
{
    // Read before the update for the comparison at the end. An empty result would make that
    // comparison worthless, hence the check after it.
    const QByteArray installedDb = TestFiles::readAll(m_appDir + QStringLiteral("/config/signature.db"));
    QVERIFY(!installedDb.isEmpty());
    const QByteArray sampleContent = "a sample that only the update knows\n";
    const QString sample = m_sandbox->root() + QStringLiteral("/files/sample.bin");
    TestFiles::writeAll(sample, sampleContent);
    // One line of name, MD5 digest and version, joined by "@". It has 10 + 32 + 7 = 49 bytes.
    const QByteArray list = "Brand.New@" + md5(sampleContent).toLatin1() + "@99999\n";
    m_server->serve(QStringLiteral("/files/update.txt"), list);
    // The reply holds the version, the size of the list and its address, so it begins with
    // "99999@49@". The size is taken from the list itself and follows any change to it. The path
    // lies under "srv/", the update server set in brevald.conf.
    m_server->serve(QStringLiteral("/srv/version.php"),
                    "99999@" + QByteArray::number(list.size()) + '@'
                        + m_server->url(QStringLiteral("/files/update.txt")).toUtf8());

    const auto updated = probe({QStringLiteral("update"), sample});
    QCOMPARE(updated.value(QStringLiteral("messages")), QStringLiteral("Update Successfully Completed"));
    QVERIFY2(updated.value(QStringLiteral("history")).contains(QStringLiteral("Brand.New ") + sample),
             qPrintable(updated.value(QStringLiteral("history"))));
    // The folder is that of installprobe, the program that ran the update, and the version in it
    // must be the one the server announced.
    QSettings version(userFolder(QStringLiteral("installprobe")) + QStringLiteral("/version.ini"),
                      QSettings::IniFormat);
    QCOMPARE(version.value(QStringLiteral("T1/Version")).toString(), QStringLiteral("99999"));
    QCOMPARE(TestFiles::readAll(m_appDir + QStringLiteral("/config/signature.db")), installedDb);
}

// Root runs the installed programs with a home of its own (the sandbox's): everything they
// keep goes there, and not one installed file changes.
void TestInstalledLayout::rootKeepsItsDataInItsHome()
{
    const QStringList before = snapshot(m_prefix);
    const QString rootHome = m_sandbox->home();
    QProcessEnvironment env = m_sandbox->environment();
    env.insert(QStringLiteral("BREVALD_TEST_STATE_FILE"), rootHome + QStringLiteral("/state.txt"));
    struct Step
    {
        QString program;
        QStringList arguments;
        int exitCode;
    };
    const QList<Step> steps {
        {m_appDir + QStringLiteral("/installprobe"), {QStringLiteral("save"), m_testFile}, 0},
        {m_prefix + QStringLiteral("/bin/brevald-scan"), {m_testFile}, 1},
        {m_appDir + QStringLiteral("/process.exe"), {}, 0},
    };
    QString probeOutput;
    for (const Step &step : steps) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(rootHome);
        process.start(step.program, step.arguments);
        QVERIFY2(process.waitForFinished(kStepTimeoutMs), qPrintable(step.program));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == step.exitCode,
                 qPrintable(step.program + QLatin1Char(' ') + QString::fromUtf8(process.readAllStandardError())));
        if (probeOutput.isEmpty())
            probeOutput = QString::fromUtf8(process.readAllStandardOutput());
    }
    const auto state = parseState(probeOutput.toUtf8());
    QCOMPARE(state.value(QStringLiteral("folder")), rootHome + QStringLiteral("/.local/share/installprobe/"));
    QVERIFY(QFileInfo(rootHome + QStringLiteral("/.local/share/installprobe/config/app.ini")).isFile());
    QVERIFY(QFileInfo(rootHome + QStringLiteral("/.local/share/brevald/file.txt")).isFile());
    QCOMPARE(snapshot(m_prefix), before);
}

// No GUI application is needed in this process: the windows belong to the child programs, and the
// event loop here serves the update server.
QTEST_GUILESS_MAIN(TestInstalledLayout)
#include "tst_installedlayout.moc"
