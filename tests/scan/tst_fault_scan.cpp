// The window's scans against a broken signature database and against trees made to trip a
// walk up: each scan ends, finds nothing it should not, and judges every readable file once.
#include "mainwindow.h"
#include "windowaccess.h"
#include "ui_mainwindow.h"

#include "dialogs.h"
#include "sandbox.h"
#include "testfiles.h"

#include "platform/filesystems.h"
#include "platform/systempaths.h"
#include "scan/signaturedatabase.h"
#include "settings/appconfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Access = MainWindowTestAccess;

namespace {

// The test database lists the MD5 of exactly these bytes as Test.Evil, so a file counts as a
// threat when this is its whole content.
const QByteArray kEvil = QByteArrayLiteral("EVIL-TEST-CONTENT");

using TestFiles::md5;
using TestFiles::writeFile;
using TestFiles::writeNative;

// Makes the database anew under the given password. Without the table it is still a valid
// encrypted database, but one in which the signature lookup has nothing to read.
bool writeDatabase(const QString &file, const QString &password, bool withTable)
{
    QFile::remove(file);
    QDir().mkpath(QFileInfo(file).absolutePath());
    bool ok = true;
    {
        // The block ends the query and the database object before the function returns, so a
        // caller can read or replace the file. As the old file was just removed, open(true) has to
        // create one.
        SignatureDatabase db(file, password, QStringLiteral("fault-writer"));
        ok = db.open(true);
        if (withTable) {
            ok = ok && db.createTable() && db.insert(QStringLiteral("Test.Evil"), md5(kEvil));
        } else {
            // Uses the connection that SignatureDatabase opened, found by its name, because this
            // table is not one that createTable() makes.
            QSqlQuery other(QSqlDatabase::database(db.connectionName()));
            ok = ok && other.exec(QStringLiteral("CREATE TABLE something_else (name TEXT, md5_hash TEXT)"));
        }
        db.close();
    }
    return ok;
}

// Messages of the debug output while a scan runs: a broken database must not be reported
// there either.
QStringList g_messages;
// A Qt message handler is a plain function without an object of its own, which is why the list is
// global. Debug and info messages are dropped; warnings and worse are kept.
void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_messages << message;
}

// Runs its action when it goes, whatever became of the test.
class Undo
{
public:
    // Needed because a failed QVERIFY or QCOMPARE returns from the test function: clean-up written
    // at the end would be skipped, while a destructor still runs.
    explicit Undo(std::function<void()> action)
        : m_action(std::move(action))
    { }
    ~Undo() { m_action(); }
    // A copy would run the action a second time.
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;

private:
    std::function<void()> m_action;
};

} // namespace

class FaultScan : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_sandbox;

    // The console scanner on the sandbox, with this test's database.
    QString consoleScan(const QStringList &paths, int *exitCode) const
    {
        QProcess scan;
        scan.setProcessEnvironment(m_sandbox->environment());
        scan.start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
                   QStringList {QStringLiteral("--database"), dbFile()} + paths);
        if (!scan.waitForFinished(60000)) {
            // A killed process reports a crash instead of a normal exit, so a scan that hangs
            // comes back as -1. The second wait lets that status arrive.
            scan.kill();
            scan.waitForFinished();
        }
        *exitCode = scan.exitStatus() == QProcess::NormalExit ? scan.exitCode() : -1;
        return QString::fromUtf8(scan.readAllStandardOutput() + scan.readAllStandardError());
    }

    // The window and the console scanner are both pointed at this file, and the database test
    // damages it in place.
    QString dbFile() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }
    QString tree(const QString &name) const { return m_sandbox->root() + QStringLiteral("/trees/") + name; }
    // Uses the default password from AppConfig, so a window with default settings can open the
    // file.
    bool goodDatabase() const { return writeDatabase(dbFile(), AppConfig::defaults().databasePassword, true); }

    static int rows(MainWindow &w) { return Access::ui(w)->tableWidget->rowCount(); }
    static int filesScanned(MainWindow &w) { return Access::ui(w)->files_count->text().toInt(); }
    // The path is read from the third column, in table order. Every row needs an item there, since
    // item() returns null for an empty cell.
    static QStringList paths(MainWindow &w)
    {
        QStringList list;
        QTableWidget *table = Access::ui(w)->tableWidget;
        for (int r = 0; r < table->rowCount(); ++r)
            list << table->item(r, 2)->text();
        return list;
    }

