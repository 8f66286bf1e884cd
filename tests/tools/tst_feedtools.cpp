// Feeds made by ClamAV's own sigtool (and by md5deep) turned into a signature database by
// make-signature-db, then a scan with brevald-scan: it finds exactly the files md5deep
// matches against the same digests.
#include "feedfixture.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <memory>

// Builds real feeds with sigtool and md5deep, turns them into databases with make-signature-db,
// and checks both what the tool refuses and what brevald-scan finds with the result.
// initTestCase() fills one sandbox with samples and feeds that the tests share, so a test that
// needs a damaged feed must write it under a new name and leave the original alone. md5deep is the
// independent judge: its matches give the findings expected for each feed form. run() starts the
// tools under test in the sandbox's environment.
class TestFeedTools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scanFindsWhatMd5deepMatches_data();
    void scanFindsWhatMd5deepMatches();
    void badFeedWritesNoDatabase();
    void containerWithoutDigest();

private:
    QString samples() const { return m_sandbox->root() + QStringLiteral("/samples"); }
    QString feeds() const { return m_sandbox->root() + QStringLiteral("/feeds"); }
    QStringList run(const QString &program, const QStringList &arguments, int *exitCode, QByteArray *errors = nullptr);

    std::unique_ptr<Sandbox> m_sandbox;
};

void TestFeedTools::initTestCase()
{
    // Skipping here skips the tests as well, so none of them meets the m_sandbox that is still
    // null at this point.
    if (!FeedFixture::hasProgram(QStringLiteral("sigtool")) || !FeedFixture::hasProgram(QStringLiteral("md5deep")))
        QSKIP("ClamAV's sigtool or md5deep is not installed");
    // The console scanner's application folder, with the shipped data.
    m_sandbox = std::make_unique<Sandbox>(QStringLiteral("brevald"));
    // Files the feeds name, files they do not, and one that only a SHA-256 entry names.
    TestFiles::writeAll(samples() + QStringLiteral("/eicar.com.bin"), TestFiles::antiMalwareTestFile());
    TestFiles::writeAll(samples() + QStringLiteral("/d/listed-one.bin"), "listed sample one\n");
    TestFiles::writeAll(samples() + QStringLiteral("/d/e/listed-two.exe"), QByteArray(70000, 'x') + "two");
    TestFiles::writeAll(samples() + QStringLiteral("/d/only-sha256.bin"), "named by its SHA-256 only\n");
    TestFiles::writeAll(samples() + QStringLiteral("/clean.dll"), "clean\n");
    // The same bytes as listed-one.bin under a name no feed holds: the digest decides, so both
    // scanners must report it.
    TestFiles::writeAll(samples() + QStringLiteral("/d/copy-of-one.js"), "listed sample one\n");

    QString error;
    const QString folder = feeds();
    QDir().mkpath(folder);
    const QStringList listed {samples() + QStringLiteral("/eicar.com.bin"),
                              samples() + QStringLiteral("/d/listed-one.bin"),
                              samples() + QStringLiteral("/d/e/listed-two.exe")};
    const QByteArray hdb
        = FeedFixture::run(QStringLiteral("sigtool"), QStringList {QStringLiteral("--md5")} + listed, folder, &error);
    QVERIFY2(!hdb.isNull(), qPrintable(error));
    // Kept apart from the MD5 entries, so that custom.hdb has nothing to skip while the container
    // built from both has one entry to skip.
    const QByteArray hsb = FeedFixture::run(
        QStringLiteral("sigtool"), {QStringLiteral("--sha256"), samples() + QStringLiteral("/d/only-sha256.bin")},
        folder, &error);
    QVERIFY2(!hsb.isNull(), qPrintable(error));
    TestFiles::writeAll(folder + QStringLiteral("/custom.hdb"), hdb);
    TestFiles::writeAll(folder + QStringLiteral("/custom.hsb"), hsb);
    QVERIFY2(!FeedFixture::buildContainer(folder, QStringLiteral("custom"), &error).isEmpty(), qPrintable(error));
    // md5deep's own listing of the same files: a feed of its own, and md5deep's known hashes.
    const QByteArray deep = FeedFixture::run(QStringLiteral("md5deep"), listed, folder, &error);
    QVERIFY2(!deep.isNull(), qPrintable(error));
    TestFiles::writeAll(folder + QStringLiteral("/known.md5deep"), deep);
    QByteArray plain;
    // An md5deep line begins with the 32 digits. If the listing ends in a line break, split()
    // gives an empty last piece, which becomes a blank line in the feed.
    for (const QByteArray &line : deep.split('\n'))
        plain += line.left(32) + '\n';
    TestFiles::writeAll(folder + QStringLiteral("/plain-digests.txt"), plain);
}

