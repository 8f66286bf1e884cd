// The real-time watch with real file-system notifications in sandbox folders. A file is
// "judged" when the verdict sees it; only a malicious file (the anti-malware test file) leaves
// a trace, so every case uses one.
#include "mainwindow.h"
#include "windowaccess.h"

#include "app/dialogs.h"

#include "archivefixture.h"
#include "sandbox.h"
#include "testfiles.h"
#include "watchfixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <functional>
#include <memory>

#include <cstdio>

namespace {

const QByteArray kEicar = TestFiles::antiMalwareTestFile();
// An upper bound only: the QTRY macros return as soon as their condition holds, so a generous
// value costs time just when a case fails. kQuietMs, in contrast, is waited out in full, because
// the absence of a row cannot be awaited.
constexpr int kNoticeMs = 10000;
// Longer than a file takes to count as settled.
constexpr int kQuietMs = 800;

using TestFiles::writeAll;

// Reads the path from the third column of the window's table. Duplicates are kept, so a file
// judged twice makes the list longer, and a row without an item counts as an empty string instead
// of vanishing. Sorting makes comparisons independent of the order in which files were judged.
QStringList threatPaths(MainWindow &window)
{
    auto *table = window.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    QStringList paths;
    for (int row = 0; table && row < table->rowCount(); ++row)
        paths << (table->item(row, 2) ? table->item(row, 2)->text() : QString());
    paths.sort();
    return paths;
}

} // namespace

// The cases follow one pattern: prepare a folder, switch the watch on, change something, then wait
// for the table of threats. Where nothing more may happen, settle() and a fixed wait come before
// the final comparison.
class RealTimeWatchTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newFileJudgedOnce_data();
    void newFileJudgedOnce();
    void twoFilesInOneNotification();
    void arrivalJudgedOnceSettled_data();
    void arrivalJudgedOnceSettled();
    void changesNotJudged_data();
    void changesNotJudged();
    void deletedAndCreatedAgainIsJudgedAgain();
    void settingStartsAndStopsTheWatch();
    void savedSettingRunsTheWatchFromStartUp();
    void crowdedFolderPastTheWatchLimit();

private:
    QString folder(const QString &key) const;
    // Returns once every notification about the folder so far has been handled: a clean
    // marker file is created and waited for in the window's snapshot.
    void settle(MainWindow &window, const QString &path);

    std::unique_ptr<Sandbox> m_sandbox;
    // Grows with each call of settle() and is not reset between cases, so marker names do not
    // repeat.
    int m_markers = 0;
};

void RealTimeWatchTest::init()
{
    // Ending the old sandbox first matters because the environment is shared by the whole process;
    // the other way round, the old one's end could undo what the new one has set.
    m_sandbox.reset(); // before the next one takes over the environment
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    // "Save Settings" answers with a message box.
    Dialogs::setRecording(true);
    // Checks that the sandbox came with its signature file before any case spends its time waiting
    // for a verdict.
    QVERIFY(QFileInfo(m_sandbox->appDir() + QStringLiteral("/config/signature.db")).isFile());
}

void RealTimeWatchTest::cleanup()
{
    m_sandbox.reset();
}

// Two keys are special: "temp" is the tmp folder under the sandbox root and "home" is the home
// folder itself. Any other key is taken as the name of a folder inside home, so "Downloads" gives
// home/Downloads.
QString RealTimeWatchTest::folder(const QString &key) const
{
    if (key == QLatin1String("temp"))
        return m_sandbox->root() + QStringLiteral("/tmp");
    if (key == QLatin1String("home"))
        return m_sandbox->home();
    return m_sandbox->home() + QLatin1Char('/') + key;
}

void RealTimeWatchTest::settle(MainWindow &window, const QString &path)
{
    // A new name each time is essential: with a repeated one the snapshot would already contain
    // it, and the wait below would end before the latest notifications had been handled.
    const QString marker = QStringLiteral("marker-") + QString::number(++m_markers) + QStringLiteral(".txt");
    writeAll(path + QLatin1Char('/') + marker, QByteArrayLiteral("clean"));
    // The snapshot is keyed by folder path, so the path passed in must be spelt the way the window
    // stores it; an unknown key yields an empty value and the wait runs out. The macro runs the
    // event loop between its looks, which is what lets notifications through.
    QTRY_VERIFY_WITH_TIMEOUT(window._currContents.value(path).contains(marker), kNoticeMs);
}

