// One running instance, and later launches handing it their command line: real processes of
// the built program, in a sandbox, observed through the state file the running instance
// keeps when BREVALD_TEST_STATE_FILE is set.
#include "platform/handoff.h"
#include "platform/instancechannel.h"
#include "platform/registry.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// The key under which a launch's request is stored, the flag as "argv1" and the path as "argv2".
// The tests also compare its file byte by byte to show that a launch left the store alone.
const QString kHandOffKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Veskar");
// An upper bound for each wait, not a delay: the polling checks go on as soon as their condition
// holds, so a generous value costs time only when a test fails.
constexpr int kTimeoutMs = 30000;

QString program()
{
    return Sandbox::buildAppDir() + QStringLiteral("/brevald");
}

// Reads the "key=value" lines of a state file. A file that cannot be opened gives an empty map,
// which is the normal case while an instance is still starting, so callers can poll without
// checking for the file first.
QMap<QString, QString> readState(const QString &file)
{
    QMap<QString, QString> state;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return state;
    const QList<QByteArray> lines = in.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // Only the first "=" splits the line, so a value may hold more of them: "visible=1" has eq
        // 7 and gives "visible" and "1". A line without one gives -1 and a line starting with one
        // gives 0; both are skipped, as is the empty piece after a final newline.
        const int eq = line.indexOf('=');
        if (eq > 0)
            state.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return state;
}

// A launch that stays: the running instance.
class Instance
{
public:
    // Prepares the environment only; nothing runs until start(). Each instance in a test that has
    // several needs its own stateName, as a file left by an earlier one could otherwise satisfy
    // serving() before the new process is ready.
    Instance(const Sandbox &sandbox, const QString &stateName)
        : m_stateFile(sandbox.root() + QLatin1Char('/') + stateName)
    {
        QProcessEnvironment env = sandbox.environment();
        env.insert(QStringLiteral("BREVALD_TEST_STATE_FILE"), m_stateFile);
        m_process.setProcessEnvironment(env);
        // What the program writes to its error channel appears among the test's own output, where
        // it helps to explain a failure.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }

    // A failed check returns from the test at once, past quitAndExpectZero(), so the process is
    // ended here. Instances are locals of a test function and are therefore gone before cleanup()
    // drops the sandbox they run in.
    ~Instance()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kTimeoutMs);
        }
    }

    // Returns without waiting for the program to be ready. A test polls serving() before it hands
    // anything over, or the later launch may find nobody and become the instance itself.
    void start(const QStringList &arguments) { m_process.start(program(), arguments); }

    // Reads the file anew on each call, so that polling sees progress. A missing file or key gives
    // an empty string, which the accessors below turn into false or 0. The file outlives its
    // process: a value tells what was last written, not that the process still runs.
    QString value(const QString &key) const { return readState(m_stateFile).value(key); }
    bool serving() const { return value(QStringLiteral("serving")) == QLatin1String("1"); }
    bool visible() const { return value(QStringLiteral("visible")) == QLatin1String("1"); }
    int requests() const { return value(QStringLiteral("requests")).toInt(); }

    QProcess &process() { return m_process; }

private:
    QString m_stateFile;
    QProcess m_process;
};

// What a login over ssh or a cron job has: no X, no Wayland, no platform chosen.
QProcessEnvironment withoutDisplay(QProcessEnvironment env)
{
    // The environment is passed by value, so removing names here leaves the caller's copy as it
    // was, and the sandbox's own environment still serves the instances that do have a display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    return env;
}

} // namespace

// Each test starts an Instance, runs further launches through handOff() and reads the effect from
// the state file, the store or the history. Qt Test calls init() and cleanup() around each data
// row, so no row sees the store, socket or history of another.
class TestHandOff : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void usageWithoutAnInstance_data();
    void usageWithoutAnInstance();
    void firstLaunch_data();
    void firstLaunch();
    void requestToTheRunningInstance_data();
    void requestToTheRunningInstance();
    void plainLaunchDoesNotRepeatTheLastRequest_data();
    void plainLaunchDoesNotRepeatTheLastRequest();
    void quitIsNotRepeatedByTheNextRun();
    void launchWithoutDisplay_data();
    void launchWithoutDisplay();
    void quitWithNobodyRunningEndsAtOnce_data();
    void quitWithNobodyRunningEndsAtOnce();
    void killedInstanceLeavesNothingInTheWay();
    void twoLaunchesAtOnceGiveOneInstance();
    void handOffLaunchRunsTheStartUpSequence();

