// The running-process check over its list file, the kill commands it issues, and the
// lister companion against real processes.
#include "guardfixture.h"
#include "sandbox.h"
#include "writefailure.h"

#include "protect/commandrunner.h"
#include "protect/processguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

// The checks on the list use functions in place of the verdict and the kill, so nothing is ended.
// The lister tests run the real companion in a sandbox against a program they start themselves.
class TestProcessGuard : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void checkListNotAFile();
    void checkWithoutList();
    void killCommand_data();
    void killCommand();
    void killListReachesToolAsWords();
    void quotedWordStaysOneArgument_data();
    void quotedWordStaysOneArgument();
    void companionCommand();
    void lister_data();
    void lister();
    void listerReplacesOldList();
    void listOnFullDiskKeepsOldList();
};

void TestProcessGuard::check_data()
{
    // malicious holds the paths the verdict function answers true for; judged and commands are
    // what must come out, in list order.
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("malicious");
    QTest::addColumn<QStringList>("judged");
    QTest::addColumn<QStringList>("commands");

    // A line is the path, "$#", the process number and a line end, so this one splits into
    // "C:/Apps/evil.exe" and 1234.
    QTest::newRow("malicious program ended by its number")
        << QByteArray("C:/Apps/evil.exe$#1234\n") << QStringList {QStringLiteral("C:/Apps/evil.exe")}
        << QStringList {QStringLiteral("C:/Apps/evil.exe")} << QStringList {QStringLiteral("taskkill /pid 1234 /f")};
    QTest::newRow("clean program left alone") << QByteArray("/usr/bin/ok$#55\n") << QStringList()
                                              << QStringList {QStringLiteral("/usr/bin/ok")} << QStringList();
    // Lines are not merged by path: each process needs its own kill, so the path is judged twice.
    QTest::newRow("same program twice, both ended")
        << QByteArray("/opt/x$#10\n/opt/x$#11\n") << QStringList {QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("/opt/x"), QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("taskkill /pid 10 /f"), QStringLiteral("taskkill /pid 11 /f")};
    // With no separator to cut at, the line end stays part of what is judged, which is why the
    // verdict sees "\n" and not an empty text.
    QTest::newRow("empty line judged, ends nothing")
        << QByteArray("\n/opt/x$#3\n") << QStringList {QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("\n"), QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("taskkill /pid 3 /f")};
    // Even a verdict that calls the path malicious finds no process number to end.
    QTest::newRow("line without separator ends nothing")
        << QByteArray("/opt/x\n") << QStringList {QStringLiteral("/opt/x\n")}
        << QStringList {QStringLiteral("/opt/x\n")} << QStringList();
    QTest::newRow("last line without line end")
        << QByteArray("/opt/a$#1\n/opt/x$#2") << QStringList {QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("/opt/a"), QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("taskkill /pid 2 /f")};
    // The CR falls to the number's side of the separator, so the path stays clean for the verdict
    // and the number is still read as 42.
    QTest::newRow("CR LF line ends") << QByteArray("/opt/x$#42\r\n/opt/y$#43\r\n")
                                     << QStringList {QStringLiteral("/opt/x"), QStringLiteral("/opt/y")}
                                     << QStringList {QStringLiteral("/opt/x"), QStringLiteral("/opt/y")}
                                     << QStringList {QStringLiteral("taskkill /pid 42 /f"),
                                                     QStringLiteral("taskkill /pid 43 /f")};
    // A second "$#" ends the number field, so 9 is used and 77 is not.
    QTest::newRow("fields after the number ignored")
        << QByteArray("/opt/x$#9$#77\n") << QStringList {QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("/opt/x")} << QStringList {QStringLiteral("taskkill /pid 9 /f")};
    // The literal is broken before "e/" because a hex escape takes in all hex digits that follow:
    // "\x9fe" would be read as one character. The bytes c3 bc and c3 9f are U+00FC and U+00DF, and
    // e5 a4 96 is U+5916.
    QTest::newRow("path outside ASCII decoded as UTF-8")
        << QByteArray("/tmp/Gr\xc3\xbc\xc3\x9f"
                      "e/\xe5\xa4\x96.bin$#5\n")
        << QStringList {QStringLiteral("/tmp/Gr\u00fc\u00dfe/\u5916.bin")}
        << QStringList {QStringLiteral("/tmp/Gr\u00fc\u00dfe/\u5916.bin")}
        << QStringList {QStringLiteral("taskkill /pid 5 /f")};
    // Both lines are judged malicious, but "abc" and an empty field give no command.
    QTest::newRow("number that is no number ends nothing")
        << QByteArray("/opt/x$#abc\n/opt/x$#\n") << QStringList {QStringLiteral("/opt/x")}
        << QStringList {QStringLiteral("/opt/x"), QStringLiteral("/opt/x")} << QStringList();
}