private slots:
    void initTestCase()
    {
        m_sandbox = std::make_unique<Sandbox>();
        QVERIFY(m_sandbox->isValid());
        // Message boxes and notifications are checked as lists of texts, so recording is on before
        // the first window is made.
        Dialogs::setRecording(true);
        Notifications::setRecording(true);
    }

    void cleanupTestCase()
    {
        // Names that are not UTF-8 cannot be removed through Qt's file names.
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), m_sandbox->root() + QStringLiteral("/trees")});
        // Comes after the removal above, which still needs the sandbox for its path.
        m_sandbox.reset();
    }

    // QTest calls this before every test function and again for each data row, so a database
    // damaged by one row is whole again for the next.
    void init()
    {
        QFile::remove(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
        QVERIFY(goodDatabase());
    }

    void brokenDatabaseFindsNothingAndSaysSo_data()
    {
        QTest::addColumn<QString>("state");
        // The name of a row is also its value, and brokenDatabaseFindsNothingAndSaysSo() compares
        // that text literally.
        for (const char *state :
             {"missing", "garbage", "truncated", "empty file", "a folder", "other password", "no table"})
            QTest::newRow(state) << QString::fromLatin1(state);
    }

    void brokenDatabaseFindsNothingAndSaysSo()
    {
        QFETCH(QString, state);
        const QString folder = tree(QStringLiteral("db-") + state);
        const QString evil = folder + QStringLiteral("/evil.dll");
        QVERIFY(writeFile(evil, kEvil));

        // The bytes are read before the file goes, because the truncated state is made from their
        // first half.
        QFile good(dbFile());
        QVERIFY(good.open(QIODevice::ReadOnly));
        const QByteArray goodBytes = good.readAll();
        good.close();
        QFile::remove(dbFile());
        // "missing" has no branch: the removal above is all it needs. "other password" is a sound
        // database that even lists the threat, so the key is the one thing wrong with it.
        if (state == QLatin1String("garbage"))
            QVERIFY(writeFile(dbFile(), QByteArray(8192, '\x5a')));
        else if (state == QLatin1String("truncated"))
            QVERIFY(writeFile(dbFile(), goodBytes.left(goodBytes.size() / 2)));
        else if (state == QLatin1String("empty file"))
            QVERIFY(writeFile(dbFile(), QByteArray()));
        else if (state == QLatin1String("a folder"))
            QVERIFY(QDir().mkpath(dbFile()));
        else if (state == QLatin1String("other password"))
            QVERIFY(writeDatabase(dbFile(), QStringLiteral("SomeOther0Password"), true));
        else if (state == QLatin1String("no table"))
            QVERIFY(writeDatabase(dbFile(), AppConfig::defaults().databasePassword, false));

        MainWindow window;
        // Drops whatever the window recorded while it was built, so the counts below belong to the
        // three scans.
        Dialogs::takeMessages();
        Notifications::take();
        g_messages.clear();
        // Installed around the three scans and taken out before the first check, because a failing
        // check returns and would leave it in place.
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        Access::scanFolder(window, folder);
        // The same threat goes through three ways of scanning: as part of a folder, as a single
        // file and as the real-time watch sees it.
        const bool judged = Access::scanFile(window, evil);
        Access::scanFileRtp(window, evil);
        qInstallMessageHandler(previous);

        QCOMPARE(rows(window), 0);
        QVERIFY(!judged);
        // The file counts as scanned even though it could not be compared with any signature.
        QCOMPARE(filesScanned(window), 1);
        // Three scans, one message box: that nothing can be found; nothing on the terminal.
        const QStringList told = Dialogs::takeMessages();
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().contains(QStringLiteral("cannot find any threat")), qPrintable(told.first()));
        QCOMPARE(Notifications::take(), QStringList());
        QCOMPARE(g_messages, QStringList());

        // Every scan tries the load again: once the database is back, the same window finds it
        // and the Home tab says it is protected again.
        QDir(dbFile()).removeRecursively();
        // The line above removes the folder of the "a folder" state; this one removes the file
        // that most of the other states leave.
        QFile::remove(dbFile());
        QVERIFY(goodDatabase());
        // Deliberately the same window: a new one would load the database at its start and would
        // not show that a failed load is tried again.
        Access::scanFolder(window, folder);
        QCOMPARE(paths(window), QStringList {evil});
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("label_16"))->text(), QStringLiteral("Protected"));
        QCOMPARE(Dialogs::takeMessages(), QStringList());
    }

    // Each tree holds only threats, so every file judged becomes exactly one row.
    void awkwardTrees_data()
    {
        QTest::addColumn<QString>("shape");
        for (const char *shape : {"link loops", "100 levels", "names not UTF-8", "vanish and grow"})
            QTest::newRow(shape) << QString::fromLatin1(shape);
    }

    void awkwardTrees()
    {
        QFETCH(QString, shape);
        // The shape's name becomes the folder's name with underscores for spaces, so "100 levels"
        // is built in 100_levels.
        const QString root = tree(shape).replace(QLatin1Char(' '), QLatin1Char('_'));
        QStringList expected;
        // -1 means that the paths themselves are compared. A count is used for names that cannot
        // be written down as text for comparison.
        int expectedCount = -1;
        std::function<void()> duringWalk;

        if (shape == QLatin1String("link loops")) {
            QVERIFY(writeFile(root + QStringLiteral("/a/one.dll"), kEvil));
            QVERIFY(writeFile(root + QStringLiteral("/two.dll"), kEvil));
            // Relative to the link's own folder, so it leads back to the root. A walk that
            // followed it would report one.dll again as a/up/a/one.dll, and so on without end.
            QVERIFY(QFile::link(QStringLiteral(".."), root + QStringLiteral("/a/up")));
            QVERIFY(QFile::link(root, root + QStringLiteral("/a/root")));
            QVERIFY(QFile::link(root + QStringLiteral("/b"), root + QStringLiteral("/b"))); // points at itself
            // These two end in .exe, so the name alone would qualify them for scanning, but they
            // lead to each other and there is no content to read.
            QVERIFY(QFile::link(root + QStringLiteral("/d.exe"), root + QStringLiteral("/c.exe"))); // a pair
            QVERIFY(QFile::link(root + QStringLiteral("/c.exe"), root + QStringLiteral("/d.exe")));
            expected << root + QStringLiteral("/a/one.dll") << root + QStringLiteral("/two.dll");
        } else if (shape == QLatin1String("100 levels")) {
            QString folder = root;
            // A threat on every level gives 100 rows, so a walk that stops early also shows how
            // far it came.
            for (int level = 0; level < 100; ++level) {
                folder += QStringLiteral("/level%1").arg(level);
                QVERIFY(writeFile(folder + QStringLiteral("/x.dll"), kEvil));
                expected << folder + QStringLiteral("/x.dll");
            }
        } else if (shape == QLatin1String("names not UTF-8")) {
            QDir().mkpath(root);
            // The names are joined to the folder as bytes and written with writeNative(), since a
            // detour through QString could change them.
            const QByteArray native = QFile::encodeName(root);
            for (const QByteArray &name :
                 {QByteArray("\xff\xfe.dll"), QByteArray("a\xc3(.dll"), QByteArray("\xed\xa0\x80.exe")})
                QVERIFY(writeNative(native + '/' + name, kEvil));
            QDir().mkpath(root + QStringLiteral("/sub"));
            QVERIFY(writeNative(native + "/sub/\x80\x81.bin", kEvil));
            // Three files in the root and one in sub.
            expectedCount = 4;
        } else if (shape == QLatin1String("vanish and grow")) {
            for (int i = 0; i < 100; ++i)
                QVERIFY(writeFile(root + QStringLiteral("/f%1.dll").arg(i, 3, 10, QLatin1Char('0')), kEvil));
            // The files f061.dll to f099.dll stay untouched, which leaves 39 expected rows.
            for (int i = 61; i < 100; ++i)
                expected << root + QStringLiteral("/f%1.dll").arg(i, 3, 10, QLatin1Char('0'));
            // Runs at the walk's first event processing: after it listed the folder, before
            // it read the files.
            duringWalk = [root] {
                // Files 0 to 49 vanish, 50 to 59 get extra bytes and so another digest, and file
                // 60 grows to 40 << 20 = 41,943,040 bytes. Each change is flushed when its QFile
                // goes out of scope, before the walk continues.
                for (int i = 0; i < 61; ++i) {
                    QFile file(root + QStringLiteral("/f%1.dll").arg(i, 3, 10, QLatin1Char('0')));
                    if (i < 50)
                        file.remove();
                    else if (i < 60 && file.open(QIODevice::Append))
                        file.write("grown"); // judged, no longer a threat
                    else if (file.open(QIODevice::ReadWrite))
                        file.resize(40 << 20); // beyond the size limit: passed over
                }
            };
        }

        MainWindow window;
        // Digests read ahead are judged by the content they read; only a scan that reads each
        // file in its turn sees every change made while it walks.
        if (duringWalk) {
            // A zero timer fires as soon as events are processed, and that happens inside
            // scanFolder(), as nothing before it runs the event loop.
            QTimer::singleShot(0, duringWalk);
            qputenv("BREVALD_SCAN_THREADS", "1");
        }
        QElapsedTimer timer;
        timer.start();
        Access::scanFolder(window, root);
        // Reset before the first check, so that a failure cannot leave later tests with a single
        // thread.
        qunsetenv("BREVALD_SCAN_THREADS");
        QVERIFY2(timer.elapsed() < 60000, "the walk took too long");

        const QStringList found = paths(window);
        if (expectedCount >= 0) {
            QCOMPARE(found.size(), expectedCount);
            // Different files must keep different paths in the table. One file reported four
            // times, or two names shown as the same text, would pass the count alone.
            QCOMPARE(QSet<QString>(found.cbegin(), found.cend()).size(), expectedCount);
        } else {
            QStringList sortedFound = found;
            sortedFound.sort();
            expected.sort();
            QCOMPARE(sortedFound, expected);
        }
        // 49 is the 10 files that grew a little plus the 39 untouched ones. The 50 removed files
        // and the oversized one are not counted. In the other shapes every judged file is a
        // threat, so the rows give the number.
        const int judged = shape == QLatin1String("vanish and grow") ? 49 : int(found.size());
        QCOMPARE(filesScanned(window), judged);
    }

    // The kernel's own mount table, in a mount namespace of this process: /proc bound and
    // sysfs mounted inside the scanned tree are never entered; a tmpfs there is walked, and
    // a tmpfs folder scanned on its own is not taken for an empty one.
    void realMountTable()
    {
        if (::geteuid() != 0)
            QSKIP("mounting needs root");
        const QString root = tree(QStringLiteral("mounts"));
        for (const char *sub : {"/proc", "/sys", "/memory"})
            QVERIFY(QDir().mkpath(root + QLatin1String(sub)));
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            QSKIP("no private mount namespace");
        const QByteArray native = QFile::encodeName(root);
        Undo unmount([native] {
            for (const char *sub : {"/memory", "/sys", "/proc"})
                ::umount2(QByteArray(native + sub).constData(), MNT_DETACH);
        });
        QVERIFY(::mount("/proc", QByteArray(native + "/proc").constData(), nullptr, MS_BIND | MS_REC, nullptr) == 0);
        QVERIFY(::mount("sysfs", QByteArray(native + "/sys").constData(), "sysfs", 0, nullptr) == 0);
        QVERIFY(::mount("tmpfs", QByteArray(native + "/memory").constData(), "tmpfs", 0, "size=1m") == 0);
        const QString inMemory = root + QStringLiteral("/memory/in-memory.dll");
        const QString onDisk = root + QStringLiteral("/on-disk.dll");
        QVERIFY(writeFile(inMemory, kEvil));
        QVERIFY(writeFile(onDisk, kEvil));
        const QString table = Platform::mountTable();
        QVERIFY(QDir().mkpath(QFileInfo(table).absolutePath()));
        QFile::remove(table);
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mounts"), table));
        Undo unlink([table] { QFile::remove(table); });

        const QStringList walls = Platform::virtualMountPoints();
        QVERIFY2(walls.contains(root + QStringLiteral("/proc")) && walls.contains(root + QStringLiteral("/sys")),
                 qPrintable(walls.join(QLatin1Char(' '))));
        QVERIFY(!walls.contains(root + QStringLiteral("/memory")));

        MainWindow window;
        Access::scanFolder(window, root);
        QStringList found = paths(window);
        found.sort();
        QCOMPARE(found, QStringList({inMemory, onDisk}));
        // A threat found again adds no row: the rows go, so that the next finds show.
        Access::ui(window)->tableWidget->setRowCount(0);
        Access::scanFolder(window, root + QStringLiteral("/memory"));
        Access::scanFolder(window, root + QStringLiteral("/proc/self"));
        QCOMPARE(paths(window), QStringList({inMemory}));

        int exitCode = -1;
        const QString out
            = consoleScan({root, root + QStringLiteral("/memory"), root + QStringLiteral("/sys/kernel")}, &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(out.count(inMemory + QStringLiteral(": Test.Evil FOUND\n")) == 2, qPrintable(out));
        QVERIFY2(out.contains(onDisk + QStringLiteral(": Test.Evil FOUND\n")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("Files scanned: 3\n")), qPrintable(out));
    }

    // Images of read-only file systems (snap packages, mounted discs) hold ordinary files: a
    // folder on one, or a folder that holds one, is walked by the window and by the console
    // scanner, in a mount namespace of this process.
    void imageFileSystems_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("make"); // the image tool's command; IMAGE and SOURCE stand for the paths
        QTest::newRow("squashfs") << "squashfs"
                                  << QStringList {QStringLiteral("mksquashfs"), QStringLiteral("SOURCE"),
                                                  QStringLiteral("IMAGE"), QStringLiteral("-quiet"),
                                                  QStringLiteral("-noappend")};
    }
    void imageFileSystems()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, make);
        if (::geteuid() != 0)
            QSKIP("mounting needs root");
        if (QStandardPaths::findExecutable(make.first()).isEmpty()
            && QStandardPaths::findExecutable(make.first(), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                   .isEmpty())
            QSKIP("the image tool is not installed (scripts/deps.sh, BREVALD_WITH_TEST_TOOLS)");
        const QString source = tree(QStringLiteral("image-source-") + type);
        const QString image = tree(QStringLiteral("image.") + type);
        const QString holder = tree(QStringLiteral("image-holder-") + type);
        const QString mounted = holder + QStringLiteral("/mounted");
        QVERIFY(writeFile(source + QStringLiteral("/inside.dll"), kEvil));
        QVERIFY(writeFile(source + QStringLiteral("/deeper/clean.exe"), QByteArrayLiteral("nothing to see")));
        QVERIFY(QDir().mkpath(mounted));
        QFile::remove(image);
        QStringList arguments = make.mid(1);
        arguments.replaceInStrings(QStringLiteral("SOURCE"), source);
        arguments.replaceInStrings(QStringLiteral("IMAGE"), image);
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(make.first(), arguments);
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.exitCode() == 0, tool.readAll().constData());

        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            QSKIP("no private mount namespace");
        QProcess mount;
        mount.setProcessChannelMode(QProcess::MergedChannels);
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), type, QStringLiteral("-o"), QStringLiteral("loop,ro"), image, mounted});
        QVERIFY(mount.waitForFinished(60000));
        if (mount.exitCode() != 0)
            QSKIP(qPrintable(QStringLiteral("this kernel does not mount %1 images: ").arg(type)
                             + QString::fromLocal8Bit(mount.readAll())));
        const QByteArray native = QFile::encodeName(mounted);
        Undo unmount([native] { ::umount2(native.constData(), MNT_DETACH); });
        const QString table = Platform::mountTable();
        QVERIFY(QDir().mkpath(QFileInfo(table).absolutePath()));
        QFile::remove(table);
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mounts"), table));
        Undo unlink([table] { QFile::remove(table); });

        QVERIFY(!Platform::isOnVirtualFileSystem(mounted));
        QVERIFY(!Platform::virtualMountPoints().contains(mounted));
        const QString inside = mounted + QStringLiteral("/inside.dll");
        MainWindow window;
        Access::scanFolder(window, mounted);
        QCOMPARE(filesScanned(window), 2);
        QCOMPARE(paths(window), QStringList({inside}));
        // Entered from the folder that holds the mount too (a find already listed adds no row).
        Access::ui(window)->tableWidget->setRowCount(0);
        Access::scanFolder(window, holder);
        QCOMPARE(paths(window), QStringList({inside}));

        int exitCode = -1;
        const QString out = consoleScan({mounted}, &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(out.contains(inside + QStringLiteral(": Test.Evil FOUND\n")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("Files scanned: 2\n")), qPrintable(out));
    }

    // Files whose size tells nothing of the time a read takes, handed to the window as a
    // file (-s), seen by the real-time watch and met by a folder scan: none holds the window,
    // and the window answers while a large file it does judge is read.
    void filesThatCouldHoldTheWindow_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sparse 20 GiB") << QStringLiteral("sparse");
        QTest::newRow("link to /proc/self/pagemap") << QStringLiteral("pagemap");
        QTest::newRow("512 MiB, judged") << QStringLiteral("large");
    }
    void filesThatCouldHoldTheWindow()
    {
        QFETCH(QString, kind);
        const QString folder = tree(QStringLiteral("bounded-") + kind);
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/x.exe");
        if (kind == QLatin1String("pagemap")) {
            // The link is named x.exe, so its ending does not keep it from being scanned.
            QVERIFY(QFile::link(QStringLiteral("/proc/self/pagemap"), file));
        } else {
            QFile sparse(file);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            // Resizing sets the length without writing data, so the file takes hardly any disk
            // space. The shift needs qint64: 20 << 30 is 21,474,836,480, which does not fit in 32
            // bits.
            QVERIFY(sparse.resize(kind == QLatin1String("sparse") ? qint64(20) << 30 : qint64(512) << 20));
        }
        MainWindow window;
        int ticks = 0;
        QTimer clockwork;
        // The timer can count only while events are processed, so a tick during a scan shows that
        // the window was not blocked.
        connect(&clockwork, &QTimer::timeout, this, [&ticks] { ++ticks; });
        clockwork.start(10);
        QElapsedTimer timer;
        timer.start();
        Access::scanFile(window, file);
        // Read before the other two scans, whose own event processing would add ticks and hide a
        // blocked file scan.
        const int ticksDuringFile = ticks;
        Access::scanFileRtp(window, file);
        Access::scanFolder(window, folder);
        const qint64 elapsed = timer.elapsed();
        // Removed before the checks, so that a failure does not leave the file in the tree.
        QFile::remove(file);
        QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
        QCOMPARE(rows(window), 0);
        // Checked for the large file alone: the other two may be passed over before a single tick
        // is due.
        if (kind == QLatin1String("large"))
            QVERIFY(ticksDuringFile > 0);
    }

    // Deeper than the descriptors a process may hold, and longer than a path may be: every
    // threat is found, by the window and by the console scanner, with 256 descriptors.
    void deepAndLongTrees_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<int>("nameLength");
        // The second number is the least length of a folder name. rightJustified() pads but does
        // not cut, so level 7 is "d7" and level 1200 stays "1200". In the other row, 25 names of
        // 200 characters and their slashes make 5,025.
        QTest::newRow("1,200 levels") << 1200 << 2;
        QTest::newRow("5,000-byte path") << 25 << 200;
    }
    void deepAndLongTrees()
    {
        QFETCH(int, levels);
        QFETCH(int, nameLength);
        const QString root = tree(QStringLiteral("deep-%1").arg(levels));
        QVERIFY(QDir().mkpath(root));
        QStringList expected;
        QString path = root;
        // The tree is built step by step from an open folder, because a full path longer than
        // 4,096 bytes would be refused by the system calls.
        int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        for (int level = 1; level <= levels; ++level) {
            const QByteArray name = QByteArray::number(level).rightJustified(nameLength, 'd');
            QVERIFY(::mkdirat(fd, name.constData(), 0755) == 0);
            const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            // The parent is closed as soon as its child is open, so building holds at most two
            // folders whatever the depth.
            fd = next;
            QVERIFY(fd >= 0);
            // This text serves only for comparison with the results; nothing here is opened
            // through it.
            path += QLatin1Char('/') + QString::fromLatin1(name);
            // Threats on the way down too: they are read after the walk came back up.
            if (level % 100 == 0 || level == levels || level == levels / 2) {
                // Written at every hundredth level, halfway and at the bottom: 12 files for 1,200
                // levels, where the last two cases fall on hundreds, and 2 files for 25 levels, at
                // 12 and 25.
                const int file = ::openat(fd, "x.dll", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                QVERIFY(file >= 0 && ::write(file, kEvil.constData(), size_t(kEvil.size())) == kEvil.size());
                ::close(file);
                expected << path + QStringLiteral("/x.dll");
            }
        }
        ::close(fd);
        // Makes sure that the tree really goes beyond a limit; a shorter one would pass without
        // testing anything.
        QVERIFY(path.size() > 4096 || levels > 1024);
        expected.sort();

        {
            rlimit previous {};
            QVERIFY(::getrlimit(RLIMIT_NOFILE, &previous) == 0);
            rlimit few = previous;
            // Lowers the soft limit and leaves the hard one, so it can be raised again. A walk
            // that kept a descriptor for each of 1,200 levels would run out long before the
            // bottom.
            few.rlim_cur = 256;
            QVERIFY(::setrlimit(RLIMIT_NOFILE, &few) == 0);
            // Restores the limit at the end of this block, before the console scanner is started,
            // or earlier if a check fails.
            Undo restore([previous] { ::setrlimit(RLIMIT_NOFILE, &previous); });
            MainWindow window;
            Access::scanFolder(window, root);
            QStringList found = paths(window);
            found.sort();
            QCOMPARE(found, expected);
        }

        QProcess scan;
        scan.setProcessEnvironment(m_sandbox->environment());
        // The shell sets the limit and is then replaced by the scanner, which inherits it, so the
        // exit code is the scanner's own. The scanner's path arrives as $0 and its arguments as
        // $@.
        scan.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("ulimit -n 256 && exec \"$0\" \"$@\""),
                    Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"), QStringLiteral("--database"), dbFile(),
                    root});
        QVERIFY(scan.waitForFinished(60000));
        const QString out = QString::fromUtf8(scan.readAllStandardOutput());
        QCOMPARE(scan.exitCode(), 1);
        QStringList found;
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            // Cuts the fixed ending off, which leaves the bare path for comparison with the same
            // list as the window's.
            if (line.endsWith(QLatin1String(": Test.Evil FOUND")))
                found << line.chopped(int(qstrlen(": Test.Evil FOUND")));
        }
        found.sort();
        QCOMPARE(found, expected);
    }

    // Folders the walk cannot enter (here: no descriptor left, which stops root too) are
    // told: in a notification by the window, as error lines and exit 2 by the console.
    void foldersNotEnteredAreTold()
    {
        const QString root = tree(QStringLiteral("no-descriptors"));
        QString folder = root;
        // Forty nested folders with one harmless file at the bottom, so the only thing to report
        // is the walk's failure.
        for (int level = 0; level < 40; ++level)
            folder += QStringLiteral("/d%1").arg(level);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + QStringLiteral("/clean.dll"), "clean"));

        MainWindow window;
        // Drops notifications from the window's start, so those read later belong to the scan.
        Notifications::take();
        {
            rlimit previous {};
            QVERIFY(::getrlimit(RLIMIT_NOFILE, &previous) == 0);
            // A few descriptors beyond those open now: the walk runs out far above the bottom.
            const rlim_t open
                = rlim_t(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
            rlimit few = previous;
            // The limit bounds descriptor numbers, so numbers already in use count against it.
            // Four more are far too few for a walk that goes 40 levels down.
            few.rlim_cur = open + 4;
            QVERIFY(::setrlimit(RLIMIT_NOFILE, &few) == 0);
            Undo restore([previous] { ::setrlimit(RLIMIT_NOFILE, &previous); });
            Access::scanFolder(window, root);
        }
        const QStringList told = Notifications::take();
        // One, not the number of levels left: the folder that could not be entered is counted, and
        // those below it were not met.
        QVERIFY2(told.contains(QStringLiteral("Folders that could not be scanned: 1")),
                 qPrintable(told.join(QLatin1Char('|'))));

        QProcess scan;
        scan.setProcessEnvironment(m_sandbox->environment());
        // The scanner's own start-up needs its descriptors; the walk gets a handful more.
        scan.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("ulimit -n 20 && exec \"$0\" \"$@\""),
                    Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"), QStringLiteral("--threads"),
                    QStringLiteral("1"), QStringLiteral("--database"), dbFile(), root});
        // One thread was asked for, to keep the scanner's own use of descriptors small under the
        // limit of 20.
        QVERIFY(scan.waitForFinished(60000));
        const QString out = QString::fromUtf8(scan.readAllStandardOutput() + scan.readAllStandardError());
        // Nothing was found, yet the result must not be 0, because part of the tree was not looked
        // at.
        QVERIFY2(scan.exitCode() == 2, qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral(": Too many open files. ERROR\n")), qPrintable(out));
    }

    // One folder of 200,000 files: every one is judged, in bounded time.
    void twoHundredThousandFilesInOneFolder()
    {
        const QString root = tree(QStringLiteral("wide"));
        QDir().mkpath(root);
        const QByteArray native = QFile::encodeName(root);
        for (int i = 0; i < 200000; ++i) {
            const QByteArray name = native + "/f" + QByteArray::number(i) + ".bin";
            // The threats are files 7, 20007 and so on up to 180007, ten in all. Every other file
            // holds its own number, so no two have the same content.
            QVERIFY(writeNative(name, i % 20000 == 7 ? kEvil : QByteArray::number(i)));
        }
        MainWindow window;
        QElapsedTimer timer;
        timer.start();
        Access::scanFolder(window, root);
        const qint64 elapsed = timer.elapsed();
        // Logged before the checks, so the time is known for a passing run as well as for a
        // failing one.
        qInfo("200,000 files walked and judged in %lld ms", elapsed);
        QCOMPARE(filesScanned(window), 200000);
        QCOMPARE(rows(window), 10);
        QVERIFY2(elapsed < 240000, "the walk took too long");
    }

    // Folders and files the scanning user may not read are reported as errors, named or met
    // by the walk; the rest is judged. Root reads everything, so as root the console
    // scanner is run as "nobody".
    void permissionDeniedIsReported()
    {
        const QString root = tree(QStringLiteral("denied"));
        QVERIFY(writeFile(root + QStringLiteral("/open/a.dll"), kEvil));
        QVERIFY(writeFile(root + QStringLiteral("/open/unreadable.dll"), kEvil));
        QVERIFY(writeFile(root + QStringLiteral("/closed/b.dll"), kEvil));
        QVERIFY(writeFile(root + QStringLiteral("/closed/deeper/c.dll"), kEvil));
        const QString db = root + QStringLiteral("/db/signature.db");
        QVERIFY(QDir().mkpath(QFileInfo(db).absolutePath()));
        // A copy in the tree, because the other user may have no access to the sandbox's own
        // configuration folder.
        QVERIFY(QFile::copy(dbFile(), db));

        QStringList command;
        // Root is not stopped by file modes, so the scan has to run under another user for the
        // refusals to happen. Any other user is refused by mode 0 even on files of its own.
        if (::geteuid() == 0) {
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                QSKIP("root reads every folder, and setpriv is missing to run the scan as another user");
            // Drops the user, the group and all additional groups, since one group left over could
            // still grant access. The "--" ends setpriv's options, and the scanner's command
            // follows.
            command << setpriv << QStringLiteral("--reuid=65534") << QStringLiteral("--regid=65534")
                    << QStringLiteral("--clear-groups") << QStringLiteral("--");
            // The way there must be open to that user.
            for (QString path = root; path.startsWith(m_sandbox->root()); path = QFileInfo(path).absolutePath())
                QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
            // The empty entry is the root of the tree itself. "/closed" is left out, as its mode
            // is set to 0 further down.
            for (const char *sub : {"", "/open", "/db"})
                ::chmod(QFile::encodeName(root + QLatin1String(sub)).constData(), 0755);
            ::chmod(QFile::encodeName(root + QStringLiteral("/open/a.dll")).constData(), 0644);
            ::chmod(QFile::encodeName(db).constData(), 0644);
        }
        // The modes are taken away after the files are written, since an ordinary user could not
        // create anything in a closed folder.
        QVERIFY(::chmod(QFile::encodeName(root + QStringLiteral("/open/unreadable.dll")).constData(), 0) == 0);
        QVERIFY(::chmod(QFile::encodeName(root + QStringLiteral("/closed")).constData(), 0) == 0);
        // A copy inside the sandbox: the build folder need not be open to that user.
        const QString scanner = root + QStringLiteral("/bin/brevald-scan");
        QVERIFY(QDir().mkpath(QFileInfo(scanner).absolutePath()));
        QVERIFY(QFile::copy(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"), scanner));
        ::chmod(QFile::encodeName(QFileInfo(scanner).absolutePath()).constData(), 0755);
        QVERIFY(::chmod(QFile::encodeName(scanner).constData(), 0755) == 0);
        // Without setpriv in front, the scanner itself is the first word. The lambda below starts
        // whatever comes first, so it serves both cases.
        command << scanner << QStringLiteral("--database") << db;
        QProcessEnvironment environment = m_sandbox->environment();
        // The leak checker's suppression file of an instrumented build may lie where that user
        // cannot read it; the console scanner needs none.
        environment.remove(QStringLiteral("LSAN_OPTIONS"));
        auto run = [&](const QStringList &paths, int *exitCode) {
            QProcess scan;
            scan.setProcessEnvironment(environment);
            scan.start(command.first(), command.mid(1) + paths);
            // A timeout or a crash gives -1, which neither of the expected exit codes matches.
            if (!scan.waitForFinished(60000) || scan.exitStatus() != QProcess::NormalExit)
                *exitCode = -1;
            else
                *exitCode = scan.exitCode();
            return QString::fromUtf8(scan.readAllStandardOutput() + scan.readAllStandardError());
        };
        const QString unreadable = root + QStringLiteral("/open/unreadable.dll");
        const QString closed = root + QStringLiteral("/closed");
        int walked = -1;
        // The walk meets the refused file and folder by itself; the second run gets them as
        // arguments. Both ways have to report them with the same lines.
        const QString out = run({root}, &walked);
        int named = -1;
        // The folder gets its mode back directly after this run and before any check can return,
        // so that the clean-up can enter and delete it.
        const QString namedOut = run({unreadable, closed}, &named);
        ::chmod(QFile::encodeName(closed).constData(), 0755);

        // A threat outweighs the errors: the exit code is 1 although two things could not be read.
        QCOMPARE(walked, 1);
        QVERIFY2(out.contains(root + QStringLiteral("/open/a.dll: Test.Evil FOUND")), qPrintable(out));
        QVERIFY2(out.contains(unreadable + QStringLiteral(": Access denied. ERROR\n")), qPrintable(out));
        QVERIFY2(out.contains(closed + QStringLiteral(": Access denied. ERROR\n")), qPrintable(out));
        // Just open/a.dll. The database copy and the scanner copy also lie in this tree, but they
        // are not among the kinds of file a walk scans, and the unreadable file is not counted.
        QVERIFY2(out.contains(QStringLiteral("Files scanned: 1\n")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("Threats found: 1\n")), qPrintable(out));
        // One for the file and one for the closed folder. What lies inside that folder is not met,
        // so b.dll and deeper/c.dll add no errors.
        QVERIFY2(out.contains(QStringLiteral("Errors: 2\n")), qPrintable(out));

        // Nothing found, something not read: not a clean result.
        QCOMPARE(named, 2);
        QVERIFY2(namedOut.contains(unreadable + QStringLiteral(": Access denied. ERROR\n")), qPrintable(namedOut));
        QVERIFY2(namedOut.contains(closed + QStringLiteral(": Access denied. ERROR\n")), qPrintable(namedOut));
        QVERIFY2(namedOut.contains(QStringLiteral("Threats found: 0\n")), qPrintable(namedOut));
    }
};

// The window and its table are widgets, so this test needs the full application object and not the
// one without a GUI.
QTEST_MAIN(FaultScan)
#include "tst_fault_scan.moc"