private:
    // Runs a launch to its end; its exit code, or -1 when it did not end by itself.
    int handOff(const QStringList &arguments);
    // With errors given, the launch's error channel is captured into it, otherwise it is forwarded
    // to the test's. With output given, standard output is captured, otherwise discarded.
    int handOff(const QStringList &arguments, const QProcessEnvironment &env, QByteArray *errors,
                QByteArray *output = nullptr);
    // Ends a test: one launch with "-q" must return 0, and then the instance must end by itself
    // with 0. The instance has to be serving by then, because a "-q" that finds nobody also
    // returns 0 and the wait for the instance would run out.
    void quitAndExpectZero(Instance &instance);

    // Made anew by init() for each row. The instances take their environment from it, so it must
    // outlive them.
    std::unique_ptr<Sandbox> m_sandbox;
};

void TestHandOff::init()
{
    QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable(program()));
    m_sandbox = std::make_unique<Sandbox>(QStringLiteral("brevald"));
    QVERIFY(m_sandbox->isValid());
}

void TestHandOff::cleanup()
{
    m_sandbox.reset();
}

int TestHandOff::handOff(const QStringList &arguments)
{
    return handOff(arguments, m_sandbox->environment(), nullptr);
}

int TestHandOff::handOff(const QStringList &arguments, const QProcessEnvironment &env, QByteArray *errors,
                         QByteArray *output)
{
    QProcess launch;
    launch.setProcessEnvironment(env);
    launch.setProcessChannelMode(errors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    if (!output)
        launch.setStandardOutputFile(QProcess::nullDevice());
    launch.start(program(), arguments);
    const bool ended = launch.waitForFinished(kTimeoutMs);
    // Read before a launch that hangs is killed, so the caller can still show what it had said up
    // to then.
    if (errors)
        *errors = launch.readAllStandardError();
    if (output)
        *output = launch.readAllStandardOutput();
    // This also covers a program that could not be started. Exit codes are never negative here, so
    // -1 cannot be mistaken for one, and a comparison with 0 or 2 fails for a hang as for a crash.
    if (!ended) {
        launch.kill();
        launch.waitForFinished();
        return -1;
    }
    return launch.exitStatus() == QProcess::NormalExit ? launch.exitCode() : -1;
}

void TestHandOff::quitAndExpectZero(Instance &instance)
{
    QCOMPARE(handOff({QStringLiteral("-q")}), 0);
    QVERIFY(instance.process().waitForFinished(kTimeoutMs));
    QCOMPARE(instance.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(instance.process().exitCode(), 0);
}

void TestHandOff::usageWithoutAnInstance_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    // The expected code also decides the channel: with 0 the usage was asked for and belongs on
    // standard output, with 2 it answers a mistake and belongs on the error channel.
    QTest::addColumn<bool>("instanceRuns");
    QTest::newRow("--help") << QStringList {QStringLiteral("--help")} << 0 << false;
    QTest::newRow("-?") << QStringList {QStringLiteral("-?")} << 0 << false;
    QTest::newRow("--help, an instance runs") << QStringList {QStringLiteral("--help")} << 0 << true;
    QTest::newRow("a typo") << QStringList {QStringLiteral("-x")} << 2 << false;
    QTest::newRow("flags are case-sensitive")
        << QStringList {QStringLiteral("-D"), QStringLiteral("/tmp")} << 2 << false;
    QTest::newRow("a long option it does not know") << QStringList {QStringLiteral("--scan")} << 2 << false;
    QTest::newRow("a typo, an instance runs") << QStringList {QStringLiteral("-x")} << 2 << true;
}

// The usage is told on the terminal, and nothing else happens: no instance is started, none
// that runs is handed anything, and the store is left as it was.
void TestHandOff::usageWithoutAnInstance()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(bool, instanceRuns);

    Instance running(*m_sandbox, QStringLiteral("state"));
    if (instanceRuns) {
        running.start({QStringLiteral("-h")});
        QTRY_VERIFY_WITH_TIMEOUT(running.serving(), kTimeoutMs);
    }
    // Stored after the instance is up, since an instance stores its own request when it starts. It
    // also gives the store a known content, so the later comparison is not one of two missing
    // files.
    QVERIFY(HandOff::store(QStringLiteral("-h"), QString()));
    const QByteArray storeBefore = TestFiles::readAll(Platform::registryKeyFile(kHandOffKey));

    // A state file for the launch too: an instance it started would write it.
    QProcessEnvironment env = m_sandbox->environment();
    const QString launchState = m_sandbox->root() + QStringLiteral("/launch-state");
    env.insert(QStringLiteral("BREVALD_TEST_STATE_FILE"), launchState);
    QByteArray errors;
    QByteArray output;
    QCOMPARE(handOff(arguments, env, &errors, &output), code);
    const QByteArray &usage = code == 0 ? output : errors;
    QVERIFY2(usage.contains("Usage: brevald"), usage.constData());
    for (const char *flag : {"-h", "-s FILE", "-d FOLDER", "-q", "--help"})
        QVERIFY2(usage.contains(flag), usage.constData());
    // The other channel must stay empty, so that a script reading the help gets nothing on the
    // error channel, and a mistake leaves nothing in a pipe.
    QVERIFY2((code == 0 ? errors : output).isEmpty(), (code == 0 ? errors : output).constData());
    // The message must name the word that was not understood: for "-D /tmp" that is "-D".
    if (code != 0)
        QVERIFY2(errors.contains(arguments.first().toUtf8()), errors.constData());

    QVERIFY(!QFileInfo::exists(launchState));
    QCOMPARE(TestFiles::readAll(Platform::registryKeyFile(kHandOffKey)), storeBefore);
    if (instanceRuns) {
        // A request would reach the instance asynchronously. Read at once, the count could be 0
        // with one still on its way, so it is given a moment to arrive.
        QTest::qWait(200);
        QCOMPARE(running.requests(), 0);
        quitAndExpectZero(running);
    } else {
        // With no instance before, a socket file here would mean that the launch had begun to
        // serve.
        QVERIFY(!QFileInfo::exists(Platform::instanceServerName(QStringLiteral("Morvath"))));
    }
}

