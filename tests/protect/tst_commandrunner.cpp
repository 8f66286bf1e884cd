// The runner starts real children: what reaches them, the time limit, and the commands
// that cannot start.
#include "protect/commandrunner.h"
#include "protect/processguard.h"
#include "guardfixture.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <signal.h>

namespace {

using GuardFixture::writeScript;

// Splits the output at NUL bytes: "a\0b\0" gives "a", "b" and an empty rest, which is dropped, so
// an empty argument would not show either. Text without a NUL, such as a process number, comes
// back as one entry with its line break. A missing file gives "<not run>", which differs from the
// empty list of a program that ran without arguments.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<not run>")};
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\0')) {
        if (!line.isEmpty())
            lines << QString::fromUtf8(line);
    }
    return lines;
}

} // namespace

// Small shell scripts in m_companions act as the programs to run and write what they received, or
// how far they got, to the file m_out. A test hands a command to a runner that knows this folder
// and then reads the file. init() deletes it before every test and row, so output of an earlier
// run cannot pass for a new one.
class TestCommandRunner : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QTemporaryDir m_companions;
    QString m_out;

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox;
        QVERIFY(m_companions.isValid());
        m_out = m_companions.filePath(QStringLiteral("args.out"));
        // Children inherit this process's environment, so the scripts learn where to write without
        // an extra argument that would disturb the ones being tested.
        qputenv("RUNNER_TEST_OUT", QFile::encodeName(m_out));
        // Each argument, NUL-terminated, so blanks and line breaks inside one stay visible.
        QVERIFY(writeScript(m_companions.filePath(QStringLiteral("argdump")),
                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RUNNER_TEST_OUT\"\n"));
        // The same script under the name that the process-ending command calls, so that test sees
        // the arguments and ends no process.
        QVERIFY(writeScript(m_companions.filePath(QStringLiteral("taskkill")),
                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RUNNER_TEST_OUT\"\n"));
        // exec turns the shell into sleep under the same process number, so the number written
        // first is that of the process the runner has to end.
        QVERIFY(writeScript(m_companions.filePath(QStringLiteral("sleeper")),
                            "echo $$ > \"$RUNNER_TEST_OUT\"\nexec sleep 30\n"));
        // 20 MB is far more than a pipe holds, so the script stalls if its output goes to a pipe
        // that nobody empties. "read" then waits for a line or the end of input, and "done" is
        // written only after both.
        QVERIFY(writeScript(m_companions.filePath(QStringLiteral("chatty")),
                            "head -c 20000000 /dev/zero\nread line\necho done > \"$RUNNER_TEST_OUT\"\n"));
    }
    void cleanupTestCase() { delete m_sandbox; }
    void init() { QFile::remove(m_out); }

    void argumentsReachTheProgram_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("blanks") << QStringLiteral("a  b\tc")
                                << QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // The carriage return must separate as well, or the second argument would be "b" with a
        // stray character behind it.
        QTest::newRow("line breaks") << QStringLiteral("a\nb\r\nc")
                                     << QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        QTest::newRow("unquoted blank splits")
            << QStringLiteral("C:/Program Files/x")
            << QStringList({QStringLiteral("C:/Program"), QStringLiteral("Files/x")});
        QTest::newRow("quoted blank joins") << QStringLiteral("\"C:/Program Files/x\" y")
                                            << QStringList({QStringLiteral("C:/Program Files/x"), QStringLiteral("y")});
        QTest::newRow("line break inside quotes") << QStringLiteral("\"a\nb\"") << QStringList {QStringLiteral("a\nb")};
        // The first quote opens the word and the next three give one literal quote. Of the four at
        // the end, three give the other literal quote and the last closes the word.
        QTest::newRow("three quotes are one")
            << QStringLiteral("\"say \"\"\"hi\"\"\"\"") << QStringList {QStringLiteral("say \"hi\"")};
    }
    void argumentsReachTheProgram()
    {
        QFETCH(QString, arguments);
        QFETCH(QStringList, expected);
        // run() returns after the child has ended, so the output can be read right away.
        CommandRunner(m_companions.path()).run(QStringLiteral("argdump ") + arguments);
        QCOMPARE(readLines(m_out), expected);
    }

    // The folder scan's command: whatever the file is called, the tool gets it as one word
    // between its two options.
    void processEndingCommandKeepsTheNameWhole_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("plain") << QStringLiteral("setup.exe");
        QTest::newRow("blanks") << QStringLiteral("my  setup.exe");
        QTest::newRow("quote inside") << QStringLiteral("a\"b.exe");
        QTest::newRow("quotes around") << QStringLiteral("\"x.exe\"");
        // If the quote were passed on unescaped, it would close the word, and "/pid", "1" and "/f"
        // would arrive as arguments of their own.
        QTest::newRow("option smuggled in") << QStringLiteral("x.exe\" /pid 1 /f \"");
        QTest::newRow("line break") << QStringLiteral("two\nlines.exe");
        QTest::newRow("non-ASCII") << QStringLiteral("\u00fcber \u6587.exe");
    }
    void processEndingCommandKeepsTheNameWhole()
    {
        QFETCH(QString, fileName);
        // The command goes through the runner instead of being compared as text, so the quoting on
        // one side and the splitting on the other are tested against each other.
        CommandRunner(m_companions.path()).run(ProcessGuard::imageKillCommand(fileName));
        QCOMPARE(readLines(m_out), QStringList({QStringLiteral("/im"), fileName, QStringLiteral("/f")}));
    }

    void childPastTheLimitIsEnded()
    {
        QElapsedTimer clock;
        clock.start();
        CommandRunner(m_companions.path(), 700).run(QStringLiteral("sleeper"));
        const qint64 took = clock.elapsed();
        // The lower bound leaves 50 ms for coarse timers below the limit of 700, and the upper one
        // stays far from the 30 seconds the child would sleep.
        QVERIFY2(took >= 650 && took < 5000, qPrintable(QString::number(took)));
        const QStringList pid = readLines(m_out);
        QCOMPARE(pid.size(), 1);
        const pid_t child = pid_t(pid.first().trimmed().toInt());
        // Has to come first, because kill() takes 0 as the caller's own process group. Signal 0
        // sends nothing and only asks whether the process exists, and one that has ended but was
        // not reaped still does.
        QVERIFY(child > 0);
        QVERIFY(::kill(child, 0) != 0); // gone, and reaped
    }

    void outputNeverHoldsTheCall()
    {
        QElapsedTimer clock;
        clock.start();
        CommandRunner(m_companions.path(), 20000).run(QStringLiteral("chatty"));
        // Half the runner's limit, so the script must have come to its own end and was not cut
        // off.
        QVERIFY(clock.elapsed() < 10000);
        QCOMPARE(readLines(m_out), QStringList {QStringLiteral("done\n")});
    }

    void unstartableCommandsReturnAtOnce_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks only") << QStringLiteral("  \n ");
        QTest::newRow("unknown program") << QStringLiteral("no-such-program-brv arg");
        QTest::newRow("missing path") << QStringLiteral("/no/such/dir/prog.exe");
        QTest::newRow("not executable") << QStringLiteral("/etc/hostname");
    }
    void unstartableCommandsReturnAtOnce()
    {
        QFETCH(QString, command);
        QElapsedTimer clock;
        clock.start();
        CommandRunner(m_companions.path(), 20000).run(command);
        // Far below the limit of 20 seconds: a command that cannot start must not be waited for.
        QVERIFY(clock.elapsed() < 1000);
    }

    // The same commands without blocking: the caller's event loop turns while a child runs,
    // the lines run in order, each one bounded, and the end is told once.
    void sequenceRunsWithoutBlocking()
    {
        // A second file, because the steps append to one log and the sleeper writes to m_out.
        // init() does not clear it, so it is removed here.
        const QString log = m_out + QStringLiteral(".seq");
        QFile::remove(log);
        qputenv("RUNNER_TEST_SEQ", QFile::encodeName(log));
        QVERIFY(writeScript(
            m_companions.filePath(QStringLiteral("stepper")),
            "echo \"start $1\" >> \"$RUNNER_TEST_SEQ\"\nsleep 0.3\necho \"end $1\" >> \"$RUNNER_TEST_SEQ\"\n"));

        // The two lines that cannot start and the sleeper that runs into its limit stand between
        // the steppers, so the last step shows that none of them stops the sequence.
        CommandSequence sequence(CommandRunner(m_companions.path(), 700),
                                 {QStringLiteral("stepper one"), QStringLiteral("no-such-program-brv"), QString(),
                                  QStringLiteral("sleeper"), QStringLiteral("stepper \"two words\"")});
        int finished = 0;
        connect(&sequence, &CommandSequence::finished, this, [&finished] { ++finished; });
        int turns = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&turns] { ++turns; });
        // The timer can fire only while the event loop turns; a sequence that blocked would leave
        // the count near zero.
        tick.start(20);

        QElapsedTimer clock;
        clock.start();
        sequence.start();
        QVERIFY(sequence.isRunning());
        // The first step alone sleeps 300 ms, so start() has to return while it is still running.
        QVERIFY(clock.elapsed() < 200);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 10000);
        const qint64 took = clock.elapsed();
        QVERIFY(!sequence.isRunning());
        // One after the other, the steps need at least 300 + 700 + 300 = 1300 ms; side by side
        // they would be done after about 700.
        QVERIFY2(took >= 1300 && took < 5000, qPrintable(QString::number(took)));
        // 1300 ms have room for about 65 ticks of 20 ms, so more than 20 leaves slack for a busy
        // machine.
        QVERIFY2(turns > 20, qPrintable(QString::number(turns)));

        QFile lines(log);
        QVERIFY(lines.open(QIODevice::ReadOnly));
        // "end one" stands before "start two words", so the steps did not overlap, and the quoted
        // words arrived as one argument.
        QCOMPARE(lines.readAll(), QByteArray("start one\nend one\nstart two words\nend two words\n"));
        const pid_t child = pid_t(readLines(m_out).value(0).trimmed().toInt());
        QVERIFY(child > 0);
        QVERIFY(::kill(child, 0) != 0); // the sleeper was ended at the limit, and reaped
        // Gives a second finished signal time to arrive before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(finished, 1);
    }

    void sequenceWithNothingToRunFinishes()
    {
        CommandSequence sequence(CommandRunner(m_companions.path()), {QString(), QStringLiteral("/no/such/prog")});
        // Listens before start(), so the signal is counted whether it comes during that call or
        // later.
        QSignalSpy finished(&sequence, &CommandSequence::finished);
        sequence.start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QVERIFY(!sequence.isRunning());
    }

    void companionsComeBeforeTheSearchPath()
    {
        QTemporaryDir pathDir;
        QVERIFY(
            writeScript(pathDir.filePath(QStringLiteral("argdump")), "printf 'from PATH\\0' > \"$RUNNER_TEST_OUT\"\n"));
        const QByteArray savedPath = qgetenv("PATH");
        // The test's folder goes in front of the saved path, so its argdump is the first one a
        // search finds.
        qputenv("PATH", QFile::encodeName(pathDir.path()) + ':' + savedPath);
        CommandRunner(m_companions.path()).run(QStringLiteral("argdump companion"));
        QCOMPARE(readLines(m_out), QStringList {QStringLiteral("companion")});
        // The same command without a companion folder: now the search path decides, and the other
        // script runs.
        CommandRunner(QString()).run(QStringLiteral("argdump companion"));
        QCOMPARE(readLines(m_out), QStringList {QStringLiteral("from PATH")});
        qputenv("PATH", savedPath);
    }

    void companionSpelledInTheDataFolder_data()
    {
        QTest::addColumn<bool>("copyInDataFolder"); // the data folder holds a program of that name
        QTest::addColumn<bool>("spelledElsewhere"); // the command names another folder
        QTest::addColumn<QString>("expected"); // which program ran
        QTest::newRow("data-only folder: the installed companion") << false << false << QStringLiteral("installed");
        QTest::newRow("one in the data folder comes first") << true << false << QStringLiteral("data folder");
        // The fallback to the installed program applies only to the runner's own data folder. Here
        // the named folder is empty, so nothing may run.
        QTest::newRow("another folder is not redirected") << false << true << QStringLiteral("<not run>");
    }
    // Rules spell a companion as the application folder plus its name. An installed copy keeps
    // its data in the user's folder and its programs where they were installed: the command
    // must still reach the program.
    void companionSpelledInTheDataFolder()
    {
        QFETCH(bool, copyInDataFolder);
        QFETCH(bool, spelledElsewhere);
        QFETCH(QString, expected);
        // The program is placed in the real application folder, so the process number keeps runs
        // at the same time from overwriting each other's.
        const QString name = QStringLiteral("runner-companion-%1").arg(QCoreApplication::applicationPid());
        const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath(name);
        QVERIFY(writeScript(installed, "printf 'installed\\0' > \"$RUNNER_TEST_OUT\"\n"));
        QTemporaryDir data;
        if (copyInDataFolder)
            QVERIFY(writeScript(data.filePath(name), "printf 'data folder\\0' > \"$RUNNER_TEST_OUT\"\n"));
        QTemporaryDir elsewhere;
        // The command's folder ends in a slash just like the one given to the runner, so both
        // spell the data folder alike.
        const QString folder = (spelledElsewhere ? elsewhere.path() : data.path()) + QLatin1Char('/');
        CommandRunner(data.path() + QLatin1Char('/')).run(CommandLine::companion(folder, name));
        // Comes before the comparison, because a failing QCOMPARE returns at once and would leave
        // the script in the application folder.
        QFile::remove(installed);
        QCOMPARE(readLines(m_out), QStringList {expected});
    }
};

QTEST_GUILESS_MAIN(TestCommandRunner)
#include "tst_commandrunner.moc"