void RealTimeWatchTest::newFileJudgedOnce_data()
{
    // One row for each watched folder the case tries, given as a key for folder().
    QTest::addColumn<QString>("key");
    QTest::newRow("Desktop") << QStringLiteral("Desktop");
    QTest::newRow("Downloads") << QStringLiteral("Downloads");
    QTest::newRow("Documents") << QStringLiteral("Documents");
    QTest::newRow("temporary folder") << QStringLiteral("temp");
    QTest::newRow("home folder") << QStringLiteral("home");
}

void RealTimeWatchTest::newFileJudgedOnce()
{
    QFETCH(QString, key);
    const QString watched = folder(key);

    MainWindow window;
    // The watch has to be on before the file is written, because files already present when it
    // starts are not judged.
    MainWindowTestAccess::setRealTime(window, true);
    const QString path = watched + QStringLiteral("/eicar.exe");
    writeAll(path, kEicar);

    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window), QStringList {path}, kNoticeMs);
    // The first comparison stops at the first match, so a second row could still be on its way.
    // After another round of notifications the list must be unchanged.
    settle(window, watched);
    QCOMPARE(threatPaths(window), QStringList {path});

    // Saved at once, not only when a scan ends.
    QFile history(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
    // Read while the window is still open, so a history written only on closing would not be found
    // here.
    QVERIFY(history.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(history.readAll()).contains(path));
}

void RealTimeWatchTest::twoFilesInOneNotification()
{
    // Both files are written without returning to the event loop, so the watch may learn of them
    // through a single change of the folder and must pick out both names.
    const QString watched = folder(QStringLiteral("Downloads"));
    MainWindow window;
    MainWindowTestAccess::setRealTime(window, true);

    // No events are handled between the two writes.
    writeAll(watched + QStringLiteral("/one.exe"), kEicar);
    // The extra newline gives the second file different bytes from the first, so the two are
    // distinct contents as well as distinct names.
    writeAll(watched + QStringLiteral("/two.exe"), kEicar + "\n");

    QTRY_COMPARE_WITH_TIMEOUT(
        threatPaths(window), (QStringList {watched + QStringLiteral("/one.exe"), watched + QStringLiteral("/two.exe")}),
        kNoticeMs);
}

// Names the things that act() can do to a folder, so that one pair of test functions covers many
// kinds of change; the data tables choose the action and, where a threat is due, the name expected
// in the table.
enum Action {
    Rename,
    TemporaryNameThenFinal,
    NewAndDeleted,
    ChangedInPlace,
    CreatedEmptyThenWritten,
    WrittenAfterADelay,
    ReplacedThroughRename,
    HiddenFile,
    FileInSubfolder,
    NewSubfolder,
    AnyName,
    NoExtension,
    ZippedThreat
};
// Lets the test data columns carry an Action, since their values are stored through Qt's meta-type
// system. It stands at global scope, which is why the enum is outside the unnamed namespace.
Q_DECLARE_METATYPE(Action)

