// The process-ending companion against real processes of its own, uniquely named so that
// tests running side by side never touch each other's.
#include "sandbox.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// The tests run the built program by its full path, so no installed tool of the same name found
// through PATH can take its place.
QString taskkill()
{
    return Sandbox::buildAppDir() + QStringLiteral("/taskkill");
}

// The remainder is below 0xfffff, so the tag has at most five hex digits. That keeps "tkup%1.exe"
// at 4 + 5 + 4 = 13 characters or fewer, within the 15 the kernel keeps of a name.
QString tag()
{
    return QString::number(QRandomGenerator::global()->generate() % 0xfffff, 16);
}

// How a test process is started, so each name rule is met by one process alone.
enum class Naming { ProgramFile, FirstArgument };

// Runs a program as the unprivileged user "nobody" (only meaningful when we are root).
const QStringList kAsNobody = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                               QStringLiteral("--clear-groups"), QStringLiteral("--")};

// Owns one sleeping process for the length of a test. A failed QVERIFY returns from the test at
// once, and the destructor then still ends the process. The 60 seconds limit how long it can
// linger if the test program itself dies.
class Target
{
public:
    Target(const QString &folder, const QString &name, Naming naming, bool asNobody = false)
    {
        // Both branches end with sleep running under the pid that QProcess knows. setpriv and
        // bash's exec replace themselves instead of starting a child, so pid() and kill() reach
        // the sleeper. In the bash form the word after the script becomes $0, so the name needs no
        // quoting inside the script text.
        if (naming == Naming::ProgramFile) {
            const QString program = folder + QLatin1Char('/') + name;
            // Two targets may share folder and name, as in endsByNameAcrossUsers(). QFile::copy()
            // does not overwrite, so the second target starts the file the first one made.
            if (!QFile::exists(program)) {
                QFile::copy(QStringLiteral("/bin/sleep"), program);
                // The rights for others are what let "nobody" run a file that belongs to root.
                QFile::setPermissions(program,
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther);
            }
            if (asNobody)
                m_process.start(QStringLiteral("setpriv"), kAsNobody + QStringList {program, QStringLiteral("60")});
            else
                m_process.start(program, {QStringLiteral("60")});
        } else {
            // Program file and kernel name stay "sleep"; only the first argument differs.
            m_process.start(QStringLiteral("/bin/bash"),
                            {QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" /bin/sleep 60"), name});
        }
        m_process.waitForStarted(5000);
        // waitForStarted() only covers the first program. With setpriv or bash a second exec
        // follows, and until then the process still carries the helper's name, so a search by name
        // could miss it.
        QTest::qWait(50); // past exec
    }
    ~Target()
    {
        // Killing a process that has already ended does nothing, so this also suits targets that
        // taskkill has ended. The wait collects the child before QProcess is destroyed.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }
    // QProcess learns of a child's death only when it handles the event, and no event loop needs
    // to be running here. The wait of 0 ms handles a pending exit first; state() alone could still
    // say Running for a dead process.
    bool running() { return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running; }
    // waitForFinished() returns false for a process already known to have ended, so the state
    // decides that case. A process that never started counts as ended too, which is why the tests
    // check running() beforehand.
    bool endedWithin(int ms) { return m_process.waitForFinished(ms) || m_process.state() == QProcess::NotRunning; }

private:
    QProcess m_process;
};

struct Outcome
{
    int exitCode = -1;
    QByteArray output;
};

Outcome runTaskkill(const QStringList &arguments, const QString &program = taskkill(), bool asNobody = false)
{
    QProcess tool;
    // With both channels merged, an empty output shows that neither stdout nor stderr received
    // anything.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    if (asNobody)
        tool.start(QStringLiteral("setpriv"), kAsNobody + QStringList {program} + arguments);
    else
        tool.start(program, arguments);
    tool.waitForFinished(10000);
    return {tool.exitCode(), tool.readAll()};
}

} // namespace

