// The verdict on one file: scanFile and scanFileRtp in the window, and when the signature
// list is loaded.
#include "scanfixture.h"

#include "dialogs.h"
#include "sandbox.h"
#include "scan/delay.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <sys/stat.h>

using namespace ScanFixture;
using Access = MainWindowTestAccess;

// Checks what a main window concludes about single files when the signature table, the file and
// the moment of loading vary. One sandbox and one window are shared by the table-driven test and
// by the last test, so row and delay counts are compared with values taken just before each call.
// Each data row turns its kind into a real file, scans it through scanFile, empties the table and
// scans it again through scanFileRtp. The other two tests cover loading: one uses its own window
// while the database is away, the other rewrites the database under the shared window, whose list
// is already loaded.
class TestVerdict : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_sandbox;
    // Declared after the sandbox, so it is destroyed first even without the explicit resets.
    std::unique_ptr<MainWindow> m_window;
    QString dbFile() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }
    QString filesDir() const { return m_sandbox->root() + QStringLiteral("/files"); }

    // Makes the file a row names; returns its path.
    QString makeCase(const QString &kind)
    {
        // The kind is both the file name and, unless a branch below takes it, the content. The
        // kind "one" gives one.bin holding the bytes "one", whose digest is the md5("one") put in
        // the database.
        const QString path = filesDir() + QLatin1Char('/') + kind + QStringLiteral(".bin");
        if (kind == QLatin1String("missing"))
            return path;
        if (kind == QLatin1String("folder")) {
            QDir().mkpath(path);
            return path;
        }
        // Nothing ever writes to this pipe, so a plain blocking open for reading would hang. The
        // time limit in verdict() is there for such a wait.
        if (kind == QLatin1String("pipe")) {
            ::mkfifo(QFile::encodeName(path).constData(), 0600);
            return path;
        }
        // Here the kind is the size: "2097153" becomes that many 'z' bytes, one more than its
        // neighbour.
        if (kind == QLatin1String("2097152") || kind == QLatin1String("2097153"))
            return place(path, QByteArray(kind.toInt(), 'z'));
        if (kind == QLatin1String("empty"))
            return place(path, QByteArray());
        return place(path, kind.toLatin1());
    }