namespace {

// What one of the cases does in a folder that holds "old.exe" (malicious), "listed.exe" and
// "notes.txt" (both clean) and a subfolder "sub", all there before the watch began.
void act(Action action, const QDir &dir, const std::function<void()> &settle)
{
    // The settle callback lets an action wait halfway until the watch has taken in its first step,
    // without this function having to know the window.
    switch (action) {
    case Rename:
        // The content was there before the watch and so is not judged under its old name; the new
        // name is what makes it an arrival.
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("old.exe")), dir.filePath(QStringLiteral("new.exe"))));
        break;
    case TemporaryNameThenFinal:
        // The empty .part file is seen first. It is then filled and renamed without returning to
        // the event loop, so only the final name can be found with the content in it, and the
        // expected row names setup.exe.
        writeAll(dir.filePath(QStringLiteral("setup.exe.part")), QByteArray());
        settle();
        writeAll(dir.filePath(QStringLiteral("setup.exe.part")), kEicar);
        QVERIFY(
            QFile::rename(dir.filePath(QStringLiteral("setup.exe.part")), dir.filePath(QStringLiteral("setup.exe"))));
        break;
    case NewAndDeleted:
        // One name goes and one comes, so the folder holds as many entries as before; a watch that
        // compared only the number of names would see no change.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("notes.txt"))));
        writeAll(dir.filePath(QStringLiteral("new.exe")), kEicar);
        break;
    case ChangedInPlace:
        // The name is already in the snapshot, so the list of names stays the same and only the
        // content tells that something happened.
        writeAll(dir.filePath(QStringLiteral("listed.exe")), kEicar);
        break;
    case CreatedEmptyThenWritten: {
        // The way shells and editors save: the name appears first, the content a moment later.
        QFile file(dir.filePath(QStringLiteral("saved.exe")));
        // The file stays open through both pauses. The first 10 bytes are flushed and are not the
        // whole test file; the rest reaches the disk when the QFile is closed on leaving this
        // block. A look in between meets an incomplete file and must not be the last one.
        QVERIFY(file.open(QIODevice::WriteOnly));
        QTest::qWait(150);
        file.write(kEicar.left(10));
        file.flush();
        QTest::qWait(150);
        file.write(kEicar.mid(10));
        break;
    }
    case WrittenAfterADelay:
        writeAll(dir.filePath(QStringLiteral("late.exe")), QByteArray());
        settle();
        // Waits until the empty file has had time to count as settled, so the content arrives for
        // a file that has already been looked at once.
        QTest::qWait(kQuietMs);
        writeAll(dir.filePath(QStringLiteral("late.exe")), kEicar);
        break;
    case ReplacedThroughRename:
        writeAll(dir.filePath(QStringLiteral("listed.exe.new")), kEicar);
        // The C function is used because it replaces an existing target, whereas QFile::rename()
        // refuses when the new name is taken. The name listed.exe stays in the folder throughout
        // while the file behind it becomes another one.
        QVERIFY(::rename(QFile::encodeName(dir.filePath(QStringLiteral("listed.exe.new"))).constData(),
                         QFile::encodeName(dir.filePath(QStringLiteral("listed.exe"))).constData())
                == 0);
        break;
    case HiddenFile:
        writeAll(dir.filePath(QStringLiteral(".eicar.exe")), kEicar);
        break;
    case FileInSubfolder:
        // The subfolder was there before the watch began, and the change happens one level below
        // the watched folder.
        writeAll(dir.filePath(QStringLiteral("sub/eicar.exe")), kEicar);
        break;
    case NewSubfolder:
        // The folder's name ends in .exe, so a check by name alone would take it for a program;
        // the malicious file lies inside it.
        QVERIFY(dir.mkdir(QStringLiteral("fresh.exe")));
        writeAll(dir.filePath(QStringLiteral("fresh.exe/eicar.exe")), kEicar);
        break;
    case AnyName:
        writeAll(dir.filePath(QStringLiteral("eicar.com")), kEicar);
        break;
    case NoExtension:
        writeAll(dir.filePath(QStringLiteral("installer")), kEicar);
        break;
    case ZippedThreat: {
        using namespace ArchiveFixture;
        // The threat sits in the archive as eicar.com, but the row expected in the table names
        // report.zip, the file that arrived.
        writeAll(dir.filePath(QStringLiteral("report.zip")),
                 bytes({"zip"}, {file("eicar.com", kEicar)}, dir.filePath(QStringLiteral("sub"))));
        break;
    }
    }
}

} // namespace

void RealTimeWatchTest::arrivalJudgedOnceSettled_data()
{
    // The second column is the one name that may appear in the table, relative to the watched
    // folder. Names used on the way, such as setup.exe.part or listed.exe.new, must not show up
    // beside it.
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("judged");
    QTest::newRow("renamed") << Rename << QStringLiteral("new.exe");
    QTest::newRow("written under a temporary name, then renamed")
        << TemporaryNameThenFinal << QStringLiteral("setup.exe");
    QTest::newRow("one new and one deleted name") << NewAndDeleted << QStringLiteral("new.exe");
    QTest::newRow("changed in place") << ChangedInPlace << QStringLiteral("listed.exe");
    QTest::newRow("created empty, then written") << CreatedEmptyThenWritten << QStringLiteral("saved.exe");
    QTest::newRow("written after a delay") << WrittenAfterADelay << QStringLiteral("late.exe");
    QTest::newRow("replaced through a rename") << ReplacedThroughRename << QStringLiteral("listed.exe");
    QTest::newRow("of a kind the folder scan passes over") << AnyName << QStringLiteral("eicar.com");
    QTest::newRow("without an extension") << NoExtension << QStringLiteral("installer");
    QTest::newRow("a zip holding a threat") << ZippedThreat << QStringLiteral("report.zip");
}