void TestProcessGuard::check()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, malicious);
    QFETCH(QStringList, judged);
    QFETCH(QStringList, commands);

    Sandbox sandbox;
    const QString listFile = sandbox.writeFile(QStringLiteral("app/file.txt"), list);
    QStringList seenPaths;
    QStringList issued;
    // The first function plays the scanner and records the paths it is asked about. The second
    // builds the command for a number and notes it without running it.
    const ProcessGuard::CheckResult result = ProcessGuard::check(
        listFile,
        [&](const QString &path) {
            seenPaths << path;
            return malicious.contains(path);
        },
        [&](const QString &pid) {
            const QString command = ProcessGuard::killCommand(pid);
            // An empty command is killCommand's way of refusing a field; it must not reach the
            // command runner.
            if (!command.isEmpty())
                issued << command;
        });

    QVERIFY(result.ok);
    QCOMPARE(seenPaths, judged);
    QCOMPARE(issued, commands);
    // The check uses up its list: the file is gone afterwards, so old process numbers cannot be
    // judged a second time.
    QVERIFY(!QFile::exists(listFile));
}

void TestProcessGuard::checkListNotAFile()
{
    // A list that cannot be read as a file is not judged; a later lister run replaces it.
    Sandbox sandbox;
    const QString folder = sandbox.root() + QStringLiteral("/app/file.txt");
    // Creates a folder under the list's name: the path exists but cannot be read as a file.
    QVERIFY(QDir().mkpath(folder));
    bool judged = false;
    // The assignment is also the return value, so the verdict would call any path malicious if it
    // were asked.
    const ProcessGuard::CheckResult result = ProcessGuard::check(
        folder, [&](const QString &) { return judged = true; }, [](const QString &) {});
    QVERIFY(!result.ok);
    QVERIFY(!judged);
}

void TestProcessGuard::checkWithoutList()
{
    Sandbox sandbox;
    bool called = false;
    // Both functions set the same flag, so one check at the end covers the two calls.
    const auto verdict = [&](const QString &) { return called = true; };
    const auto killer = [&](const QString &) { called = true; };
    QVERIFY(!ProcessGuard::check(sandbox.root() + QStringLiteral("/app/file.txt"), verdict, killer).ok);
    // An empty program folder must lead to the same refusal as a list that does not exist.
    QVERIFY(!ProcessGuard::check(ProcessGuard::listFilePath(QString()), verdict, killer).ok);
    QVERIFY(!called);
}

// Rows with an empty command are fields that must be refused. The rest show that the number is
// read and printed anew, not copied as text.
void TestProcessGuard::killCommand_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("command");

    QTest::newRow("with line end") << QStringLiteral("1234\n") << QStringLiteral("taskkill /pid 1234 /f");
    QTest::newRow("blanks around") << QStringLiteral(" \t77 \r\n") << QStringLiteral("taskkill /pid 77 /f");
    // Parsing drops the zeros, so "0042" becomes 42 in the command.
    QTest::newRow("leading zeros") << QStringLiteral("0042") << QStringLiteral("taskkill /pid 42 /f");
    // This is 2^31 - 1, the top of a signed 32-bit number; the row one above it must be refused.
    QTest::newRow("largest pid") << QStringLiteral("2147483647") << QStringLiteral("taskkill /pid 2147483647 /f");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("line end only") << QStringLiteral("\n") << QString();
    QTest::newRow("letters") << QStringLiteral("12a") << QString();
    QTest::newRow("blank inside") << QStringLiteral("1 2") << QString();
    QTest::newRow("negative, every process") << QStringLiteral("-1") << QString();
    QTest::newRow("zero, own process group") << QStringLiteral("0") << QString();
    QTest::newRow("past the largest pid") << QStringLiteral("2147483648") << QString();
    // Too long for 64 bits as well; a value that wrapped round could hit some other process.
    QTest::newRow("overflowing") << QStringLiteral("99999999999999999999999") << QString();
    // U+0663 and U+0664 are the Arabic-Indic digits 3 and 4. They count as digits in Unicode, but
    // only ASCII digits are accepted.
    QTest::newRow("digits of another script") << QStringLiteral("\u0663\u0664") << QString();
}

void TestProcessGuard::killCommand()
{
    QFETCH(QString, field);
    QFETCH(QString, command);
    QCOMPARE(ProcessGuard::killCommand(field), command);
}

