// The console scanner as a user runs it: the shipped database, real files, exit codes.
#include "sandbox.h"
#include "testfiles.h"

#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

using TestFiles::antiMalwareTestFile;

// Hands the path back, so a test can create a file and keep its name for the expected output in
// one expression.
QString write(const QString &path, const QByteArray &content)
{
    TestFiles::writeFile(path, content);
    return path;
}

// What one run of the scanner left behind. exitCode stays -1 when the process did not finish, a
// value no test here expects, so a hang cannot pass for a result.
struct Run
{
    int exitCode = -1;
    QStringList found;   // the "FOUND" lines, in order
    QString output;
};

} // namespace

class TestBrevaldScan : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;

    // Runs the built scanner in the sandbox's environment and waits up to a minute. Standard error
    // is appended after all of standard output, so the order of lines holds within each stream but
    // not between the two.
    Run scan(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_sandbox->environment());
        process.start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"), arguments);
        Run run;
        // A scanner that cannot start ends here as well, with exitCode -1 and no output.
        if (!process.waitForFinished(60000))
            return run;
        run.exitCode = process.exitCode();
        run.output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        for (const QString &line : run.output.split(QLatin1Char('\n'))) {
            // The match is case-sensitive and needs the space before the word, so the summary's
            // "Threats found: 4" is not taken for a hit.
            if (line.endsWith(QLatin1String(" FOUND")))
                run.found << line;
        }
        return run;
    }
    // Tests share one sandbox, so they keep apart by folder name. Two of them use "clean", and
    // neither puts a threat there.
    QString folder(const QString &name) const { return m_sandbox->root() + QStringLiteral("/scan/") + name; }