void RealTimeWatchTest::arrivalJudgedOnceSettled()
{
    QFETCH(Action, action);
    QFETCH(QString, judged);
    const QString watched = folder(QStringLiteral("Downloads"));
    const QDir dir(watched);
    // Written before the watch is switched on. old.exe is malicious, so if files already present
    // were judged, its row would spoil each exact comparison below.
    writeAll(dir.filePath(QStringLiteral("old.exe")), kEicar);
    writeAll(dir.filePath(QStringLiteral("listed.exe")), QByteArrayLiteral("clean"));
    writeAll(dir.filePath(QStringLiteral("notes.txt")), QByteArrayLiteral("clean"));
    QVERIFY(dir.mkpath(QStringLiteral("sub")));

    MainWindow window;
    MainWindowTestAccess::setRealTime(window, true);
    act(action, dir, [&] { settle(window, watched); });

    // The whole list is compared, so this also fails when another name was judged in addition to
    // the expected one.
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window), QStringList {dir.filePath(judged)}, kNoticeMs);
    // Once for this content: later notifications, a look that changes nothing, a touch and a
    // rewrite with the same bytes add no row.
    QVERIFY(QFile::setPermissions(dir.filePath(judged), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    settle(window, watched);
    QTest::qWait(kQuietMs);
    QCOMPARE(threatPaths(window), QStringList {dir.filePath(judged)});
    // Read back instead of taken from kEicar, because the judged file may be a zip; the rewrite
    // below must give exactly the bytes that are there.
    const QByteArray content = TestFiles::readAll(dir.filePath(judged));
    QTest::qWait(20); // another modification time
    writeAll(dir.filePath(judged), content);
    settle(window, watched);
    // Twice the quiet time, so that the rewritten file can settle and be looked at again before
    // the list is compared for the last time.
    QTest::qWait(2 * kQuietMs);
    QCOMPARE(threatPaths(window), QStringList {dir.filePath(judged)});
}

void RealTimeWatchTest::changesNotJudged_data()
{
    // No column for an expected name is needed, since each of these changes must leave the table
    // empty.
    QTest::addColumn<Action>("action");
    QTest::newRow("hidden file") << HiddenFile;
    QTest::newRow("file in a subfolder") << FileInSubfolder;
    QTest::newRow("new subfolder") << NewSubfolder;
}

void RealTimeWatchTest::changesNotJudged()
{
    QFETCH(Action, action);
    const QString watched = folder(QStringLiteral("Desktop"));
    const QDir dir(watched);
    // The malicious old.exe lies here untouched, so an empty table at the end also shows that
    // notifications about other files do not lead to it being judged.
    writeAll(dir.filePath(QStringLiteral("old.exe")), kEicar);
    writeAll(dir.filePath(QStringLiteral("notes.txt")), QByteArrayLiteral("clean"));
    QVERIFY(dir.mkdir(QStringLiteral("sub")));

    MainWindow window;
    MainWindowTestAccess::setRealTime(window, true);
    act(action, dir, [&] { settle(window, watched); });

    // Two rounds: the change itself, and a later notification that must not pick up what
    // the change left unjudged; then long enough for anything waiting to settle.
    settle(window, watched);
    settle(window, watched);
    QTest::qWait(kQuietMs);
    QCOMPARE(threatPaths(window), QStringList {});
}

void RealTimeWatchTest::deletedAndCreatedAgainIsJudgedAgain()
{
    const QString watched = folder(QStringLiteral("Documents"));
    const QString path = watched + QStringLiteral("/eicar.exe");
    MainWindow window;
    MainWindowTestAccess::setRealTime(window, true);

    writeAll(path, kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window).size(), 1, kNoticeMs);
    QVERIFY(QFile::remove(path));
    // The watch must have noticed the deletion before the file is written again. If both happened
    // between two looks, the name would be in the snapshot before and after, and the case would no
    // longer test a new arrival.
    QTRY_VERIFY_WITH_TIMEOUT(!window._currContents.value(watched).contains(QStringLiteral("eicar.exe")), kNoticeMs);
    // The deletion itself leaves the old row in the table; a threat that is gone from the disk
    // stays listed.
    QCOMPARE(threatPaths(window).size(), 1);
    // A threat found again adds no row: the row goes, so that the new file's shows.
    window.findChild<QTableWidget *>(QStringLiteral("tableWidget"))->setRowCount(0);

    // The same name and the same bytes as before: what makes the file due for judging again is
    // that it had disappeared in between.
    writeAll(path, kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window), (QStringList {path}), kNoticeMs);
}