void TestHandOff::firstLaunch_data()
{
    // The offscreen platform has no notification area: the window shows a judgement or scan.
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("target"); // "threat", "folder" (the threat's), or a path
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("finds");
    QTest::newRow("no arguments: shown") << QString() << QString() << true << false;
    QTest::newRow("-h: only the tray") << QStringLiteral("-h") << QString() << false << false;
    QTest::newRow("-d: scanned, shown") << QStringLiteral("-d") << QStringLiteral("folder") << true << true;
    QTest::newRow("-s: judged, shown") << QStringLiteral("-s") << QStringLiteral("threat") << true << true;
    QTest::newRow("-d of a folder that is not there: shown")
        << QStringLiteral("-d") << QStringLiteral("/nowhere") << true << false;
    QTest::newRow("a word that is no option: shown") << QStringLiteral("/d") << QString() << true << false;
}

// The launch that finds nobody running becomes the running instance and carries out its
// own request, as the instance would carry out one handed to it.
void TestHandOff::firstLaunch()
{
    QFETCH(QString, flag);
    QFETCH(QString, target);
    QFETCH(bool, visible);
    QFETCH(bool, finds);

    const QString threat = m_sandbox->writeFile(QStringLiteral("in/a.exe"), TestFiles::antiMalwareTestFile());
    // The threat's path is known only once the sandbox exists, so the data rows use words for it:
    // "folder" becomes the "in" folder holding a.exe, while "/nowhere" or an empty target is taken
    // as it stands.
    const QString path = target == QLatin1String("threat") ? threat
        : target == QLatin1String("folder")                ? QFileInfo(threat).absolutePath()
                                                           : target;
    // Empty values are left out rather than passed as empty arguments, so the first row really is
    // a launch with no arguments at all.
    QStringList arguments;
    if (!flag.isEmpty())
        arguments << flag;
    if (!path.isEmpty())
        arguments << path;

    Instance first(*m_sandbox, QStringLiteral("state"));
    first.start(arguments);
    QTRY_VERIFY_WITH_TIMEOUT(first.serving(), kTimeoutMs);
    // Serving does not yet mean that the launch's own request is done. For a scan or a judgement
    // the request count is awaited first, because the history is read only once below, without
    // polling.
    const bool scans = flag == QLatin1String("-d") || flag == QLatin1String("-s");
    if (scans)
        QTRY_COMPARE_WITH_TIMEOUT(first.requests(), 1, kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(first.visible(), visible, kTimeoutMs);
    QCOMPARE(first.process().state(), QProcess::Running);
    const QByteArray history = TestFiles::readAll(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
    // An exact count, so a find that is recorded twice fails just as a missing one does.
    QCOMPARE(history.count("$@" + threat.toUtf8() + "$@1"), finds ? 1 : 0);
    if (flag == QLatin1String("-d") && finds)
        QCOMPARE(first.value(QStringLiteral("tab")), QStringLiteral("1"));

    // Its request is stored as well, where only the user can read it.
    Platform::RegistryKey store(kHandOffKey);
    QCOMPARE(store.value(QStringLiteral("argv1")).toString(), flag);
    QCOMPARE(store.value(QStringLiteral("argv2")).toString(), path);
    // The word struct is needed, as the function stat() hides the type of the same name. The mask
    // 0777 below drops the file type bits and leaves the permissions: 0600 is read and write for
    // the owner and nothing for the group or others.
    struct stat info
    {
    };
    QVERIFY(::stat(QFile::encodeName(store.filePath()).constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 0777), 0600);

    quitAndExpectZero(first);
}

void TestHandOff::requestToTheRunningInstance_data()
{
    // The rows are chosen so that the expected result mostly differs from the state before the
    // request: a "-h" goes to a window that is shown, and a request that must show the window goes
    // to an instance started with "-h".
    QTest::addColumn<QString>("stored"); // request stored by an earlier run, if any
    QTest::addColumn<QStringList>("first"); // the running instance's own arguments
    QTest::addColumn<bool>("forget"); // store lost after the instance started
    QTest::addColumn<QStringList>("request"); // the later launch's arguments
    QTest::addColumn<bool>("visible");

    const QStringList none;
    const QStringList hidden {QStringLiteral("-h")};
    QTest::newRow("-h hides") << QString() << none << false << QStringList {QStringLiteral("-h")} << false;
    QTest::newRow("-h with a path hides")
        << QString() << none << false << QStringList {QStringLiteral("-h"), QStringLiteral("/tmp")} << false;
    QTest::newRow("a slash is no dash") << QString() << hidden << false << QStringList {QStringLiteral("/d")} << true;
    QTest::newRow("an -h stored by an earlier run is not repeated")
        << QStringLiteral("-h") << none << false << none << true;
    QTest::newRow("nothing readable: shown") << QString() << hidden << true << none << true;
}

void TestHandOff::requestToTheRunningInstance()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, first);
    QFETCH(bool, forget);
    QFETCH(QStringList, request);
    QFETCH(bool, visible);

    // Written before the instance starts, as if left over from a run that has ended.
    if (!stored.isEmpty())
        QVERIFY(Platform::RegistryKey(kHandOffKey).setValue(QStringLiteral("argv1"), stored));

    Instance running(*m_sandbox, QStringLiteral("state"));
    running.start(first);
    QTRY_VERIFY_WITH_TIMEOUT(running.serving(), kTimeoutMs);
    // Holds because the rows start the instance either with nothing, which shows the window, or
    // with "-h", which does not. A row with other first arguments would need its own expectation.
    // Waiting here also keeps the start-up from being taken for the effect of the request.
    QTRY_COMPARE_WITH_TIMEOUT(running.visible(), first.isEmpty(), kTimeoutMs);
    if (forget)
        QVERIFY(QFile::remove(Platform::registryKeyFile(kHandOffKey)));

    QCOMPARE(handOff(request), 0);
    // Visibility is read once, right after the count reaches 1. This relies on the instance
    // publishing the count no earlier than the effect of the request.
    QTRY_COMPARE_WITH_TIMEOUT(running.requests(), 1, kTimeoutMs);
    QCOMPARE(running.visible(), visible);
    QCOMPARE(running.process().state(), QProcess::Running);

    quitAndExpectZero(running);
}

