// The console scanner as a user runs it: the shipped database, real files, exit codes.
#include "archivefixture.h"
#include "fixturedb.h"
#include "sandbox.h"
#include "testfiles.h"

#include "settings/appconfig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

using TestFiles::antiMalwareTestFile;

using TestFiles::place;

// Holds what one scan left behind. The exit code stays -1 if the program did not finish; the two
// streams are kept apart as bytes and also joined as text, standard output first.
struct Run
{
    int exitCode = -1;
    QStringList found; // the "FOUND" lines, in order
    QString output;
    QByteArray standardOutput;
    QByteArray standardError;
};

} // namespace

// Runs the scanner from the build folder while its settings, exclusion lists and version file are
// read from the sandbox's application folder. One sandbox serves all tests, so files stay from one
// test to the next: each test works in its own folder below "scan", and one that changes the
// shared settings for a scan has to undo that. scan() does the running and picks out the finds;
// the tests compare these, the exit code and the totals.
class TestBrevaldScan : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;

    // Runs the scanner once and waits for up to a minute. On a timeout or a failed start the
    // result keeps -1 and empty output.
    Run scan(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_sandbox->environment());
        process.start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"), arguments);
        Run run;
        if (!process.waitForFinished(60000))
            return run;
        run.exitCode = process.exitCode();
        run.standardOutput = process.readAllStandardOutput();
        run.standardError = process.readAllStandardError();
        run.output = QString::fromUtf8(run.standardOutput + run.standardError);
        for (const QString &line : run.output.split(QLatin1Char('\n'))) {
            // The text at the end of the line decides, so totals, notes about archives and error
            // messages stay out of the list.
            if (line.endsWith(QLatin1String(" FOUND")))
                run.found << line;
        }
        return run;
    }
    // Only forms the path; the folder comes into being when a file is placed in it.
    QString folder(const QString &name) const { return m_sandbox->root() + QStringLiteral("/scan/") + name; }