void RealTimeWatchTest::settingStartsAndStopsTheWatch()
{
    const QString watched = folder(QStringLiteral("Desktop"));
    MainWindow window;
    MainWindowTestAccess::setRealTime(window, false);
    // While the watch is off this pointer is null; the checks below use it as the sign of whether
    // the watch runs.
    QVERIFY(!window._sysWatcher);

    writeAll(watched + QStringLiteral("/before.exe"), kEicar);
    // Nothing should happen here, so there is no condition to wait for, only a span of time to let
    // pass.
    QTest::qWait(500);
    QCOMPARE(threatPaths(window), QStringList {});

    // Switched on: what is there already is not judged, what comes is.
    MainWindowTestAccess::setRealTime(window, true);
    QVERIFY(window._sysWatcher);
    // Looked up without a wait in between, so the snapshot must already be filled when the
    // switch-on returns. Being in it is what marks before.exe as known, and the next comparison
    // shows that it got no row.
    QVERIFY(window._currContents.value(watched).contains(QStringLiteral("before.exe")));
    writeAll(watched + QStringLiteral("/first.exe"), kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window), QStringList {watched + QStringLiteral("/first.exe")}, kNoticeMs);

    // A save that leaves it on does not add a second set of watchers.
    const QFileSystemWatcher *newest = window._sysWatcher;
    MainWindowTestAccess::setRealTime(window, true);
    // The same object has to be in place after the second save. A second set of watchers would
    // report each change twice.
    QCOMPARE(window._sysWatcher, newest);
    writeAll(watched + QStringLiteral("/second.exe"), kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window).size(), 2, kNoticeMs);
    settle(window, watched);
    QCOMPARE(threatPaths(window),
             (QStringList {watched + QStringLiteral("/first.exe"), watched + QStringLiteral("/second.exe")}));

    // Switched off: the watchers are gone and nothing is judged.
    QPointer<QFileSystemWatcher> last = window._sysWatcher;
    MainWindowTestAccess::setRealTime(window, false);
    QVERIFY(!window._sysWatcher);
    // A QPointer turns null when its object is destroyed, so this shows that the watcher is really
    // deleted by now and not merely dropped from the window's member.
    QVERIFY(!last);
    QVERIFY(window._currContents.isEmpty());
    writeAll(watched + QStringLiteral("/third.exe"), kEicar);
    QTest::qWait(1000);
    // Still the rows of first.exe and second.exe; switching off does not clear the table.
    QCOMPARE(threatPaths(window).size(), 2);

    // And on again.
    MainWindowTestAccess::setRealTime(window, true);
    // third.exe was written while the watch was off and is part of the new snapshot, so the count
    // rises from 2 to 3 through fourth.exe alone.
    writeAll(watched + QStringLiteral("/fourth.exe"), kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window).size(), 3, kNoticeMs);
    QVERIFY(threatPaths(window).contains(watched + QStringLiteral("/fourth.exe")));
}

void RealTimeWatchTest::savedSettingRunsTheWatchFromStartUp()
{
    const QString watched = folder(QStringLiteral("Desktop"));
    {
        // This window lives only inside the block. It is destroyed before the next one is built,
        // so the saved setting is the only thing that can carry the watch over.
        MainWindow window;
        QVERIFY(!window._sysWatcher);
        auto *box = window.findChild<QCheckBox *>(QStringLiteral("rtp_check"));
        auto *save = window.findChild<QPushButton *>(QStringLiteral("pushButton_10"));
        QVERIFY(box && save);
        // Goes through the real check box and the save button instead of the test access, because
        // saving is part of what is tested here.
        box->setChecked(true);
        save->click();
        QVERIFY(window._sysWatcher);
    }

    MainWindow window;
    // No setting is touched in this second window, so a running watch can only come from what the
    // first one saved.
    QVERIFY(window._sysWatcher);
    writeAll(watched + QStringLiteral("/eicar.exe"), kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window), QStringList {watched + QStringLiteral("/eicar.exe")}, kNoticeMs);

    auto *box = window.findChild<QCheckBox *>(QStringLiteral("rtp_check"));
    box->setChecked(false);
    window.findChild<QPushButton *>(QStringLiteral("pushButton_10"))->click();
    QVERIFY(!window._sysWatcher);
}