void TestHandOff::plainLaunchDoesNotRepeatTheLastRequest_data()
{
    QTest::addColumn<QString>("flag");
    QTest::newRow("-h") << QStringLiteral("-h");
    QTest::newRow("-d") << QStringLiteral("-d");
    QTest::newRow("-s") << QStringLiteral("-s");
}

void TestHandOff::plainLaunchDoesNotRepeatTheLastRequest()
{
    QFETCH(QString, flag);
    const QString threat = m_sandbox->writeFile(QStringLiteral("in/a.exe"), TestFiles::antiMalwareTestFile());
    const QString history = m_sandbox->appDir() + QStringLiteral("/config/data.txt");
    // "-h" gets the threat's path too, although it has no use for it: the row shows that a path
    // after "-h" is not scanned, as the history must not name it.
    const QString target = flag == QLatin1String("-d") ? QFileInfo(threat).absolutePath() : threat;

    Instance running(*m_sandbox, QStringLiteral("state"));
    running.start({});
    QTRY_VERIFY_WITH_TIMEOUT(running.serving(), kTimeoutMs);
    QCOMPARE(handOff({flag, target}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(running.requests(), 1, kTimeoutMs);
    // Kept whole, so that the plain launch is checked against all of the history and not just
    // against the number of finds.
    const QByteArray afterRequest = TestFiles::readAll(history);
    QCOMPARE(afterRequest.count(threat.toUtf8()), flag == QLatin1String("-h") ? 0 : 1);

    // The desktop entry's launch: the window comes up, and nothing is done again.
    QCOMPARE(handOff({}), 0);
    // The count runs on over the instance's life, and a plain launch counts as a request as well,
    // so the second hand-off makes it 2.
    QTRY_COMPARE_WITH_TIMEOUT(running.requests(), 2, kTimeoutMs);
    // After "-h" this is a change from hidden to shown. Had the stored flag been carried out
    // again, the window would have stayed hidden.
    QVERIFY(running.visible());
    QCOMPARE(TestFiles::readAll(history), afterRequest);
    QCOMPARE(running.process().state(), QProcess::Running);
    quitAndExpectZero(running);
}

void TestHandOff::quitIsNotRepeatedByTheNextRun()
{
    {
        // The inner block destroys this instance before the next one starts, and the two state
        // files keep its last values from being read as those of the later one.
        Instance earlier(*m_sandbox, QStringLiteral("state-1"));
        earlier.start({QStringLiteral("-h")});
        QTRY_VERIFY_WITH_TIMEOUT(earlier.serving(), kTimeoutMs);
        quitAndExpectZero(earlier);
    }
    // The "-q" stays in the store, where nothing reads it as a request any more.
    QCOMPARE(HandOff::readStored().action, HandOff::Action::Quit);

    Instance later(*m_sandbox, QStringLiteral("state-2"));
    later.start({});
    QTRY_VERIFY_WITH_TIMEOUT(later.serving(), kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(later.visible(), kTimeoutMs);
    // A launch without arguments must not make the instance fall back on the stored "-q". The
    // checks below see that: it still runs and is shown after the request was counted.
    QCOMPARE(handOff({}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(later.requests(), 1, kTimeoutMs);
    QCOMPARE(later.process().state(), QProcess::Running);
    QVERIFY(later.visible());
    quitAndExpectZero(later);
}

void TestHandOff::launchWithoutDisplay_data()
{
    QTest::addColumn<bool>("instanceRuns");
    QTest::addColumn<QStringList>("request");
    QTest::newRow("handed to the running instance") << true << QStringList {QStringLiteral("-h")};
    QTest::newRow("-q handed to the running instance") << true << QStringList {QStringLiteral("-q")};
    QTest::newRow("nobody to hand it to") << false << QStringList {QStringLiteral("-d"), QStringLiteral("/srv")};
    QTest::newRow("plain launch, nobody to hand it to") << false << QStringList();
}

void TestHandOff::launchWithoutDisplay()
{
    QFETCH(bool, instanceRuns);
    QFETCH(QStringList, request);

    // Only the launch under test lacks a display. The running instance gets the sandbox's full
    // environment, since it has a window to show.
    const QProcessEnvironment headless = withoutDisplay(m_sandbox->environment());

    Instance running(*m_sandbox, QStringLiteral("state"));
    if (instanceRuns) {
        running.start({});
        QTRY_VERIFY_WITH_TIMEOUT(running.serving(), kTimeoutMs);
        // The window must be up first, or the check that "-h" hid it would pass without the
        // request having done anything.
        QTRY_VERIFY_WITH_TIMEOUT(running.visible(), kTimeoutMs);
    }
    // Left by an earlier run; a launch that cannot start must not replace it.
    QVERIFY(HandOff::store(QStringLiteral("-h"), QString()));
    const QByteArray storeBefore = TestFiles::readAll(Platform::registryKeyFile(kHandOffKey));

    QByteArray errors;
    const int code = handOff(request, headless, &errors);
    if (instanceRuns) {
        QCOMPARE(code, 0);
        // A quit is seen by the instance ending, not by the request count, which may not be
        // written any more. The test returns here because nobody is left for quitAndExpectZero().
        if (request.first() == QLatin1String("-q")) {
            QVERIFY(running.process().waitForFinished(kTimeoutMs));
            QCOMPARE(running.process().exitCode(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(running.requests(), 1, kTimeoutMs);
        QVERIFY(!running.visible());
        quitAndExpectZero(running);
    } else {
        // Greater than 0, not merely different from it: handOff() gives -1 for a hang or a crash,
        // and the launch has to refuse by itself with an error code.
        QVERIFY2(code > 0, errors.constData());
        QVERIFY2(errors.contains("no display"), errors.constData());
        QCOMPARE(TestFiles::readAll(Platform::registryKeyFile(kHandOffKey)), storeBefore);
    }
}

void TestHandOff::quitWithNobodyRunningEndsAtOnce_data()
{
    QTest::addColumn<bool>("display");
    QTest::newRow("on a desktop") << true;
    QTest::newRow("without a display") << false;
}

// Nobody runs, so the quit is already done: the launch ends with 0 and does not stay as a
// running instance, hidden (it would start the program it was asked to end), and it leaves
// the store as it found it.
void TestHandOff::quitWithNobodyRunningEndsAtOnce()
{
    QFETCH(bool, display);
    const QProcessEnvironment env = display ? m_sandbox->environment() : withoutDisplay(m_sandbox->environment());
    // A "-h" is stored because it differs from the "-q" of the launch: if the launch stored its
    // own request, the bytes would change.
    QVERIFY(HandOff::store(QStringLiteral("-h"), QString()));
    const QByteArray storeBefore = TestFiles::readAll(Platform::registryKeyFile(kHandOffKey));

    QByteArray errors;
    QCOMPARE(handOff({QStringLiteral("-q")}, env, &errors), 0);
    // Nothing of the program's own to tell (a platform without a tray may still warn).
    QVERIFY2(!errors.contains("brevald:"), errors.constData());
    QCOMPARE(TestFiles::readAll(Platform::registryKeyFile(kHandOffKey)), storeBefore);
}

void TestHandOff::killedInstanceLeavesNothingInTheWay()
{
    // The socket's path, worked out in the test by the same function as elsewhere in these tests,
    // so that the file can be looked for after its owner is gone.
    const QString socketFile = Platform::instanceServerName(QStringLiteral("Morvath"));
    {
        Instance killed(*m_sandbox, QStringLiteral("state-killed"));
        killed.start({});
        // Only an instance that serves has made its socket; killed any earlier, it might leave
        // nothing behind to test with.
        QTRY_VERIFY_WITH_TIMEOUT(killed.serving(), kTimeoutMs);
        ::kill(pid_t(killed.process().processId()), SIGKILL);
        QVERIFY(killed.process().waitForFinished(kTimeoutMs));
    }
    // The precondition of what follows. SIGKILL cannot be caught, so the instance had no chance to
    // remove the file, and without the leftover the next start would prove nothing.
    QVERIFY2(QFileInfo::exists(socketFile), "the killed instance is expected to leave its socket");

    Instance next(*m_sandbox, QStringLiteral("state-next"));
    next.start({});
    QTRY_VERIFY_WITH_TIMEOUT(next.serving(), kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(next.visible(), kTimeoutMs);
    QCOMPARE(handOff({QStringLiteral("-h")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(next.requests(), 1, kTimeoutMs);
    QVERIFY(!next.visible());
    quitAndExpectZero(next);
    // An orderly quit, unlike the kill above, takes the socket away.
    QVERIFY(!QFileInfo::exists(socketFile));
}

void TestHandOff::twoLaunchesAtOnceGiveOneInstance()
{
    // Separate state files, so that it can be told which of the two serves.
    Instance a(*m_sandbox, QStringLiteral("state-a"));
    Instance b(*m_sandbox, QStringLiteral("state-b"));
    // Started back to back with no wait between them, so that their start-ups overlap. Either may
    // win, and the test must not assume which.
    a.start({});
    b.start({});
    // One of them finds the other and hands off; the other serves.
    QTRY_VERIFY_WITH_TIMEOUT(a.process().state() == QProcess::NotRunning || b.process().state() == QProcess::NotRunning,
                             kTimeoutMs);
    // From here on the two go by their roles and not by their names. References are compared by
    // address, as both name one of the two locals.
    Instance &ended = a.process().state() == QProcess::NotRunning ? a : b;
    Instance &serving = &ended == &a ? b : a;
    QCOMPARE(ended.process().exitCode(), 0);
    // The launch that handed off must not have reported itself as serving at any point it left in
    // its file, or both would have been instances for a while.
    QVERIFY(!ended.serving());
    QTRY_VERIFY_WITH_TIMEOUT(serving.serving(), kTimeoutMs);
    // The hand-off carried no request of its own: the stored values (none) show the window.
    QTRY_COMPARE_WITH_TIMEOUT(serving.requests(), 1, kTimeoutMs);
    QVERIFY(serving.visible());
    quitAndExpectZero(serving);
}

void TestHandOff::handOffLaunchRunsTheStartUpSequence()
{
    Instance running(*m_sandbox, QStringLiteral("state"));
    running.start({QStringLiteral("-h")});
    QTRY_VERIFY_WITH_TIMEOUT(running.serving(), kTimeoutMs);

    // Planted after the running instance cleaned its Startup folder: only the start-up
    // protection of the launch that hands off can remove it.
    const QString home = QDir(m_sandbox->root()).relativeFilePath(m_sandbox->home());
    const QString planted = m_sandbox->writeFile(home + QStringLiteral("/.config/autostart/dropper.exe"), "MZ");
    QCOMPARE(handOff({QStringLiteral("-h")}), 0);
    // Checked once, without polling: the removal is the work of the launch that handed off, and
    // handOff() returned only after that process had ended.
    QVERIFY(!QFileInfo::exists(planted));
    QTRY_COMPARE_WITH_TIMEOUT(running.requests(), 1, kTimeoutMs);
    quitAndExpectZero(running);
}

// The test itself needs no display or window, only an event loop for its processes and waits; the
// windows belong to the programs it starts.
QTEST_GUILESS_MAIN(TestHandOff)
#include "tst_handoff.moc"