private slots:
    void initTestCase()
    {
        // The application folder of the window program, with the shipped database.
        m_sandbox = new Sandbox(QStringLiteral("brevald"));
        // Checked once up front, since the tests that name no database of their own depend on it.
        QVERIFY(QFile::exists(m_sandbox->appDir() + QStringLiteral("/config/signature.db")));
    }
    void cleanupTestCase() { delete m_sandbox; }

    // The test file must be recognised bare, with a line feed and with a carriage return and line
    // feed after it, in any folder depth and with an extension in either case.
    void findsTheTestFileInItsThreeForms()
    {
        const QString root = folder(QStringLiteral("eicar"));
        place(root + QStringLiteral("/plain.com.exe"), antiMalwareTestFile());
        place(root + QStringLiteral("/sub/lf.bin"), antiMalwareTestFile() + '\n');
        place(root + QStringLiteral("/sub/crlf.DOC"), antiMalwareTestFile() + "\r\n");
        place(root + QStringLiteral("/other.txt"), antiMalwareTestFile()); // not a scanned kind
        place(root + QStringLiteral("/clean.dll"), "clean");
        // The same .txt extension that is passed over in the folder is scanned here, because the
        // file is named directly.
        const QString single = place(m_sandbox->root() + QStringLiteral("/named.txt"), antiMalwareTestFile());

        const Run run = scan({root, single});
        QCOMPARE(run.exitCode, 1);
        QStringList found = run.found;
        // Taken off before sorting, which would lose its place at the end.
        const QString last = found.takeLast(); // a file named on the command line comes last
        found.sort();
        QCOMPARE(found,
                 QStringList({root + QStringLiteral("/plain.com.exe: EICAR-Test-File FOUND"),
                              root + QStringLiteral("/sub/crlf.DOC: EICAR-Test-File FOUND"),
                              root + QStringLiteral("/sub/lf.bin: EICAR-Test-File FOUND")}));
        QCOMPARE(last, single + QStringLiteral(": EICAR-Test-File FOUND"));
        QVERIFY2(run.output.contains(QLatin1String("Signatures loaded: 3")), qPrintable(run.output));
        // Counts the three forms, clean.dll and named.txt; other.txt is not included. Of these
        // five, clean.dll alone is no threat, which gives the four below.
        QVERIFY(run.output.contains(QLatin1String("Files scanned: 5")));
        QVERIFY(run.output.contains(QLatin1String("Threats found: 4")));
    }

    void cleanFolderExitsZero()
    {
        const QString root = folder(QStringLiteral("clean"));
        place(root + QStringLiteral("/a.exe"), "nothing to see");
        place(root + QStringLiteral("/b/c.js"), "alert(1)");
        const Run run = scan({root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.found.isEmpty());
        QVERIFY(run.output.contains(QLatin1String("Files scanned: 2")));
        QVERIFY(run.output.contains(QLatin1String("Threats found: 0")));
    }

    // Workers finish in any order; the report must not.
    void orderIsTheSameOnAnyNumberOfThreads()
    {
        // Spreads 400 files over the nine folders d0 to d8. Every seventh, beginning with 0, is
        // the test file, which makes 58 finds (0, 7, ... 399). The others run from 38 bytes for i
        // = 1 to 14727 for i = 398, so the workers need different times for them.
        const QString root = folder(QStringLiteral("many"));
        for (int i = 0; i < 400; ++i) {
            const QString name = root + QStringLiteral("/d%1/f%2.bin").arg(i % 9).arg(i);
            place(name, i % 7 == 0 ? antiMalwareTestFile() : QByteArray(1 + (i * 37) % 70000, char(i)));
        }
        const Run one = scan({QStringLiteral("--threads"), QStringLiteral("1"), root});
        const Run eight = scan({QStringLiteral("--threads"), QStringLiteral("8"), root});
        QCOMPARE(one.exitCode, 1);
        QCOMPARE(one.found.size(), 58);
        // Compared unsorted on purpose, as the order itself is what is tested.
        QCOMPARE(eight.found, one.found);
    }

    // Shows how far an exclusion reaches: a listed file is skipped only if the case of its name
    // matches, and a listed folder covers the files directly in it but not those in its
    // subfolders.
    void exclusionListsApply()
    {
        const QString root = folder(QStringLiteral("excluded"));
        const QString skippedFile = place(root + QStringLiteral("/skip.exe"), antiMalwareTestFile());
        place(root + QStringLiteral("/quiet/a.exe"), antiMalwareTestFile());
        const QString deeper = place(root + QStringLiteral("/quiet/deeper/b.exe"), antiMalwareTestFile());
        const QString caseDiffers = place(root + QStringLiteral("/Case.exe"), antiMalwareTestFile());
        // Each entry ends with "$@" and a newline. The second entry names case.exe while the file
        // is Case.exe, so it must have no effect.
        place(m_sandbox->appDir() + QStringLiteral("/config/excludeFile.txt"),
              (skippedFile + QStringLiteral("$@\n") + root + QStringLiteral("/case.exe$@\n")).toUtf8());
        place(m_sandbox->appDir() + QStringLiteral("/config/excludeFolder.txt"),
              (root + QStringLiteral("/quiet$@\n")).toUtf8());
        const Run run = scan({QStringLiteral("--no-summary"), root});
        // The lists go before the first comparison: a failed one leaves the function at once, and
        // lists left behind would apply to the later tests in the shared sandbox.
        QFile::remove(m_sandbox->appDir() + QStringLiteral("/config/excludeFile.txt"));
        QFile::remove(m_sandbox->appDir() + QStringLiteral("/config/excludeFolder.txt"));
        QCOMPARE(run.exitCode, 1);
        QStringList found = run.found;
        found.sort();
        QCOMPARE(found,
                 QStringList({caseDiffers + QStringLiteral(": EICAR-Test-File FOUND"),
                              deeper + QStringLiteral(": EICAR-Test-File FOUND")}));
        QVERIFY(!run.output.contains(QLatin1String("SCAN SUMMARY")));
    }

    // In the rows %root stands for the scanned folder and %db for the folder of the prepared
    // databases; errorsExitTwo() puts the real paths in.
    void errorsExitTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::newRow("missing path") << QStringList {QStringLiteral("%root/nowhere")}
                                      << QStringLiteral("%root/nowhere: No such file or directory. ERROR\n");
        QTest::newRow("no path") << QStringList() << QStringLiteral("usage:");
        QTest::newRow("unknown option") << QStringList({QStringLiteral("--fast"), QStringLiteral("%root")})
                                        << QStringLiteral("--fast");
        QTest::newRow("bad thread count")
            << QStringList({QStringLiteral("--threads"), QStringLiteral("0"), QStringLiteral("%root")})
            << QStringLiteral("--threads");
        QTest::newRow("missing database")
            << QStringList({QStringLiteral("--database"), QStringLiteral("%root/none.db"), QStringLiteral("%root")})
            << QStringLiteral("cannot open the signature database %root/none.db");
        // An empty file opens as a new database with no table: no signature.
        QTest::newRow("empty database file")
            << QStringList({QStringLiteral("--database"), QStringLiteral("%db/empty.db"), QStringLiteral("%root")})
            << QStringLiteral("holds no signature");
        QTest::newRow("database without rows")
            << QStringList({QStringLiteral("--database"), QStringLiteral("%db/rowless.db"), QStringLiteral("%root")})
            << QStringLiteral("holds no signature");
        // Content that is no database must be told apart from a database that opens but is empty.
        QTest::newRow("damaged database")
            << QStringList({QStringLiteral("--database"), QStringLiteral("%db/damaged.db"), QStringLiteral("%root")})
            << QStringLiteral("cannot open the signature database");
    }
    void errorsExitTwo()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        const QString root = folder(QStringLiteral("clean"));
        const QString dbs = folder(QStringLiteral("databases"));
        // The folder holds a find, so a scan that went on in spite of the error would show by its
        // exit code 1.
        place(root + QStringLiteral("/a.exe"), antiMalwareTestFile());
        place(dbs + QStringLiteral("/empty.db"), QByteArray());
        place(dbs + QStringLiteral("/damaged.db"), QByteArray(8192, '\x5a'));
        // Made with the password of the default settings, so that it opens and only its lack of
        // rows is left to complain about.
        QVERIFY(FixtureDb::create(dbs + QStringLiteral("/rowless.db"), AppConfig::defaults().databasePassword, {}));
        // QFETCH made local copies, so changing them here leaves the data rows as they are.
        for (QString &argument : arguments)
            argument.replace(QLatin1String("%root"), root).replace(QLatin1String("%db"), dbs);
        // Some messages must name the very path that was given, so the expected text gets the same
        // replacement.
        said.replace(QLatin1String("%root"), root);
        const Run run = scan(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.output.contains(said), qPrintable(run.output));
        // With no signatures the scanner has to stop, not go on and call everything clean.
        QVERIFY(!run.output.contains(QLatin1String("Signatures loaded: 0")));
    }

    void helpAndVersion()
    {
        const Run help = scan({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.standardError.isEmpty());
        const QList<QByteArray> lines = help.standardOutput.split('\n');
        // Each option must begin exactly one line of the help, either directly or after "-h, ".
        // The last entry is the bare "--" with two spaces behind it, without which it would match
        // every long option.
        for (const char *option : {"--threads N", "--database FILE", "--no-summary", "--version", "--help", "--  "}) {
            int count = 0;
            for (const QByteArray &line : lines)
                count += line.trimmed().startsWith(option) || line.trimmed().startsWith(QByteArray("-h, ") + option)
                    ? 1
                    : 0;
            // A count of 0 means that the option is not described, 2 or more that it is described
            // twice.
            QVERIFY2(count == 1, option);
        }

        // An invented number, so finding it in the output shows that it was read from this file.
        place(m_sandbox->appDir() + QStringLiteral("/version.ini"), "[T1]\nVersion=4711\n");
        const Run version = scan({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QVERIFY2(version.standardOutput.startsWith("brevald-scan 1."), version.standardOutput.constData());
        QVERIFY2(version.standardOutput.contains("Signature database version: 4711\n"),
                 version.standardOutput.constData());
    }

    // Every find is one line, whatever bytes its name holds.
    void namesArePrintedOnOneLine()
    {
        const QString root = folder(QStringLiteral("names"));
        QVERIFY(QDir().mkpath(root));
        const QByteArray native = QFile::encodeName(root);
        // Pairs of the bytes on disk and the bytes printed. Control characters and bytes that are
        // not valid UTF-8 become \x and two hex digits, and a backslash is doubled so that it
        // cannot be taken for such an escape. The accented letter stays as it is, while \xc2\x85,
        // valid UTF-8 for a control character, is escaped.
        const QList<QPair<QByteArray, QByteArray>> names = {
            {"line\nbreak.exe", "line\\x0abreak.exe"},       {"\xff\xfe.exe", "\\xff\\xfe.exe"},
            {"back\\slash.exe", "back\\\\slash.exe"},        {"caf\xc3\xa9.exe", "caf\xc3\xa9.exe"},
            {"tab\t\xc2\x85.exe", "tab\\x09\\xc2\\x85.exe"},
        };
        QList<QByteArray> expected;
        for (const auto &name : names) {
            // The system call takes the name as raw bytes; a QString could not carry \xff\xfe
            // unchanged to the file system.
            const int fd
                = ::open(QByteArray(native + '/' + name.first).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            const QByteArray content = antiMalwareTestFile();
            QVERIFY(::write(fd, content.constData(), size_t(content.size())) == content.size());
            ::close(fd);
            expected << QByteArray(native + '/' + name.second + ": EICAR-Test-File FOUND");
        }
        const Run run = scan({QStringLiteral("--no-summary"), root});
        // An outside rm copes with these names for the same reason, and it runs before the
        // comparisons so that a failure leaves nothing behind.
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), root});
        QCOMPARE(run.exitCode, 1);
        // Works on the raw bytes, because decoding would turn invalid ones into replacement
        // characters. All lines are compared, so a name broken over two lines fails as well.
        QList<QByteArray> lines = run.standardOutput.split('\n');
        lines.removeAll(QByteArray());
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(lines, expected);
    }

    // What a new user downloads: the test file zipped, inside a document, and nested; the
    // notes of an archive read only in part are no error; any number of threads tells the
    // same.
    void archiveMembersAreJudged()
    {
        using namespace ArchiveFixture;
        const QString root = folder(QStringLiteral("archives"));
        const QString scratch = m_sandbox->root();
        const QByteArray eicar = antiMalwareTestFile();
        const QByteArray zip = bytes({"zip"}, {file("eicar.com", eicar)}, scratch);
        place(root + QStringLiteral("/Downloads/report.zip"), zip);
        place(root + QStringLiteral("/Downloads/report.docx"),
              bytes({"zip"}, {file("[Content_Types].xml", "<Types/>"), file("word/embeddings/a.exe", eicar)}, scratch));
        // Three layers deep: a zip in a 7z in a compressed tar. The report has to name each layer,
        // joined by "//".
        place(root + QStringLiteral("/nested.tar.gz"),
              bytes({"pax", "gzip"}, {file("inner.7z", bytes({"7zip"}, {file("in.zip", zip)}, scratch))}, scratch));
        place(root + QStringLiteral("/plain.rar"), rarStored({file("x.exe", eicar)}));
        // The member cannot be read without the password, so it is to be noted as encrypted and
        // not reported as a find.
        place(root + QStringLiteral("/secret.zip"),
              bytes({"zip", nullptr, "zip:encryption=zipcrypt", "pw"}, {file("eicar.com", eicar)}, scratch));
        // Fills the member with a fixed pseudo-random sequence, taking the top byte of each state;
        // the first state is 1103527590 and gives 65. Such data hardly compresses, so half of the
        // archive is still large and the cut falls inside the member "big".
        QByteArray noise(300000, '\0');
        quint32 state = 1;
        for (char &c : noise)
            c = char((state = state * 1103515245u + 12345u) >> 24);
        const QByteArray tgz = bytes({"pax", "gzip"}, {file("big", noise)}, scratch);
        place(root + QStringLiteral("/cut.tgz"), tgz.left(tgz.size() / 2));
        place(root + QStringLiteral("/archive.txt"), zip); // not a scanned kind: passed over
        // Named like a document but holding a zip: its content has to be opened as an archive all
        // the same.
        const QString named = place(m_sandbox->root() + QStringLiteral("/named.pdf"), zip);

        // Both runs pass --no-cache, so that neither leans on results kept from an earlier scan.
        const Run one
            = scan({QStringLiteral("--no-cache"), QStringLiteral("--threads"), QStringLiteral("1"), root, named});
        QCOMPARE(one.exitCode, 1);
        QStringList notes;
        // Gathers the remarks about members that could not be read in full, which must appear
        // beside the finds without being counted among them.
        for (const QString &line : one.output.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1String(": encrypted")) || line.endsWith(QLatin1String(": damaged")))
                notes << line;
        }
        QStringList found = one.found;
        // The file named on the command line is again reported after the folder.
        QCOMPARE(found.takeLast(), named + QStringLiteral("//eicar.com: EICAR-Test-File FOUND"));
        found.sort();
        QCOMPARE(
            found,
            QStringList({root + QStringLiteral("/Downloads/report.docx//word/embeddings/a.exe: EICAR-Test-File FOUND"),
                         root + QStringLiteral("/Downloads/report.zip//eicar.com: EICAR-Test-File FOUND"),
                         root + QStringLiteral("/nested.tar.gz//inner.7z//in.zip//eicar.com: EICAR-Test-File FOUND"),
                         root + QStringLiteral("/plain.rar//x.exe: EICAR-Test-File FOUND")}));
        notes.sort();
        QCOMPARE(notes,
                 QStringList({root + QStringLiteral("/cut.tgz//big: damaged"),
                              root + QStringLiteral("/secret.zip//eicar.com: encrypted")}));
        // Counts files on disk, not members: six in the folder without archive.txt, and named.pdf.
        // Five of them hold the test file; the encrypted and the cut one are neither threats nor
        // errors.
        QVERIFY2(one.output.contains(QLatin1String("Files scanned: 7")), qPrintable(one.output));
        QVERIFY(one.output.contains(QLatin1String("Threats found: 5")));
        QVERIFY(one.output.contains(QLatin1String("Errors: 0")));

        const Run many
            = scan({QStringLiteral("--no-cache"), QStringLiteral("--threads"), QStringLiteral("8"), root, named});
        // Compares the finds and notes in their printed order, up to the first row of dashes; the
        // totals after it are left out.
        QCOMPARE(many.standardOutput.left(many.standardOutput.indexOf("-----")),
                 one.standardOutput.left(one.standardOutput.indexOf("-----")));

        // Notes alone end the scan as clean.
        const Run onlyNotes = scan({QStringLiteral("--no-summary"), root + QStringLiteral("/secret.zip")});
        // An encrypted member that holds the test file still gives 0, as nothing was found in what
        // could be read.
        QCOMPARE(onlyNotes.exitCode, 0);
        QCOMPARE(QString::fromUtf8(onlyNotes.standardOutput),
                 root + QStringLiteral("/secret.zip//eicar.com: encrypted\n"));
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), root});
    }
};

// Runs the test functions in the order of their declaration, on one object and with no display
// needed.
QTEST_GUILESS_MAIN(TestBrevaldScan)
#include "tst_brevaldscan.moc"