namespace {

// Kept at file scope because Qt's message handler is a plain function pointer and cannot carry
// state of its own.
QStringList g_watchWarnings;
QtMessageHandler g_previousHandler = nullptr;

void keepWatchWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Keeps only warnings that speak of a watch. Every message, kept or not, is then passed to the
    // handler that was active before, so the test's own output stays complete.
    if (type == QtWarningMsg && message.contains(QLatin1String("watch")))
        g_watchWarnings << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

void RealTimeWatchTest::crowdedFolderPastTheWatchLimit()
{
    // The kernel's limit of watches is lowered only inside a user namespace of this case's
    // own (the limit of the machine stays as it is): the case runs itself again in one.
    const QByteArray limitVariable = QByteArrayLiteral("BREVALD_TEST_WATCH_LIMIT");
    // The limit lies well below the number of files, so the watches must run out while Downloads
    // is being set up.
    constexpr int kLimit = 60;
    constexpr int kCrowd = 200;
    // As in a case that needs rights of its own, the variable separates the outer run from the
    // inner one. It also hands the limit to the shell command, which writes it to the kernel
    // setting.
    if (qEnvironmentVariableIsEmpty(limitVariable.constData())) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(limitVariable), QString::number(kLimit));
        QProcess inside;
        inside.setProcessEnvironment(environment);
        inside.setProcessChannelMode(QProcess::MergedChannels);
        // -U and -r give a user namespace in which the process appears as root and may try to set
        // its limit. The argument after the script text becomes $0, so exec "$0" starts this test
        // program again with only this case. Exit code 77 is reserved for a limit that could not
        // be written.
        inside.start(QStringLiteral("unshare"),
                     {QStringLiteral("-Ur"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("echo \"$BREVALD_TEST_WATCH_LIMIT\" > /proc/sys/user/max_inotify_watches "
                                     "|| exit 77; exec \"$0\" crowdedFolderPastTheWatchLimit"),
                      QCoreApplication::applicationFilePath()});
        QVERIFY(inside.waitForFinished(60000)); // a watch that hangs fails here
        const QString output = QString::fromLocal8Bit(inside.readAll());
        if (inside.exitCode() == 77 || output.contains(QLatin1String("unshare failed")))
            QSKIP("no user namespace of its own for this case here");
        // The exit status is checked as well because the exit code means nothing after a crash.
        // Only the last 3000 characters are shown, where the failure is most likely to be.
        QVERIFY2(inside.exitStatus() == QProcess::NormalExit && inside.exitCode() == 0, qPrintable(output.right(3000)));
        return;
    }

    // Downloads holds more files than the kernel grants watches; Documents comes after it.
    QVERIFY(WatchFixture::fillFolder(folder(QStringLiteral("Downloads")), kCrowd));
    MainWindow window;
    // Emptied and hooked up right before the watch starts, so the count below covers the switch-on
    // and the arrivals but not the building of the window.
    g_watchWarnings.clear();
    g_previousHandler = qInstallMessageHandler(keepWatchWarnings);
    MainWindowTestAccess::setRealTime(window, true);

    // Listed in sorted order, Documents before Downloads, because threatPaths() sorts its result.
    // One arrival is in the crowded folder and one in the folder set up after it, so both must
    // still be watched once the limit is reached.
    const QStringList arrivals {folder(QStringLiteral("Documents")) + QStringLiteral("/eicar.exe"),
                                folder(QStringLiteral("Downloads")) + QStringLiteral("/eicar.exe")};
    for (const QString &path : arrivals)
        writeAll(path, kEicar);
    QTRY_COMPARE_WITH_TIMEOUT(threatPaths(window), arrivals, kNoticeMs);
    // The earlier handler goes back before the collected warnings are examined, so nothing logged
    // from here on can change them.
    qInstallMessageHandler(g_previousHandler);
    // Told once, not once for every file past the limit.
    QCOMPARE(g_watchWarnings.size(), 1);
    // Taking the first entry relies on the count checked just before, which returns early when the
    // list is empty.
    QVERIFY2(g_watchWarnings.first().contains(QLatin1String("limit")), qPrintable(g_watchWarnings.first()));
}

QTEST_MAIN(RealTimeWatchTest)
#include "tst_realtimewatch.moc"