private slots:
    void initTestCase()
    {
        m_sandbox = std::make_unique<Sandbox>();
        // The window is made only after this, so it starts with the database in place. The entries
        // cover a digest listed twice, one with a trailing blank and one in upper case.
        QVERIFY(writeSignatureDb(dbFile(),
                                 {{QStringLiteral("One-Threat"), md5("one")},
                                  {QStringLiteral("Dup-Threat"), md5("dup")},
                                  {QStringLiteral("Dup-Second"), md5("dup")},
                                  {QStringLiteral("Odd-Threat"), md5("odd") + QLatin1Char(' ')},
                                  {QStringLiteral("Upper-Threat"), md5("upper").toUpper()},
                                  {QStringLiteral("Empty-File"), md5(QByteArray())}}));
        m_window = std::make_unique<MainWindow>();
    }
    void cleanupTestCase()
    {
        m_window.reset();
        m_sandbox.reset();
    }

    void verdict_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("rtpRows"); // scanFile adds one row when found
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("delays"); // per call

        QTest::newRow("clean") << QStringLiteral("clean") << false << 0 << QString() << true << 0;
        QTest::newRow("one entry") << QStringLiteral("one") << true << 1 << QStringLiteral("One-Threat") << true << 0;
        // One file matching two entries gives one row from scanFile but two from scanFileRtp, and
        // both of those carry the first entry's name.
        QTest::newRow("two entries") << QStringLiteral("dup") << true << 2 << QStringLiteral("Dup-Threat") << true << 0;
        // The entry contains the digest, so it counts as a match, but its extra blank keeps the
        // name lookup from finding it: the row appears with an empty name.
        QTest::newRow("entry with extra characters") << QStringLiteral("odd") << true << 1 << QString() << true << 0;
        // Matching is case-sensitive and the file's digest is in lower case, so this entry never
        // matches.
        QTest::newRow("upper-case digest") << QStringLiteral("upper") << false << 0 << QString() << true << 0;
        QTest::newRow("empty file") << QStringLiteral("empty") << true << 1 << QStringLiteral("Empty-File") << true
                                    << 0;
        QTest::newRow("2097152 bytes") << QStringLiteral("2097152") << false << 0 << QString() << true << 0;
        // This pair pins the boundary: 2097152 bytes pass without a delay, one byte more costs
        // exactly one in each of the two calls.
        QTest::newRow("2097153 bytes") << QStringLiteral("2097153") << false << 0 << QString() << true << 1;
        QTest::newRow("missing file") << QStringLiteral("missing") << false << 0 << QString() << false << 0;
        QTest::newRow("folder") << QStringLiteral("folder") << false << 0 << QString() << false << 0;
        QTest::newRow("named pipe") << QStringLiteral("pipe") << false << 0 << QString() << false << 0;
    }
    void verdict()
    {
        QFETCH(QString, kind);
        QFETCH(bool, found);
        QFETCH(int, rtpRows);
        QFETCH(QString, name);
        QFETCH(bool, readable);
        QFETCH(int, delays);

        Ui::MainWindow *ui = Access::ui(*m_window);
        const QString path = makeCase(kind);
        const QString before = QStringLiteral("(before)");
        ui->file_name->setText(before);
        ui->threat_count->setText(before);

        // The window keeps rows from earlier data rows, so only the difference counts. After "one"
        // has left a row, "dup" starts at 1 and must end at 2.
        int rows = ui->tableWidget->rowCount();
        int delayCalls = ScanDelay::callCount();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Access::scanFile(*m_window, path), found);
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(ui->tableWidget->rowCount(), rows + (found ? 1 : 0));
        QCOMPARE(ScanDelay::callCount() - delayCalls, delays);
        // A path that cannot be read as a file must not reach the label, which keeps its marker
        // text.
        QCOMPARE(ui->file_name->text(), readable ? path : before);
        if (found) {
            QCOMPARE(tableRows(ui->tableWidget).last(), QStringLiteral("ticked|%1|%2").arg(name, path));
            // The label shows the total number of rows in the table, not the matches of this file.
            QCOMPARE(ui->threat_count->text(), QString::number(ui->tableWidget->rowCount()));
        } else {
            QCOMPARE(ui->threat_count->text(), before);
        }

        ui->file_name->setText(before);
        ui->threat_count->setText(before);
        // The same threat found again would add no row.
        ui->tableWidget->setRowCount(0);
        rows = 0;
        // Read again so that a delay made by scanFile is not counted against scanFileRtp.
        delayCalls = ScanDelay::callCount();
        Access::scanFileRtp(*m_window, path);
        QCOMPARE(ui->tableWidget->rowCount(), rows + rtpRows);
        QCOMPARE(ScanDelay::callCount() - delayCalls, delays);
        const QStringList all = tableRows(ui->tableWidget);
        for (int i = rows; i < all.size(); ++i)
            QCOMPARE(all.at(i), QStringLiteral("ticked|%1|%2").arg(name, path));
        // The single-file hand-off leaves the progress panel's labels alone.
        QCOMPARE(ui->file_name->text(), before);
        QCOMPARE(ui->threat_count->text(), before);
    }

    // An unreadable database leaves the list empty; every later verdict tries again, and a
    // signature added before the first load must not make the list look loaded.
    void emptyListRetriesLoading()
    {
        const QString saved = dbFile() + QStringLiteral(".saved");
        QVERIFY(QFile::rename(dbFile(), saved));
        MainWindow fresh;
        const QString one = makeCase(QStringLiteral("one"));
        Dialogs::setRecording(true);
        // Drops messages left from before, so the count below covers this scan alone.
        Dialogs::takeMessages();
        QVERIFY(!Access::scanFile(fresh, one));
        Dialogs::setRecording(false);
        // The user is told that nothing can be found.
        QCOMPARE(Dialogs::takeMessages().size(), 1);
        Access::addSignature(fresh, md5("added early"));
        QVERIFY(Access::signatures(fresh).isEmpty());
        QVERIFY(QFile::rename(saved, dbFile()));
        // The same window finds the threat once the file is back: the failed load was not
        // remembered as final.
        QVERIFY(Access::scanFile(fresh, one));

        // Once loaded, an added signature is matched at once (its name is not in the table).
        const QString late = place(filesDir() + QStringLiteral("/late.bin"), "added late");
        // Shows that the digest is unknown beforehand, so the later match can come only from the
        // added signature.
        QVERIFY(!Access::scanFile(fresh, late));
        Access::addSignature(fresh, md5("added late"));
        QVERIFY(Access::scanFile(fresh, late));
        QCOMPARE(tableRows(Access::ui(fresh)->tableWidget).last(), QStringLiteral("ticked||%1").arg(late));
    }

    // The list is read once per run; names are read from the table at every match.
    void listLoadedOnceNamesReadEachTime()
    {
        const QString one = makeCase(QStringLiteral("one"));
        const QString later = place(filesDir() + QStringLiteral("/later.bin"), "later");
        // Makes sure the list is loaded before the table changes, even when this test is run
        // alone.
        QVERIFY(Access::scanFile(*m_window, one));
        // Leaves a table without the other entries. Qt Test runs the slots in declared order, so
        // this one must stay behind those that expect the first names.
        QVERIFY(writeSignatureDb(dbFile(),
                                 {{QStringLiteral("Renamed"), md5("one")}, {QStringLiteral("Later"), md5("later")}}));
        // The table now lists this digest, but the list in memory does not.
        QVERIFY(!Access::scanFile(*m_window, later));
        QVERIFY(Access::scanFile(*m_window, one));
        QCOMPARE(tableRows(Access::ui(*m_window)->tableWidget).last(), QStringLiteral("ticked|Renamed|%1").arg(one));
    }
};

// The window needs a QApplication, which this macro creates when Qt Widgets is in use; the guiless
// variant would not.
QTEST_MAIN(TestVerdict)
#include "tst_verdict.moc"