private slots:
    void initTestCase()
    {
        // The application folder of the window program, with the shipped database.
        m_sandbox = new Sandbox(QStringLiteral("brevald"));
        QVERIFY(QFile::exists(m_sandbox->appDir() + QStringLiteral("/config/signature.db")));
    }
    void cleanupTestCase() { delete m_sandbox; }

    void findsTheTestFileInItsThreeForms()
    {
        const QString root = folder(QStringLiteral("eicar"));
        write(root + QStringLiteral("/plain.com.exe"), antiMalwareTestFile());
        write(root + QStringLiteral("/sub/lf.bin"), antiMalwareTestFile() + '\n');
        write(root + QStringLiteral("/sub/crlf.DOC"), antiMalwareTestFile() + "\r\n");
        write(root + QStringLiteral("/other.txt"), antiMalwareTestFile());  // not a scanned kind
        write(root + QStringLiteral("/clean.dll"), "clean");
        // The same .txt ending that is passed over inside the folder is judged here, because the
        // file is named as an argument.
        const QString single = write(m_sandbox->root() + QStringLiteral("/named.txt"), antiMalwareTestFile());

        const Run run = scan({root, single});
        QCOMPARE(run.exitCode, 1);
        QStringList found = run.found;
        // Taken off before the sort, which would lose its place at the end.
        const QString last = found.takeLast();  // a file named on the command line comes last
        found.sort();
        QCOMPARE(found, QStringList({root + QStringLiteral("/plain.com.exe: EICAR-Test-File FOUND"),
                                     root + QStringLiteral("/sub/crlf.DOC: EICAR-Test-File FOUND"),
                                     root + QStringLiteral("/sub/lf.bin: EICAR-Test-File FOUND")}));
        QCOMPARE(last, single + QStringLiteral(": EICAR-Test-File FOUND"));
        QVERIFY2(run.output.contains(QLatin1String("Signatures loaded: 3")), qPrintable(run.output));
        // Five files are the three forms, clean.dll and named.txt; other.txt is not counted. Four
        // threats are the same set without clean.dll.
        QVERIFY(run.output.contains(QLatin1String("Files scanned: 5")));
        QVERIFY(run.output.contains(QLatin1String("Threats found: 4")));
    }

    void cleanFolderExitsZero()
    {
        const QString root = folder(QStringLiteral("clean"));
        write(root + QStringLiteral("/a.exe"), "nothing to see");
        write(root + QStringLiteral("/b/c.js"), "alert(1)");
        const Run run = scan({root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.found.isEmpty());
        QVERIFY(run.output.contains(QLatin1String("Files scanned: 2")));
        QVERIFY(run.output.contains(QLatin1String("Threats found: 0")));
    }

    // Workers finish in any order; the report must not.
    void orderIsTheSameOnAnyNumberOfThreads()
    {
        const QString root = folder(QStringLiteral("many"));
        // Spreads 400 files over nine folders, d0 to d8. Every seventh one, from 0 to 399, is a
        // threat, and the others grow with i (38 bytes at i = 1, 14,727 at i = 398), so the work
        // per file is uneven.
        for (int i = 0; i < 400; ++i) {
            const QString name = root + QStringLiteral("/d%1/f%2.bin").arg(i % 9).arg(i);
            write(name, i % 7 == 0 ? antiMalwareTestFile() : QByteArray(1 + (i * 37) % 70000, char(i)));
        }
        const Run one = scan({QStringLiteral("--threads"), QStringLiteral("1"), root});
        const Run eight = scan({QStringLiteral("--threads"), QStringLiteral("8"), root});
        QCOMPARE(one.exitCode, 1);
        // The multiples of 7 from 0 to 399 are 7 * 0 to 7 * 57, which makes 58.
        QCOMPARE(one.found.size(), 58);
        // Compared unsorted on purpose: sorting would hide the very difference this test looks
        // for.
        QCOMPARE(eight.found, one.found);
    }

    void exclusionListsApply()
    {
        const QString root = folder(QStringLiteral("excluded"));
        const QString skippedFile = write(root + QStringLiteral("/skip.exe"), antiMalwareTestFile());
        write(root + QStringLiteral("/quiet/a.exe"), antiMalwareTestFile());
        const QString deeper = write(root + QStringLiteral("/quiet/deeper/b.exe"), antiMalwareTestFile());
        const QString caseDiffers = write(root + QStringLiteral("/Case.exe"), antiMalwareTestFile());
        // Each entry ends in "$@" and a line break. The second entry spells Case.exe in lower case
        // and must not exclude it, as paths are compared with case.
        write(m_sandbox->appDir() + QStringLiteral("/config/excludeFile.txt"),
              (skippedFile + QStringLiteral("$@\n") + root + QStringLiteral("/case.exe$@\n")).toUtf8());
        // An excluded folder covers the files directly in it: quiet/a.exe is skipped, while
        // quiet/deeper/b.exe is still reported.
        write(m_sandbox->appDir() + QStringLiteral("/config/excludeFolder.txt"), (root + QStringLiteral("/quiet$@\n")).toUtf8());
        const Run run = scan({QStringLiteral("--no-summary"), root});
        // Both lists go before the first check. A failed QCOMPARE returns at once, and lists left
        // behind would apply to later scans in the same sandbox.
        QFile::remove(m_sandbox->appDir() + QStringLiteral("/config/excludeFile.txt"));
        QFile::remove(m_sandbox->appDir() + QStringLiteral("/config/excludeFolder.txt"));
        QCOMPARE(run.exitCode, 1);
        QStringList found = run.found;
        found.sort();
        QCOMPARE(found, QStringList({caseDiffers + QStringLiteral(": EICAR-Test-File FOUND"),
                                     deeper + QStringLiteral(": EICAR-Test-File FOUND")}));
        QVERIFY(!run.output.contains(QLatin1String("SCAN SUMMARY")));
    }

    void errorsExitTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // "%root" stands for the test folder and is filled in by errorsExitTwo() before the scan.
        QTest::newRow("missing path") << QStringList{QStringLiteral("%root/nowhere")};
        QTest::newRow("no path") << QStringList();
        QTest::newRow("unknown option") << QStringList({QStringLiteral("--fast"), QStringLiteral("%root")});
        QTest::newRow("bad thread count") << QStringList({QStringLiteral("--threads"), QStringLiteral("0"), QStringLiteral("%root")});
        QTest::newRow("unreadable database") << QStringList({QStringLiteral("--database"), QStringLiteral("%root/none.db"), QStringLiteral("%root")});
    }
    void errorsExitTwo()
    {
        QFETCH(QStringList, arguments);
        const QString root = folder(QStringLiteral("clean"));
        // With a readable, clean file in place, a scan of the folder alone would exit 0, so the 2
        // has to come from the arguments.
        write(root + QStringLiteral("/a.exe"), "nothing to see");
        // QFETCH made a local copy, so replacing the text here leaves the data row as it was.
        for (QString &argument : arguments)
            argument.replace(QLatin1String("%root"), root);
        QCOMPARE(scan(arguments).exitCode, 2);
    }
};

QTEST_GUILESS_MAIN(TestBrevaldScan)
#include "tst_brevaldscan.moc"