// Returns the non-empty lines of standard output. The exit code is -1 when the program did not
// start, took more than 60 seconds or crashed, so a comparison with 0 or 1 fails then too. In the
// first two cases errors keeps its old content.
QStringList TestFeedTools::run(const QString &program, const QStringList &arguments, int *exitCode, QByteArray *errors)
{
    QProcess process;
    process.setProcessEnvironment(m_sandbox->environment());
    process.start(program, arguments);
    *exitCode = -1;
    if (!process.waitForFinished(60000))
        return QStringList();
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (errors)
        *errors = process.readAllStandardError();
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestFeedTools::scanFindsWhatMd5deepMatches_data()
{
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QString>("summary"); // part of make-signature-db's summary line
    QTest::newRow("ClamAV hdb from sigtool --md5") << "custom.hdb"
                                                   << "3 MD5 signatures taken";
    QTest::newRow("ClamAV cud from sigtool --build")
        << "custom.cud"
        << "3 MD5 signatures taken; skipped: 0 duplicates, 1 SHA-1/SHA-256";
    QTest::newRow("md5deep output") << "known.md5deep"
                                    << "3 MD5 signatures taken";
    QTest::newRow("plain digest list") << "plain-digests.txt"
                                       << "3 MD5 signatures taken";
}

void TestFeedTools::scanFindsWhatMd5deepMatches()
{
    QFETCH(QString, feed);
    QFETCH(QString, summary);
    // One database for each feed, such as db/custom.hdb.db, so that no row can pass on what
    // another wrote.
    const QString database = m_sandbox->root() + QStringLiteral("/db/") + feed + QStringLiteral(".db");
    int exitCode = 0;
    QByteArray errors;
    const QStringList written
        = run(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {QDir(feeds()).filePath(feed), database}, &exitCode, &errors);
    QVERIFY2(exitCode == 0, errors.constData());
    QVERIFY2(written.join(QLatin1Char('\n')).contains(summary), qPrintable(written.join(QLatin1Char('\n'))));

    const QStringList scanned
        = run(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
              {QStringLiteral("--database"), database, QStringLiteral("--no-summary"), samples()}, &exitCode);
    QCOMPARE(exitCode, 1);
    QStringList found;
    for (const QString &line : scanned) {
        // A finding reads "PATH: NAME FOUND". Cutting at the last colon and blank keeps the path
        // whole even if it holds such a pair itself.
        if (line.endsWith(QLatin1String(" FOUND")))
            found << line.left(line.lastIndexOf(QStringLiteral(": ")));
    }
    found.sort();

    QString error;
    // -r walks the folder and -m prints the files whose digest is in the list. The list is
    // known.md5deep for each row, so the feed forms must all lead to the same findings.
    const QByteArray matched = FeedFixture::run(QStringLiteral("md5deep"),
                                                {QStringLiteral("-r"), QStringLiteral("-m"),
                                                 QDir(feeds()).filePath(QStringLiteral("known.md5deep")), samples()},
                                                feeds(), &error);
    QVERIFY2(!matched.isNull(), qPrintable(error));
    QStringList expected = QString::fromUtf8(matched).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    expected.sort();
    // Three listed files and the copy. Without this check two empty lists would compare equal.
    QCOMPARE(expected.size(), 4); // the copy of a listed file too
    QCOMPARE(found, expected);
}

void TestFeedTools::badFeedWritesNoDatabase()
{
    QByteArray container = TestFiles::readAll(QDir(feeds()).filePath(QStringLiteral("custom.cud")));
    // Only the end is cut: the 512 byte header stays whole, so the file is still taken for a
    // container and the read has to notice.
    container.chop(40);
    const QString damaged = m_sandbox->writeFile(QStringLiteral("feeds/damaged.cud"), container);
    const QString database = m_sandbox->root() + QStringLiteral("/db/damaged.db");
    int exitCode = 0;
    QByteArray errors;
    run(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {damaged, database}, &exitCode, &errors);
    QCOMPARE(exitCode, 1);
    QVERIFY2(errors.contains("damaged"), errors.constData());
    QVERIFY(!QFile::exists(database));
    // The database carries this name until it is whole, so a failed run must leave neither file
    // behind.
    QVERIFY(!QFile::exists(database + QStringLiteral(".partial")));
}

// A container whose header names no digest cannot be checked: refused unless the operator
// says so.
void TestFeedTools::containerWithoutDigest()
{
    QByteArray container = TestFiles::readAll(QDir(feeds()).filePath(QStringLiteral("custom.cud")));
    QList<QByteArray> header = container.left(512).split(':');
    QVERIFY(header.size() > 6);
    QCOMPARE(header.at(5).size(), 32);
    header[5].clear();
    // Pads the shortened header back to 512 bytes. Otherwise the archive would move and the run
    // could fail for that instead of for the missing digest.
    container.replace(0, 512, header.join(':').leftJustified(512, ' '));
    const QString unchecked = m_sandbox->writeFile(QStringLiteral("feeds/unchecked.cud"), container);
    const QString database = m_sandbox->root() + QStringLiteral("/db/unchecked.db");
    int exitCode = 0;
    QByteArray errors;
    run(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM), {unchecked, database}, &exitCode, &errors);
    QCOMPARE(exitCode, 1);
    QVERIFY2(errors.contains("names no digest"), errors.constData());
    QVERIFY2(errors.contains("--no-verify"), errors.constData());
    QVERIFY(!QFile::exists(database));

    // The same feed and database path as in the refused run. No file was there a moment ago, so
    // the one found at the end comes from this run.
    const QStringList written = run(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM),
                                    {QStringLiteral("--no-verify"), unchecked, database}, &exitCode, &errors);
    QVERIFY2(exitCode == 0, errors.constData());
    QVERIFY2(written.join(QLatin1Char('\n')).contains(QLatin1String("3 MD5 signatures taken")),
             qPrintable(written.join(QLatin1Char('\n'))));
    QVERIFY(QFile::exists(database));
}

QTEST_GUILESS_MAIN(TestFeedTools)
#include "tst_feedtools.moc"
