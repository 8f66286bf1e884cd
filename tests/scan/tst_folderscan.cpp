// The folder scan of the window on fixture trees: what is walked, judged, recorded and
// ended, the progress panel, and the stop request.
#include "scanfixture.h"

#include "scan/delay.h"
#include "scan/signaturedatabase.h"
#include "scan/verdictcache.h"

#include "archivefixture.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace ScanFixture;
using Access = MainWindowTestAccess;

namespace {

// The number is below 0xffffff, written in hex without padding, so a tag has one to six digits.
// File names carry it because the scan ends processes by name: a tag keeps it from reaching a
// program of another run or one of the machine's own.
QString uniqueTag()
{
    return QString::number(QRandomGenerator::global()->generate() % 0xffffff, 16);
}

// A running program under the given file name (a copy of sleep), ended when dropped.
class NamedProcess
{
public:
    // The program is a copy and not a link, so that the process runs under the wanted file name.
    // No step here reports failure; a caller must check running() before it relies on the process.
    // The sleep ends by itself after 60 seconds, so checks that it still runs have to come before
    // that.
    NamedProcess(const QString &folder, const QString &name)
    {
        const QString program = folder + QLatin1Char('/') + name;
        QDir().mkpath(folder);
        QFile::copy(QStringLiteral("/bin/sleep"), program);
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        m_process.start(program, {QStringLiteral("60")});
        m_process.waitForStarted(5000);
    }
    // The wait after the kill lets QProcess collect the ended child before m_process is destroyed.
    ~NamedProcess()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    // waitForFinished() also returns false when the process had already ended before the call, so
    // the state is asked as well.
    bool endedWithin(int ms) { return m_process.waitForFinished(ms) || m_process.state() == QProcess::NotRunning; }

private:
    QProcess m_process;
};

} // namespace

// The slots run in the order of their declaration on one window and one sandbox, both made in
// initTestCase(). A slot lays out files under tree(), brings the panels into a known state with
// prepareWalk(), calls the walk directly through Access, and then reads the outcome from the
// widgets. What a slot leaves in the window or sandbox is met by the next one: slots that compare
// rows empty the table first, and exclusions, environment variables and the mounts table are taken
// back after use.
class TestFolderScan : public QObject
{
    Q_OBJECT

private:
    // Declared before the window, so that it is destroyed after it, as cleanupTestCase() also does
    // by hand.
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<MainWindow> m_window;
    QByteArray m_underLimit; // digest text of 33,554,431 zero bytes

    // Valid only between initTestCase() and cleanupTestCase(), as it dereferences m_window.
    Ui::MainWindow *ui() const { return Access::ui(*m_window); }
    QString tree(const QString &name) const { return m_sandbox->root() + QStringLiteral("/trees/") + name; }

