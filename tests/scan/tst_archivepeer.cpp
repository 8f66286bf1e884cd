// Finds in a tree of archives against ClamAV's scanner given the same MD5 signatures
// (sigtool --md5 of the members): the console and the window, on one thread and on many,
// name the same outermost files and the same signatures.
#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowaccess.h"

#include "archivefixture.h"
#include "feedfixture.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QTableWidget>
#include <QTest>

#include <memory>

using namespace ArchiveFixture;

namespace {

using Finds = QSet<QString>; // "OUTERMOST FILE|SIGNATURE NAME"

// Repeatable filler: the same seed and size give the same bytes on each run, and different seeds
// give the members different contents and so different MD5 sums.
QByteArray noise(int seed, int size)
{
    QByteArray bytes(size, '\0');
    // Unsigned arithmetic wraps at 32 bits by definition, so no seed can overflow. Seed 0 starts
    // from state 1.
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char &c : bytes)
        c = char((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

} // namespace

// initTestCase() builds the tree, the signatures and ClamAV's answer once. Each test then scans
// the same tree, reduces its output to the same form of file and signature name, and compares the
// sets, so neither the order of finds nor repeats matter.
class TestArchivePeer : public QObject
{
    Q_OBJECT

private:
    // Held by pointer because it is created in initTestCase(), after the check for ClamAV's tools.
    std::unique_ptr<Sandbox> m_sandbox;
    QString m_tree;
    QString m_feed;
    // The reference answer: filled once in initTestCase() and only read by the tests.
    Finds m_clam;

    // Returns standard output. When the program cannot start or exceeds two minutes the text is
    // empty and exitCode keeps its earlier value, so callers must make sure that this value
    // differs from the one they expect.
    QString run(const QString &program, const QStringList &arguments, int *exitCode)
    {
        QProcess process;
        process.setProcessEnvironment(m_sandbox->environment());
        process.start(program, arguments);
        if (!process.waitForFinished(120000))
            return QString();
        *exitCode = process.exitCode();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

private slots:
    void initTestCase()
    {
        if (!FeedFixture::hasProgram(QStringLiteral("sigtool")) || !FeedFixture::hasProgram(QStringLiteral("clamscan")))
            QSKIP("ClamAV's sigtool or clamscan is not installed");
        m_sandbox = std::make_unique<Sandbox>();
        m_tree = m_sandbox->root() + QStringLiteral("/tree");
        // Lies beside the tree and not in it, or the recursive scans would also meet the loose
        // copies of the threats.
        const QString members = m_sandbox->root() + QStringLiteral("/members");
        const QString scratch = m_sandbox->root();

        // Threat members get names of their own, which both scanners report.
        QStringList threatFiles;
        // The number fixes name, seed and size: threat(3) is threat3.bin with 300 + 1191 = 1491
        // bytes. Each call also leaves a loose copy for sigtool, so a number must not be used
        // twice; the loop keeps its three uses apart with offsets of 100 and 200.
        const auto threat = [&](int n) {
            const QByteArray name = "threat" + QByteArray::number(n) + ".bin";
            const QByteArray content = noise(1000 + n, 300 + 397 * n);
            threatFiles << TestFiles::place(members + QLatin1Char('/') + QString::fromLatin1(name), content);
            return file(name, content);
        };
        // Parallel to the extensions below: both are indexed by i % 4, so the two lists must keep
        // the same order.
        const Format formats[] = {{"zip"}, {"zip", nullptr, "zip:compression=store"}, {"7zip"}, {"pax", "gzip"}};
        for (int i = 0; i < 40; ++i) {
            const Format &format = formats[i % 4];
            Entries entries {file("clean" + QByteArray::number(i), noise(i, 2000 + i * 3000))};
            // The divisors 3, 5 and 7 overlap on purpose of the mix: archive 0 holds three threats
            // at different depths, archive 1 none. Over 40 archives they give 14 + 8 + 6 = 28
            // threats.
            if (i % 3 == 0)
                entries << threat(i);
            if (i % 5 == 0) // nested, in another kind
                entries << file("inner.zip", bytes({"zip"}, {threat(100 + i), file("c", noise(7, 50))}, scratch));
            if (i % 7 == 0)
                entries << file(
                    "deeper.tar.gz",
                    bytes({"pax", "gzip"}, {file("x.7z", bytes({"7zip"}, {threat(200 + i)}, scratch))}, scratch));
            static const char *const extensions[] = {".zip", ".zip", ".7z", ".tar.gz"};
            // Spreads the archives over six subfolders; number 7, for instance, becomes
            // d1/a7.tar.gz.
            TestFiles::writeAll(m_tree + QStringLiteral("/d%1/a%2").arg(i % 6).arg(i)
                                    + QLatin1String(extensions[i % 4]),
                                bytes(format, entries, scratch));
        }
        // A plain threat, and a docx holding one.
        TestFiles::writeAll(m_tree + QStringLiteral("/plain.exe"), TestFiles::readAll(threatFiles.first()));
        TestFiles::writeAll(m_tree + QStringLiteral("/letter.docx"),
                            bytes({"zip"}, {file("word/document.xml", "<w/>"), threat(999)}, scratch));

        QString error;
        // Must follow the last call of threat(), since only then is the list of files to sign
        // complete.
        const QByteArray hdb = FeedFixture::run(QStringLiteral("sigtool"),
                                                QStringList {QStringLiteral("--md5")} + threatFiles, members, &error);
        QVERIFY2(!hdb.isEmpty(), qPrintable(error));
        m_feed = TestFiles::place(m_sandbox->root() + QStringLiteral("/threats.hdb"), hdb);
        int exitCode = -1;
        // Built from the very file that clamscan is given below, so a difference in finds cannot
        // come from different signatures.
        run(QStringLiteral(MAKE_SIGNATURE_DB_PROGRAM),
            {m_feed, m_sandbox->appDir() + QStringLiteral("/config/signature.db")}, &exitCode);
        QCOMPARE(exitCode, 0);

        // Without --allmatch clamscan stops at the first match in a file, and archives with
        // several threats would be missing finds.
        const QString clam = run(QStringLiteral("clamscan"),
                                 {QStringLiteral("--no-summary"), QStringLiteral("--allmatch"), QStringLiteral("-r"),
                                  QStringLiteral("-d"), m_feed, m_tree},
                                 &exitCode);
        // clamscan exits with 1 when something was found, 0 when nothing was and 2 on an error.
        QCOMPARE(exitCode, 1);
        for (const QString &line : clam.split(QLatin1Char('\n'))) {
            if (!line.endsWith(QLatin1String(" FOUND")))
                continue;
            const int colon = line.lastIndexOf(QLatin1String(": "));
            // Skips the colon and space and drops the six characters of " FOUND". ClamAV adds
            // .UNOFFICIAL to signatures from outside its own databases, so that goes as well,
            // leaving a name such as threat0.bin.
            QString name = line.mid(colon + 2).chopped(6);
            name.remove(QLatin1String(".UNOFFICIAL"));
            m_clam << line.left(colon) + QLatin1Char('|') + name;
        }
        // Two empty sets would also compare equal; this makes sure the reference holds something.
        // The 28 nested threats, plain.exe and letter.docx should give 30.
        QVERIFY(m_clam.size() > 20);
    }

    void console_data()
    {
        QTest::addColumn<QString>("threads");
        QTest::newRow("one thread") << QStringLiteral("1");
        QTest::newRow("eight threads") << QStringLiteral("8");
    }
    void console()
    {
        QFETCH(QString, threads);
        int exitCode = -1;
        const QString out
            = run(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
                  {QStringLiteral("--no-cache"), QStringLiteral("--no-summary"), QStringLiteral("--database"),
                   m_sandbox->appDir() + QStringLiteral("/config/signature.db"), QStringLiteral("--threads"), threads,
                   m_tree},
                  &exitCode);
        QCOMPARE(exitCode, 1);
        Finds ours;
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // Stricter than the reading of clamscan's output: with the summary off, a line of
            // another kind is a failure and is not skipped.
            QVERIFY2(line.endsWith(QLatin1String(" FOUND")), qPrintable(line));
            const int colon = line.lastIndexOf(QLatin1String(": "));
            const QString path = line.left(colon);
            // Members follow the file after a double slash, so a0.zip//inner.zip//threat100.bin is
            // cut to a0.zip. A path without one is a plain file and stays whole.
            ours << path.left(path.indexOf(QLatin1String("//")) < 0 ? path.size() : path.indexOf(QLatin1String("//")))
                    + QLatin1Char('|') + line.mid(colon + 2).chopped(6);
        }
        QCOMPARE(ours, m_clam);
    }

    void window_data() { console_data(); }
    void window()
    {
        QFETCH(QString, threads);
        // Set before the window is constructed and cleared after the scan, so that it cannot leak
        // into the next row.
        qputenv("BREVALD_SCAN_THREADS", threads.toLatin1());
        MainWindow window;
        // Drops rows the table may already have, since each row left in it would be read as a
        // find.
        MainWindowTestAccess::ui(window)->tableWidget->setRowCount(0);
        // The table is read straight afterwards, so this call has to return only once the scan is
        // complete.
        MainWindowTestAccess::scanFolder(window, m_tree);
        qunsetenv("BREVALD_SCAN_THREADS");
        QTableWidget *table = MainWindowTestAccess::ui(window)->tableWidget;
        Finds ours;
        for (int row = 0; row < table->rowCount(); ++row) {
            QString name = table->item(row, 1)->text();
            // The name of a find inside an archive carries a tail that starts with " (in "; only
            // the signature name before it is compared.
            const int in = name.indexOf(QLatin1String(" (in "));
            if (in >= 0)
                name.truncate(in);
            ours << table->item(row, 2)->text() + QLatin1Char('|') + name;
        }
        QCOMPARE(ours, m_clam);
    }
};

// The window test needs widgets, hence the full application and not the guiless one.
QTEST_MAIN(TestArchivePeer)
#include "tst_archivepeer.moc"