// Takes the built commands apart again with the runner's own splitter, so quoting and splitting
// are tested as a pair.
void TestProcessGuard::killListReachesToolAsWords()
{
    // The order counts, as commands are compared by position. "New Folder.exe" is the one that
    // needs quoting: unquoted it would reach the tool as two arguments.
    const QStringList names {QStringLiteral("hkcmd.exe"),      QStringLiteral("igfxtray.exe"),
                             QStringLiteral("igfxpers.exe"),   QStringLiteral("wscript.exe"),
                             QStringLiteral("movies.exe"),     QStringLiteral("Photo.exe"),
                             QStringLiteral("New Folder.exe"), QStringLiteral("RegSvr.exe")};
    const QStringList commands = ProcessGuard::killListCommands();
    QCOMPARE(commands.size(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        const QStringList expected {QStringLiteral("taskkill"), QStringLiteral("/im"), names.at(i),
                                    QStringLiteral("/f")};
        QCOMPARE(CommandRunner::splitCommand(commands.at(i)), expected);
    }
    // A name without blanks stays unquoted in the command text.
    QCOMPARE(commands.first(), QStringLiteral("taskkill /im hkcmd.exe /f"));
}

// These words hold the characters that splitCommand treats specially, at the start, in the middle
// and at the end.
void TestProcessGuard::quotedWordStaysOneArgument_data()
{
    QTest::addColumn<QString>("word");
    QTest::newRow("plain") << QStringLiteral("/opt/brevald/process.exe");
    QTest::newRow("blank") << QStringLiteral("/home/Jo Doe/.local/share/brevald//process.exe");
    QTest::newRow("tab and line break") << QStringLiteral("a\tb\nc");
    QTest::newRow("quote inside") << QStringLiteral("say \"hi\" now");
    QTest::newRow("quote first") << QStringLiteral("\"lead");
    QTest::newRow("quote last") << QStringLiteral("trail\"");
    // Two quote characters must come back as those two characters and not as an empty argument.
    QTest::newRow("quotes only") << QStringLiteral("\"\"");
    QTest::newRow("quote and blank at the start") << QStringLiteral("\" x");
}

void TestProcessGuard::quotedWordStaysOneArgument()
{
    QFETCH(QString, word);
    const QString quoted = CommandRunner::quoted(word);
    // The neighbours show that the word neither swallows what follows it nor falls into pieces.
    const QStringList expected {QStringLiteral("prog"), word, QStringLiteral("next")};
    QCOMPARE(CommandRunner::splitCommand(QStringLiteral("prog ") + quoted + QStringLiteral(" next")), expected);
    // Forced quoting must give the same word back, also where it was not needed.
    const QString always = CommandRunner::quoted(word, CommandRunner::Quote::Always);
    QCOMPARE(CommandRunner::splitCommand(QStringLiteral("prog ") + always + QStringLiteral(" next")), expected);
    // Of the rows above only "plain" gets here: a word without blank, tab, line break or quote is
    // returned as it is.
    if (!word.contains(QLatin1Char(' ')) && !word.contains(QLatin1Char('"')) && !word.contains(QLatin1Char('\t'))
        && !word.contains(QLatin1Char('\n')))
        QCOMPARE(quoted, word);
}

void TestProcessGuard::companionCommand()
{
    const QString command = ProcessGuard::listerCommand(QStringLiteral("/srv/Brevald Antivirus/"));
    // The folder already ends in a slash and another is added before the name. A doubled slash
    // inside a path means the same place, so it is kept in the expected text.
    QCOMPARE(CommandRunner::splitCommand(command), QStringList {QStringLiteral("/srv/Brevald Antivirus//process.exe")});
    QCOMPARE(ProcessGuard::listerCommand(QStringLiteral("/opt/brevald/")), QStringLiteral("/opt/brevald//process.exe"));
    // With no folder there is no command; the bare addition would name a program in the root
    // folder.
    QCOMPARE(ProcessGuard::listerCommand(QString()), QString());
}

void TestProcessGuard::lister_data()
{
    QTest::addColumn<QString>("programName");
    QTest::addColumn<bool>("deleteProgram");
    QTest::addColumn<bool>("listed");

    QTest::newRow("program with blank and non-ASCII name") << QStringLiteral("my sl\u00e9eper") << false << true;
    // The process keeps running after its file is deleted, but its path no longer names a file to
    // judge, so no line may carry it.
    QTest::newRow("deleted program file") << QStringLiteral("gone") << true << false;
    // The reader would split the path at "$#" and end process 1.
    QTest::newRow("separator in the path") << QStringLiteral("a$#1") << false << false;
}

void TestProcessGuard::lister()
{
    QFETCH(QString, programName);
    QFETCH(bool, deleteProgram);
    QFETCH(bool, listed);

    Sandbox sandbox;
    QVERIFY(GuardFixture::installCompanion(QStringLiteral("process.exe"), sandbox.appDir()));
    const QString program = sandbox.home() + QStringLiteral("/Downloads/") + programName;
    QVERIFY(!GuardFixture::makeUniqueProgram(program).isEmpty());
    RunningProgram running;
    QVERIFY(running.start(program));
    // Deleting comes after the start, because the program could not be started otherwise.
    if (deleteProgram)
        QVERIFY(QFile::remove(program));

    QProcess lister;
    // The lister is a process of its own and learns about the sandbox through its environment.
    lister.setProcessEnvironment(sandbox.environment());
    lister.start(sandbox.appDir() + QStringLiteral("/process.exe"), QStringList());
    QVERIFY(lister.waitForFinished(30000));
    QCOMPARE(lister.exitCode(), 0);

    const QString listFile = sandbox.appDir() + QStringLiteral("/file.txt");
    const QByteArray content = GuardFixture::readAll(listFile);
    QVERIFY(content.endsWith('\n'));
    // The exact line expected for the test's program. In the separator row it would be "…/a$#1$#"
    // and the process number, and must not appear.
    const QByteArray ownLine
        = QFileInfo(program).absoluteFilePath().toUtf8() + "$#" + QByteArray::number(running.pid());
    const QList<QByteArray> lines = content.split('\n');
    QCOMPARE(lines.contains(ownLine), listed);
    // The lister names itself too: proof that it did list, whatever the row above says.
    const QByteArray listerPrefix
        = QFileInfo(sandbox.appDir() + QStringLiteral("/process.exe")).absoluteFilePath().toUtf8() + "$#";
    bool listerSeen = false;
    // An absolute path, one separator and a number without leading zero, up to the end of the
    // line.
    const QRegularExpression shape(QStringLiteral("^/[^\\n]*\\$#[1-9][0-9]*$"));
    for (const QByteArray &line : lines) {
        // The closing line end leaves an empty piece after the split.
        if (line.isEmpty())
            continue;
        QVERIFY2(shape.match(QString::fromUtf8(line)).hasMatch(), line.constData());
        // The pattern alone would let a "$#" inside the path pass, so the separators are counted
        // too.
        QVERIFY2(line.count("$#") == 1, line.constData());
        listerSeen = listerSeen || line.startsWith(listerPrefix);
    }
    QVERIFY(listerSeen);
}

void TestProcessGuard::listerReplacesOldList()
{
    Sandbox sandbox;
    QVERIFY(GuardFixture::installCompanion(QStringLiteral("process.exe"), sandbox.appDir()));
    const QString listFile = sandbox.appDir() + QStringLiteral("/file.txt");
    // writeScript puts a "#!/bin/sh" line in front, so the old list has two lines; neither may
    // survive the new run.
    QVERIFY(GuardFixture::writeScript(listFile, "/old/program$#999999\n"));
    QProcess lister;
    lister.setProcessEnvironment(sandbox.environment());
    lister.start(sandbox.appDir() + QStringLiteral("/process.exe"), QStringList());
    QVERIFY(lister.waitForFinished(30000));
    const QByteArray content = GuardFixture::readAll(listFile);
    QVERIFY(!content.isEmpty());
    QVERIFY(!content.contains("/old/program"));
    QVERIFY(!content.contains("#!/bin/sh"));
}

void TestProcessGuard::listOnFullDiskKeepsOldList()
{
    Sandbox sandbox;
    const QString listFile = sandbox.appDir() + QStringLiteral("/file.txt");
    QVERIFY(GuardFixture::writeScript(listFile, "/old/program$#999999\n"));
    // Read back from disk, since the file holds more than the text passed to writeScript.
    const QByteArray old = GuardFixture::readAll(listFile);
    // Small enough to sit whole in the write buffer, so only the last flush meets the full disk.
    QList<ProcessGuard::RunningProcess> processes;
    // As path, separator, number and line end, the 200 entries come to 9384 bytes, more than twice
    // the limit of 4096 set below.
    for (int pid = 1; pid <= 200; ++pid)
        processes.append({QStringLiteral("/usr/lib/some/long/folder/name/program-%1").arg(pid), pid, QString()});
    QString error;
    {
        // The inner block ends the limit object's life before the results are checked.
        FileSizeLimit limit(4096);
        QVERIFY(limit.isActive());
        QVERIFY(!ProcessGuard::writeList(listFile, processes, &error));
    }
    QVERIFY(!error.isEmpty());
    // The failed write must leave the old list byte for byte, neither cut short nor partly
    // overwritten.
    QCOMPARE(GuardFixture::readAll(listFile), old);
}

QTEST_GUILESS_MAIN(TestProcessGuard)
#include "tst_processguard.moc"