    // Sets the state a running scan shows, since the tests call the walk itself. The panels must
    // start out different from how a stopped walk leaves them (tab 2, groupBox shown), or the
    // checks after a walk could not tell whether it swapped them.
    void prepareWalk()
    {
        ui()->tabWidget->setCurrentIndex(1);
        ui()->groupBox->hide();
        ui()->groupBox_2->show();
    }

private slots:
    // The sandbox comes first because its appDir() receives the tool and the database; the window
    // is made last, so both are in place whenever it looks for them.
    void initTestCase()
    {
        m_sandbox = std::make_unique<Sandbox>();
        // The process-ending tool is a companion of the application folder.
        QVERIFY(TestFiles::installCompanion(QStringLiteral("taskkill"), m_sandbox->appDir()));
        QFile::setPermissions(m_sandbox->appDir() + QStringLiteral("/taskkill"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Hashes 33,554,431 zero bytes in pieces: 31 times 1,048,576 is 32,505,856, and the last
        // piece of 1,048,575 makes up the rest. A sparse file of that size reads as the same
        // zeros, so it matches "Big".
        QCryptographicHash zeros(QCryptographicHash::Md5);
        const QByteArray mib(1 << 20, '\0');
        for (int i = 0; i < 31; ++i)
            zeros.addData(mib);
        zeros.addData(QByteArray((1 << 20) - 1, '\0'));
        // "Twice" is entered two times with one digest, so a file with that content must give two
        // rows. "Bigger" is the digest of exactly 33,554,432 zero bytes: a file of that size would
        // match if it were read, so its absence from the rows shows that the size limit held.
        QVERIFY(writeSignatureDb(m_sandbox->appDir() + QStringLiteral("/config/signature.db"),
                                 {{QStringLiteral("Evil"), md5("evil")},
                                  {QStringLiteral("Twice"), md5("twice")},
                                  {QStringLiteral("Twice"), md5("twice")},
                                  {QStringLiteral("Big"), QString::fromLatin1(zeros.result().toHex())},
                                  {QStringLiteral("Bigger"), md5(QByteArray(33554432, '\0'))}}));
        m_window = std::make_unique<MainWindow>();
        m_window->show();
    }
    // The window goes first, while the folders it works in still exist.
    void cleanupTestCase()
    {
        m_window.reset();
        m_sandbox.reset();
    }

    void walkRules()
    {
        const QString root = tree(QStringLiteral("rules"));
        const QString tag = uniqueTag();
        const QString exeName = QStringLiteral("brvA") + tag + QStringLiteral(".exe");
        const QString upperName = QStringLiteral("VIRUS") + tag + QStringLiteral(".EXE");
        const QString dllName = QStringLiteral("x") + tag + QStringLiteral(".dll");
        const QString plainDll = QStringLiteral("plain") + tag + QStringLiteral(".dll");
        const QString exeFolder = QStringLiteral("y") + tag + QStringLiteral(".exe");

        // All of these have the content "evil", so only the path decides whether a row appears.
        // Five must not: setup.exe.txt for its last suffix, .hidden/h.exe and sub/.h.exe as hidden
        // entries, and excl/a.js and skip.bat as excluded. The other eight must be found.
        const QStringList evil = {exeName,
                                  upperName,
                                  exeFolder + QLatin1Char('/') + dllName,
                                  plainDll,
                                  QStringLiteral("Report.DOCX"),
                                  QStringLiteral("setup.exe.txt"),
                                  QStringLiteral(".hidden/h.exe"),
                                  QStringLiteral("sub/.h.exe"),
                                  QStringLiteral("excl/a.js"),
                                  QStringLiteral("excl/sub/b.js"),
                                  QStringLiteral("skip.bat"),
                                  QStringLiteral("Case.vbs"),
                                  QStringLiteral("EXCL2/c.js")};
        for (const QString &file : evil)
            place(root + QLatin1Char('/') + file, "evil");
        place(root + QStringLiteral("/sub/clean.js"), "clean");
        place(root + QStringLiteral("/twice.jar"), "twice");
        // One byte apart on the two sides of the limit of 32 MiB. Both sizes have a signature, so
        // only the limit can keep over.bin out of the rows.
        placeSparse(root + QStringLiteral("/big/under.bin"), 33554431);
        placeSparse(root + QStringLiteral("/big/over.bin"), 33554432);
        // A folder and a pipe with a program's suffix: neither may be counted as a file, and
        // opening the pipe must not wait for a writer.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/tools.exe")));
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe.exe")).constData(), 0600), 0);

        // An excluded folder covers the files directly in it but not its subfolders, so
        // excl/sub/b.js is still expected. The comparison is case-sensitive: "excl2" does not
        // cover EXCL2/c.js, nor does "case.vbs" cover Case.vbs.
        m_window->exclude_folder_list = QStringList {root + QStringLiteral("/excl"), root + QStringLiteral("/excl2")};
        m_window->exclude_file_list
            = QStringList {root + QStringLiteral("/skip.bat"), root + QStringLiteral("/case.vbs")};

        // The programs lie outside the scanned tree and share only their file names with the
        // finds, so one that ends was ended by name and not by path.
        const QString programs = m_sandbox->root() + QStringLiteral("/programs");
        NamedProcess exe(programs, exeName);
        NamedProcess upper(programs, upperName);
        NamedProcess dll(programs, dllName);
        NamedProcess plain(programs, plainDll);
        QVERIFY(exe.running() && upper.running() && dll.running() && plain.running());

        ui()->tableWidget->setRowCount(0);
        prepareWalk();
        QElapsedTimer clock;
        clock.start();
        Access::scanFolder(*m_window, root);
        QVERIFY(clock.elapsed() < 60000);

        // Sorted on both sides, as the order in which a folder lists its entries is not fixed.
        QStringList rows = tableRows(ui()->tableWidget);
        rows.sort();
        QStringList expected
            = {QStringLiteral("ticked|Evil|") + root + QLatin1Char('/') + exeName,
               QStringLiteral("ticked|Evil|") + root + QLatin1Char('/') + upperName,
               QStringLiteral("ticked|Evil|") + root + QLatin1Char('/') + exeFolder + QLatin1Char('/') + dllName,
               QStringLiteral("ticked|Evil|") + root + QLatin1Char('/') + plainDll,
               QStringLiteral("ticked|Evil|") + root + QStringLiteral("/Report.DOCX"),
               QStringLiteral("ticked|Evil|") + root + QStringLiteral("/excl/sub/b.js"),
               QStringLiteral("ticked|Evil|") + root + QStringLiteral("/Case.vbs"),
               QStringLiteral("ticked|Evil|") + root + QStringLiteral("/EXCL2/c.js"),
               QStringLiteral("ticked|Big|") + root + QStringLiteral("/big/under.bin"),
               QStringLiteral("ticked|Twice|") + root + QStringLiteral("/twice.jar"),
               QStringLiteral("ticked|Twice|") + root + QStringLiteral("/twice.jar")};
        expected.sort();
        QCOMPARE(rows, expected);
        // The two counts agree by chance. Files: eight "evil" ones, clean.js, twice.jar and
        // under.bin make 11. Threats: the eight, one for under.bin and two for twice.jar make 11
        // as well.
        QCOMPARE(ui()->files_count->text(), QStringLiteral("11"));
        QCOMPARE(ui()->threat_count->text(), QStringLiteral("11"));
        QCOMPARE(ui()->progressBar->value(), 11);

        // ".exe" anywhere in the path, case-sensitive; the file's own name is what is ended.
        QVERIFY(exe.endedWithin(5000));
        // The name of this one has no ".exe"; the folder above the found file supplies it. In the
        // path of the next one the suffix is ".EXE", which does not count.
        QVERIFY(dll.endedWithin(5000));
        QVERIFY(upper.running());
        QVERIFY(plain.running());
        // The walk swaps no panel when it ends by itself.
        QVERIFY(!ui()->groupBox_2->isHidden());
        QCOMPARE(ui()->tabWidget->currentIndex(), 1);
        QVERIFY(!Access::stopRequest(*m_window));
        m_window->exclude_folder_list.clear();
        m_window->exclude_file_list.clear();
    }

    // A find in an archive is a row of the outermost file (what Delete removes), the member
    // named with the threat; processes are ended by the outermost file's name only. The same
    // rows on one thread and on many.
    void archiveMembersAreRowsOfTheirFile_data()
    {
        QTest::addColumn<QByteArray>("threads");
        QTest::newRow("one thread") << QByteArray("1");
        QTest::newRow("eight threads") << QByteArray("8");
    }
    void archiveMembersAreRowsOfTheirFile()
    {
        using namespace ArchiveFixture;
        QFETCH(QByteArray, threads);
        // A tree for each thread count, so that the second run does not find the files of the
        // first.
        const QString root = tree(QStringLiteral("archives") + QString::fromLatin1(threads));
        const QString tag = uniqueTag();
        const QString outerExe = QStringLiteral("sfx") + tag + QStringLiteral(".exe");
        const QByteArray innerExe = "inner" + tag.toLatin1() + ".exe";
        const QString scratch = m_sandbox->root();
        const QByteArray zip = bytes({"zip"}, {file("a.txt", "clean"), file("evil.bin", "evil")}, scratch);
        place(root + QStringLiteral("/report.zip"), zip);
        // Two levels deep: a 7z archive within a compressed tar. The expected row joins the member
        // names with "//", and the doubled signature gives this file two rows.
        place(root + QStringLiteral("/x/nested.tar.gz"),
              bytes({"pax", "gzip"}, {file("in.7z", bytes({"7zip"}, {file(innerExe, "twice")}, scratch))}, scratch));
        // The same archive under a program's name: its members are judged all the same, and the
        // running program of that name must end.
        place(root + QLatin1Char('/') + outerExe, zip);
        // The member is encrypted, so its content cannot be matched: the file adds to the count of
        // files but gives no row.
        place(root + QStringLiteral("/secret.zip"),
              bytes({"zip", nullptr, "zip:encryption=zipcrypt", "pw"}, {file("e", "evil")}, scratch));

        const QString programs = m_sandbox->root() + QStringLiteral("/programs");
        NamedProcess outer(programs, outerExe);
        // Named like the innermost member, whose name also ends in ".exe". It has to survive, as
        // only the outermost file's name may end a process.
        NamedProcess inner(programs, QString::fromLatin1(innerExe));
        QVERIFY(outer.running() && inner.running());

        qputenv("BREVALD_SCAN_THREADS", threads);
        ui()->tableWidget->setRowCount(0);
        prepareWalk();
        Access::scanFolder(*m_window, root);
        qunsetenv("BREVALD_SCAN_THREADS");

        QStringList rows = tableRows(ui()->tableWidget);
        rows.sort();
        QCOMPARE(rows,
                 QStringList({QStringLiteral("ticked|Evil (in evil.bin)|") + root + QStringLiteral("/report.zip"),
                              QStringLiteral("ticked|Evil (in evil.bin)|") + root + QLatin1Char('/') + outerExe,
                              QStringLiteral("ticked|Twice (in in.7z//") + QString::fromLatin1(innerExe)
                                  + QStringLiteral(")|") + root + QStringLiteral("/x/nested.tar.gz"),
                              QStringLiteral("ticked|Twice (in in.7z//") + QString::fromLatin1(innerExe)
                                  + QStringLiteral(")|") + root + QStringLiteral("/x/nested.tar.gz")}));
        QCOMPARE(ui()->files_count->text(), QStringLiteral("4"));
        QCOMPARE(ui()->threat_count->text(), QStringLiteral("4"));
        QVERIFY(outer.endedWithin(5000));
        QVERIFY(inner.running());

        // The history keeps its form: name and the outermost file's path.
        Access::saveThreats(*m_window);
        const QByteArray history = TestFiles::readAll(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
        const QString line = QStringLiteral("Evil (in evil.bin)$@") + root + QStringLiteral("/report.zip$@1");
        QVERIFY2(history.contains(line.toUtf8()), history.constData());

        // A file judged on its own (-s) has its members judged too.
        ui()->tableWidget->setRowCount(0);
        // The suffix says PDF while the content is the zip from above, so the row shows that the
        // archive is recognised by its content.
        const QString named = place(m_sandbox->root() + QStringLiteral("/download.pdf"), zip);
        Access::scanFileRtp(*m_window, named);
        QCOMPARE(tableRows(ui()->tableWidget), QStringList {QStringLiteral("ticked|Evil (in evil.bin)|") + named});
        ui()->tableWidget->setRowCount(0);
    }

    void progressCyclesAndLabelsFollow()
    {
        const QString root = tree(QStringLiteral("progress"));
        for (int i = 0; i < 201; ++i)
            place(root + QStringLiteral("/f%1.tmp").arg(i, 3, 10, QLatin1Char('0')), QByteArray::number(i));
        QList<int> values;
        QStringList names;
        // The label is read inside the handler, at the moment the bar changes, which pairs each
        // progress value with the path shown then.
        const auto recordValue = connect(ui()->progressBar, &QProgressBar::valueChanged, this, [&](int v) {
            values << v;
            names << ui()->file_name->text();
        });
        // valueChanged comes only when the value differs, so the bar starts at 0 to make the first
        // step to 1 visible. The signal of this reset may itself be recorded, hence the lists are
        // cleared after it.
        ui()->progressBar->setValue(0);
        values.clear();
        names.clear();
        prepareWalk();
        Access::scanFolder(*m_window, root);
        disconnect(recordValue);

        // The bar runs 1 to 99, falls to 0 at file 100, and does the same again: file 200 gives 0
        // and file 201 gives 1.
        QList<int> expected;
        for (int i = 1; i <= 201; ++i)
            expected << i % 100;
        QCOMPARE(values, expected);
        QCOMPARE(ui()->files_count->text(), QStringLiteral("201"));
        QVERIFY(ui()->file_name->wordWrap());
        QVERIFY(names.last().startsWith(root + QStringLiteral("/f")));
        bool isNumber = false;
        // The conversion on the left of && sets isNumber before the right side reads it, so the
        // order of the two matters.
        QVERIFY(ui()->time_label->text().toDouble(&isNumber) >= 0 && isNumber);
    }

    void cancelStopsAtTheNextEntry()
    {
        const QString root = tree(QStringLiteral("cancel"));
        for (int i = 0; i < 5; ++i)
            place(root + QStringLiteral("/c%1.bin").arg(i), "evil");
        ui()->tableWidget->setRowCount(0);
        prepareWalk();
        // Clicked while the first entry's events are processed.
        QTimer::singleShot(0, ui()->pushButton_6, &QPushButton::click);
        Access::scanFolder(*m_window, root);

        // The entry during which the click arrives is still finished, counted and recorded; the
        // other four are not begun.
        QCOMPARE(ui()->files_count->text(), QStringLiteral("1"));
        QCOMPARE(ui()->tableWidget->rowCount(), 1); // rows found so far stay
        QCOMPARE(ui()->tabWidget->currentIndex(), 2);
        QVERIFY(ui()->groupBox_2->isHidden());
        QVERIFY(!ui()->groupBox->isHidden());
        // Still pending: the operation that started the walk must start nothing more.
        QVERIFY(Access::stopRequest(*m_window));

        // The next walk clears it and runs in full.
        prepareWalk();
        Access::scanFolder(*m_window, root);
        // 5 and not 6: the count starts anew with each walk.
        QCOMPARE(ui()->files_count->text(), QStringLiteral("5"));
        QVERIFY(!Access::stopRequest(*m_window));
    }

    // The names come from the database while the window opens and closes its default
    // connection between entries (an update, a file judged on its own); the scan leaves no
    // connection of its own behind, and its handle goes on to later connections with the
    // page cache any other connection has.
    void matchNamesSurviveOtherDatabaseUse()
    {
        const QString root = tree(QStringLiteral("names"));
        // Odd files match "Evil" once and even ones "Twice" two times, so six files give nine
        // rows, each with a name that had to be looked up.
        for (int i = 0; i < 6; ++i)
            place(root + QStringLiteral("/n%1.bin").arg(i), i % 2 ? "evil" : "twice");
        const QStringList connectionsBefore = QSqlDatabase::connectionNames();
        const QString database = m_sandbox->appDir() + QStringLiteral("/config/signature.db");
        // Gives the page cache of ten connections held open together, each under its own name so
        // that none replaces another. A connection that fails to open is listed as -1, which
        // cannot pass the checks at the end.
        const auto pageCaches = [&] {
            // More connections at once than handles are kept idle: every kept one is taken,
            // and the last is surely on a new handle.
            QVector<int> caches;
            std::vector<std::unique_ptr<SignatureDatabase>> open;
            for (int i = 0; i < 10; ++i) {
                open.push_back(std::make_unique<SignatureDatabase>(database, AppConfig::defaults().databasePassword,
                                                                   QStringLiteral("cache-probe-%1").arg(i)));
                caches << (open.back()->open() ? open.back()->pageCacheKiB() : -1);
            }
            for (const auto &db : open)
                db->close();
            return caches;
        };
        QTimer other;
        int uses = 0;
        connect(&other, &QTimer::timeout, this, [&] {
            SignatureDatabase db(database, AppConfig::defaults().databasePassword);
            db.open();
            db.close();
            ++uses;
        });
        // With an interval of 0 the timer fires whenever the walk lets events be processed, so the
        // default connection is opened and closed in the midst of the scan. The check on uses
        // makes sure that this did happen.
        other.start(0);
        ui()->tableWidget->setRowCount(0);
        prepareWalk();
        Access::scanFolder(*m_window, root);
        other.stop();

        QVERIFY(uses > 0);
        QStringList rows = tableRows(ui()->tableWidget);
        rows.sort();
        QStringList expected;
        for (int i = 0; i < 6; ++i) {
            const QString row = (i % 2 ? QStringLiteral("ticked|Evil|") : QStringLiteral("ticked|Twice|")) + root
                + QStringLiteral("/n%1.bin").arg(i);
            expected << row;
            if (i % 2 == 0)
                expected << row;
        }
        expected.sort();
        QCOMPARE(rows, expected);
        QCOMPARE(QSqlDatabase::connectionNames(), connectionsBefore);
        // Probed only after the connection names were compared, as the probe opens connections of
        // its own.
        const QVector<int> caches = pageCaches();
        QVERIFY(caches.last() > 0);
        QCOMPARE(caches, QVector<int>(caches.size(), caches.last()));
    }

    // tmpfs holds files and is walked; a kernel file system is not entered, nor /run itself.
    void virtualFileSystemsAreNotEntered()
    {
        const QString root = tree(QStringLiteral("virtual"));
        place(root + QStringLiteral("/disk.exe"), "evil");
        place(root + QStringLiteral("/mem/in-memory.exe"), "evil");
        place(root + QStringLiteral("/kernel/object.exe"), "evil");
        place(m_sandbox->root() + QStringLiteral("/run/user/x/runtime.exe"), "evil");
        // These are ordinary folders on disk; only this table makes them mounts. Its paths leave
        // out the sandbox root, which stands for "/" here.
        m_sandbox->writeFile(QStringLiteral("proc/self/mounts"),
                             "/dev/sda1 / ext4 rw 0 0\n"
                             "tmpfs /trees/virtual/mem tmpfs rw 0 0\n"
                             "sysfs /trees/virtual/kernel sysfs rw 0 0\n"
                             "tmpfs /run tmpfs rw 0 0\n");
        ui()->tableWidget->setRowCount(0);
        prepareWalk();
        Access::scanFolder(*m_window, root);
        QStringList rows = tableRows(ui()->tableWidget);
        rows.sort();
        QCOMPARE(rows,
                 QStringList({QStringLiteral("ticked|Evil|") + root + QStringLiteral("/disk.exe"),
                              QStringLiteral("ticked|Evil|") + root + QStringLiteral("/mem/in-memory.exe")}));
        // A threat found again adds no row: the rows go, so that the next finds show.
        ui()->tableWidget->setRowCount(0);
        prepareWalk();
        Access::scanFolder(*m_window, root + QStringLiteral("/mem"));
        QCOMPARE(ui()->tableWidget->rowCount(), 1);
        prepareWalk();
        // Neither may be entered even as the starting folder. Each holds a file with "evil"
        // content, so a walk into either would raise the row count above 1.
        Access::scanFolder(*m_window, m_sandbox->root() + QStringLiteral("/run/user"));
        Access::scanFolder(*m_window, root + QStringLiteral("/kernel"));
        QCOMPARE(ui()->tableWidget->rowCount(), 1);
        // Without the table the later tests see no invented mounts.
        QFile::remove(m_sandbox->root() + QStringLiteral("/proc/self/mounts"));
    }

    void missingFolderChangesNothing()
    {
        const QString mark = QStringLiteral("(unchanged)");
        for (QLabel *label : {ui()->time_label, ui()->file_name, ui()->files_count, ui()->threat_count})
            label->setText(mark);
        // A folder that does not exist must end the call before any label is reset, so the marks
        // set above have to survive.
        Access::scanFolder(*m_window, tree(QStringLiteral("does-not-exist")));
        for (QLabel *label : {ui()->time_label, ui()->file_name, ui()->files_count, ui()->threat_count})
            QCOMPARE(label->text(), mark);
    }

    // The rows, their order, the counts, the progress and the pauses after large files do
    // not depend on how many threads digest, nor on remembered verdicts.
    void sameResultsOnAnyNumberOfThreads_data()
    {
        QTest::addColumn<QByteArray>("threads");
        QTest::addColumn<bool>("remembered");
        QTest::newRow("one thread") << QByteArray("1") << false;
        QTest::newRow("four threads") << QByteArray("4") << false;
        QTest::newRow("one thread, remembered") << QByteArray("1") << true;
        QTest::newRow("four threads, remembered") << QByteArray("4") << true;
    }
    void sameResultsOnAnyNumberOfThreads()
    {
        QFETCH(QByteArray, threads);
        QFETCH(bool, remembered);
        const QString root = tree(QStringLiteral("threads"));
        // Built by the first data row only and kept for the others, so that all of them compare
        // the same files. As 5 and 3 share no factor, the 400 files spread over 15 folders.
        if (!QFileInfo::exists(root)) {
            for (int i = 0; i < 400; ++i) {
                const QString folder = root + QStringLiteral("/d%1/e%2/").arg(i % 5).arg(i % 3);
                place(folder + QStringLiteral("f%1.js").arg(i),
                      i % 37 == 0 ? QByteArray("evil") : QByteArray::number(i));
            }
            place(root + QStringLiteral("/d2/twice.jar"), "twice");
            place(root + QStringLiteral("/d3/skip.js"), "evil");
            place(root + QStringLiteral("/d1/e1/out/a.js"), "evil");
            placeSparse(root + QStringLiteral("/d4/under.bin"), 33554431);
            // The constant is in nanoseconds; divided by 1,000,000 it gives milliseconds, and 100
            // more are added. By the first scan each file is thus older than the settling time of
            // the cache.
            QThread::msleep(VerdictCache::kSettleNs / 1000000 + 100);
        }
        m_window->exclude_file_list = QStringList {root + QStringLiteral("/d3/skip.js")};
        m_window->exclude_folder_list = QStringList {root + QStringLiteral("/d1/e1/out")};
        // Rows are kept in table order and not sorted, since the order itself must not depend on
        // the threads.
        struct Result
        {
            QStringList rows;
            QList<int> progress;
            QString files;
            QString threats;
            int pauses = 0;
        };
        const auto scan = [&] {
            Result result;
            ui()->tableWidget->setRowCount(0);
            ui()->progressBar->setValue(0);
            const auto record
                = connect(ui()->progressBar, &QProgressBar::valueChanged, this, [&](int v) { result.progress << v; });
            prepareWalk();
            // The counter runs on over all scans, so the pauses of one scan are the difference.
            const int pausesBefore = ScanDelay::callCount();
            Access::scanFolder(*m_window, root);
            disconnect(record);
            result.rows = tableRows(ui()->tableWidget);
            result.files = ui()->files_count->text();
            result.threats = ui()->threat_count->text();
            result.pauses = ScanDelay::callCount() - pausesBefore;
            return result;
        };
        QFile::remove(VerdictCache::fileIn(m_sandbox->appDir()));
        qputenv("BREVALD_SCAN_THREADS", "1");
        const Result reference = scan();
        QCOMPARE(reference.rows.size(), 11 + 2 + 1); // 400/37 rounded up, twice.jar twice, under.bin
        // 400 scripts, twice.jar and under.bin; skip.js and out/a.js are excluded and not counted.
        // The single pause belongs to under.bin, the only large file.
        QCOMPARE(reference.files, QStringLiteral("402"));
        QCOMPARE(reference.pauses, 1);

        // Removed again so that the scan with the given thread count does not start from the
        // verdict file the reference scan wrote. For the remembered rows the first scan writes it
        // and the second is the one compared.
        QFile::remove(VerdictCache::fileIn(m_sandbox->appDir()));
        qputenv("BREVALD_SCAN_THREADS", threads);
        Result result = scan();
        if (remembered)
            result = scan();
        qunsetenv("BREVALD_SCAN_THREADS");
        m_window->exclude_file_list.clear();
        m_window->exclude_folder_list.clear();
        QCOMPARE(result.rows, reference.rows);
        QCOMPARE(result.progress, reference.progress);
        QCOMPARE(result.files, reference.files);
        QCOMPARE(result.threats, reference.threats);
        QCOMPARE(result.pauses, reference.pauses);
    }

    // Clean verdicts remembered by one scan never hide what changed before the next: a
    // rewrite that restores size and modification time, or a signature added in memory.
    void rememberedVerdictsStayExact()
    {
        const QString root = tree(QStringLiteral("memory"));
        const QString a = place(root + QStringLiteral("/a.exe"), "good");
        const QString b = place(root + QStringLiteral("/b.exe"), "good");
        QThread::msleep(VerdictCache::kSettleNs / 1000000 + 100);
        auto scan = [&] {
            ui()->tableWidget->setRowCount(0);
            prepareWalk();
            Access::scanFolder(*m_window, root);
            QStringList paths;
            for (int r = 0; r < ui()->tableWidget->rowCount(); ++r)
                paths << ui()->tableWidget->item(r, 2)->text();
            paths.sort();
            return paths;
        };
        QCOMPARE(scan(), QStringList());
        // The first scan judges both files and the second meets them remembered; the result has to
        // be the same.
        QCOMPARE(scan(), QStringList());
        QVERIFY(QFileInfo(VerdictCache::fileIn(m_sandbox->appDir())).size() > 0);
        QCOMPARE(ui()->files_count->text(), QStringLiteral("2")); // remembered files still count

        struct stat st;
        // The times are taken before the rewrite and put back after it, and "evil" is as long as
        // "good", so size and modification time look unchanged. utimensat() cannot set the change
        // time, which therefore still differs.
        QCOMPARE(::stat(QFile::encodeName(a).constData(), &st), 0);
        place(a, "evil");
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0), 0);
        QCOMPARE(scan(), QStringList {a});

        // Now b.exe, untouched and remembered as clean, has to be found, while a.exe still matches
        // "evil". The signature is not taken out again here, so a slot added after this one cannot
        // use "good" as clean content.
        Access::addSignature(*m_window, md5("good"));
        QCOMPARE(scan(), QStringList({a, b}));
    }
};

// The window needs a full QApplication, which the GUILESS variant of this macro does not create.
QTEST_MAIN(TestFolderScan)
#include "tst_folderscan.moc"