class TestTaskkill : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    // Holds the program copies of the tests, which the random tag keeps apart. The folder is
    // removed with the test object, after the targets local to each test are gone.
    QTemporaryDir m_programs;

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox;
        QVERIFY(QFile::exists(taskkill()));
    }
    void cleanupTestCase() { delete m_sandbox; }

    void endsByName_data()
    {
        // The name is a pattern whose %1 is filled in when the row runs. The enum travels as an
        // int, so it needs no metatype registration.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("naming");
        QTest::addColumn<QString>("option");
        // Up to 15 characters the kernel's own name matches too; longer ones by the file.
        QTest::newRow("short program file")
            << QStringLiteral("tk%1.exe") << int(Naming::ProgramFile) << QStringLiteral("/im");
        // The first 15 characters end within the tag, and the bystander shares them. Comparing
        // only the shortened kernel name would therefore end both processes.
        QTest::newRow("long program file")
            << QStringLiteral("brevald-test-%1-long-name.dll") << int(Naming::ProgramFile) << QStringLiteral("/im");
        // The name reaches the tool as one argument, and at 3 + 5 + 6 = 14 characters it still
        // fits the kernel's limit. A search that splits at blanks would see only "tk".
        QTest::newRow("blank in name") << QStringLiteral("tk %1 x.exe") << int(Naming::ProgramFile)
                                       << QStringLiteral("/im");
        QTest::newRow("first argument") << QStringLiteral("tkarg-%1.exe") << int(Naming::FirstArgument)
                                        << QStringLiteral("/im");
        QTest::newRow("upper-case options")
            << QStringLiteral("tkup%1.exe") << int(Naming::ProgramFile) << QStringLiteral("/IM");
    }
    void endsByName()
    {
        QFETCH(QString, name);
        QFETCH(int, naming);
        QFETCH(QString, option);
        const QString unique = name.arg(tag());
        Target target(m_programs.path(), unique, Naming(naming));
        // The bystander's name begins with the target's whole name, as "tk1a2b3.exe.other" does
        // for "tk1a2b3.exe". A match by prefix or substring would end it as well.
        Target bystander(m_programs.path(), unique + QStringLiteral(".other"), Naming(naming));
        QVERIFY(target.running());
        QVERIFY(bystander.running());

        const Outcome outcome = runTaskkill(
            {option, unique, option == QLatin1String("/IM") ? QStringLiteral("/F") : QStringLiteral("/f")});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(outcome.output.isEmpty());
        // The target is a child of this process, so its end is seen here and not through the
        // tool's exit, which may come slightly earlier.
        QVERIFY(target.endedWithin(5000));
        QVERIFY(bystander.running());
    }

    void endsByNumber()
    {
        Target target(m_programs.path(), QStringLiteral("tkpid%1").arg(tag()), Naming::ProgramFile);
        QVERIFY(target.running());
        const Outcome outcome
            = runTaskkill({QStringLiteral("/pid"), QString::number(target.pid()), QStringLiteral("/f")});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(outcome.output.isEmpty());
        QVERIFY(target.endedWithin(5000));
    }

    // Root ends the matching processes of every user; anyone else ends only their own and
    // says nothing about the ones it may not touch.
    void endsByNameAcrossUsers_data()
    {
        QTest::addColumn<bool>("killerIsNobody");
        QTest::addColumn<bool>("rootsEnded");
        QTest::newRow("run by root") << false << true;
        QTest::newRow("run by another user") << true << false;
    }
    void endsByNameAcrossUsers()
    {
        QFETCH(bool, killerIsNobody);
        QFETCH(bool, rootsEnded);
        if (::geteuid() != 0)
            QSKIP("needs root to run processes as a second user");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv is not installed");

        // A folder the second user can reach, holding the program and a copy of taskkill.
        QTemporaryDir shared;
        QVERIFY(shared.isValid());
        // QTemporaryDir creates its folder for the owner alone. Others need the execute right to
        // enter it and get no write right.
        QVERIFY(QFile::setPermissions(shared.path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther));
        const QString killer = shared.path() + QStringLiteral("/taskkill");
        QVERIFY(QFile::copy(taskkill(), killer));
        QVERIFY(QFile::setPermissions(
            killer, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther));

        const QString name = QStringLiteral("tkusr%1.exe").arg(tag());
        // Both processes carry the same name, so a single call by name matches the two and only
        // their owners differ. This target comes first and makes the copy that the next one
        // starts.
        Target nobodys(shared.path(), name, Naming::ProgramFile, true);
        Target roots(shared.path(), name, Naming::ProgramFile);
        QVERIFY(nobodys.running());
        QVERIFY(roots.running());

        const Outcome outcome
            = runTaskkill({QStringLiteral("/im"), name, QStringLiteral("/f")}, killer, killerIsNobody);
        QCOMPARE(outcome.exitCode, 0);
        // The row run by "nobody" also expects silence and exit code 0, although root's matching
        // process was left alone.
        QCOMPARE(outcome.output, QByteArray());
        QVERIFY(nobodys.endedWithin(5000));
        if (rootsEnded) {
            QVERIFY(roots.endedWithin(5000));
        } else {
            // A signal sent by mistake needs a moment to show; checking at once could pass while
            // the process is still dying.
            QTest::qWait(100);
            QVERIFY(roots.running());
        }
    }

    // Every other form does nothing, silently.
    void otherFormsDoNothing_data()
    {
        QTest::addColumn<QStringList>("arguments"); // "%name" and "%pid" stand for the target
        QTest::newRow("no force") << QStringList({QStringLiteral("/im"), QStringLiteral("%name")});
        // The words are those of the accepted form and only their order differs, so the position
        // of each word counts.
        QTest::newRow("force first") << QStringList(
            {QStringLiteral("/f"), QStringLiteral("/im"), QStringLiteral("%name")});
        QTest::newRow("extra word") << QStringList(
            {QStringLiteral("/im"), QStringLiteral("%name"), QStringLiteral("/f"), QStringLiteral("/t")});
        QTest::newRow("other option") << QStringList(
            {QStringLiteral("/fi"), QStringLiteral("%name"), QStringLiteral("/f")});
        QTest::newRow("no arguments") << QStringList();
        // The name without its last letter, such as "tkno1a2b3.ex", must not match.
        QTest::newRow("name prefix") << QStringList(
            {QStringLiteral("/im"), QStringLiteral("%prefix"), QStringLiteral("/f")});
        // For pid 4321 this gives "4321x". A parser that stops at the first non-digit would read
        // the target's own number.
        QTest::newRow("pid not a number")
            << QStringList({QStringLiteral("/pid"), QStringLiteral("%pidx"), QStringLiteral("/f")});
        // Common number parsers accept "+4321" as 4321, so the sign has to be refused separately.
        QTest::newRow("pid signed") << QStringList(
            {QStringLiteral("/pid"), QStringLiteral("+%pid"), QStringLiteral("/f")});
        // The number does not fit 32 bits. Cut down to them it would become 1215752191, a valid
        // positive number for some other process.
        QTest::newRow("pid too large") << QStringList(
            {QStringLiteral("/pid"), QStringLiteral("99999999999"), QStringLiteral("/f")});
    }
    void otherFormsDoNothing()
    {
        QFETCH(QStringList, arguments);
        const QString name = QStringLiteral("tkno%1.exe").arg(tag());
        Target target(m_programs.path(), name, Naming::ProgramFile);
        QVERIFY(target.running());
        // The pid exists only once the target runs, so the placeholders are filled in here. QFETCH
        // made a local copy, and the row's own data stays as it was.
        for (QString &argument : arguments) {
            argument.replace(QLatin1String("%name"), name);
            argument.replace(QLatin1String("%prefix"), name.left(name.size() - 1));
            argument.replace(QLatin1String("%pidx"), QString::number(target.pid()) + QLatin1Char('x'));
            argument.replace(QLatin1String("%pid"), QString::number(target.pid()));
        }
        const Outcome outcome = runTaskkill(arguments);
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY(outcome.output.isEmpty());
        QTest::qWait(100);
        QVERIFY(target.running());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestTaskkill)
#include "tst_taskkill.moc"
