// The window's process guard and startup cleaning: the start-up sequence and the
// running-process check with real processes, the real lister and logging stand-ins for
// "taskkill" (in front of the real one) and "rclean.exe".
#include "guardfixture.h"
#include "sandbox.h"
#include "fixturedb.h"

#include "mainwindow.h"
#include "windowaccess.h"
#include "platform/userfolders.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTableWidget>
#include <QtTest>

namespace {

const QString kRunHklm = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kRunHkcu = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// The kill tool as the window meets it: a stand-in that logs its arguments and hands them
// to the real tool, so a test sees both what the guard asked for and that the right process
// ended.
bool installLoggingTaskkill(const QString &folder)
{
    // The real tool goes in under another name, then the logging script takes its place. The
    // script finds its neighbour through its own folder ($0) and passes "$@" on, which keeps
    // arguments with blanks whole.
    return GuardFixture::installCompanion(QStringLiteral("taskkill"), folder, QStringLiteral("taskkill.real"))
        && GuardFixture::writeLoggingStandIn(folder, QStringLiteral("taskkill"),
                                             "exec \"$(dirname \"$0\")/taskkill.real\" \"$@\"\n");
}

// The window's signature database, holding only the given digests.
bool writeSignatures(const MainWindow &window, const QStringList &digests)
{
    // The path follows window.appLocation, so a test that moves the application folder must do
    // that before calling this.
    const QString file = window.appLocation + QStringLiteral("/config/signature.db");
    QDir().mkpath(QFileInfo(file).absolutePath());
    FixtureDb::Rows rows;
    for (const QString &digest : digests)
        rows.append({QStringLiteral("Test.Guard.Sleeper"), digest});
    // Created with the password from the window's own configuration, so that the window can open
    // it.
    return FixtureDb::create(file, window.config().databasePassword, rows);
}

// One entry per table row, duplicates included, so that tests can count how often a path was
// reported. Without a table the list is empty.
QStringList threatPaths(MainWindow &window)
{
    QStringList paths;
    auto *table = window.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    if (!table)
        return paths;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (const QTableWidgetItem *item = table->item(row, 2))
            paths << item->text();
    }
    return paths;
}

} // namespace

class TestGuardWindow : public QObject
{
    Q_OBJECT

private slots:
    void startupSequence();
    void registryCleanRunsCompanionOnce();
    void guardEndsMaliciousProcess();
    void guardIgnoresStaleList();
    void guardListWithoutNumbers();
};

void TestGuardWindow::startupSequence()
{
    Sandbox sandbox;
    const QString app = sandbox.appDir();
    QVERIFY(GuardFixture::writeLoggingStandIn(app, QStringLiteral("taskkill")));
    // The run-once companion records what the autostart keys hold when it is started.
    const QString hklmFile = Platform::registryKeyFile(kRunHklm);
    const QString hkcuFile = Platform::registryKeyFile(kRunHkcu);
    // Copying both key files at the moment the companion starts shows whether the cleaning came
    // before it. The single quotes keep paths with blanks in one piece.
    QVERIFY(GuardFixture::writeLoggingStandIn(app, QStringLiteral("rclean.exe"),
                                              "cat '" + QFile::encodeName(hklmFile) + "' '"
                                                  + QFile::encodeName(hkcuFile)
                                                  + "' > \"$(dirname \"$0\")/keys-seen\"\n"));

    // Four values for the cleaning to judge. Vendor and Tool lie under "C:\Program Files" and must
    // stay, Tool even with a quote in front and an argument behind. Dropper lies elsewhere and
    // must go, and so must Updater, whose folder is written in lower case.
    Platform::RegistryKey(kRunHklm).setValue(QStringLiteral("Vendor"),
                                             QStringLiteral("C:\\Program Files (x86)\\V\\v.exe"));
    Platform::RegistryKey(kRunHklm).setValue(QStringLiteral("Dropper"), QStringLiteral("C:\\Windows\\Temp\\d.exe"));
    Platform::RegistryKey(kRunHkcu).setValue(QStringLiteral("Updater"), QStringLiteral("c:\\program files\\u\\u.exe"));
    Platform::RegistryKey(kRunHkcu).setValue(QStringLiteral("Tool"),
                                             QStringLiteral("\"C:\\Program Files\\T\\t.exe\" /min"));
    // The folder comes as a full path, while sandbox.writeFile() takes one relative to the root,
    // hence the mid() below: with root "/tmp/s" (6 characters), "/tmp/s/x/Startup" is cut at 7 and
    // gives "x/Startup".
    const QString startup = Platform::startupFolder();
    const QString shortcut
        = sandbox.writeFile(startup.mid(sandbox.root().size() + 1) + QStringLiteral("/Player.Lnk"), "x");
    // A plain file next to the shortcut, which must survive. The shortcut's ending is "Lnk", so
    // its removal cannot depend on a lower-case ending.
    const QString note = sandbox.writeFile(startup.mid(sandbox.root().size() + 1) + QStringLiteral("/readme.txt"), "x");

    // Construction runs the whole start-up sequence, so everything above has to be in place by
    // now.
    MainWindow window;

    QVERIFY(Platform::RegistryKey(kRunHklm).contains(QStringLiteral("Vendor")));
    QVERIFY(!Platform::RegistryKey(kRunHklm).contains(QStringLiteral("Dropper")));
    QVERIFY(!Platform::RegistryKey(kRunHkcu).contains(QStringLiteral("Updater")));
    QVERIFY(Platform::RegistryKey(kRunHkcu).contains(QStringLiteral("Tool")));

    // A list with one empty list in it: one call without arguments, which is not the same as no
    // call.
    QCOMPARE(GuardFixture::loggedCalls(app, QStringLiteral("rclean.exe")), QList<QStringList> {QStringList()});
    const QByteArray seen = GuardFixture::readAll(app + QStringLiteral("/keys-seen"));
    QVERIFY(seen.contains("Vendor"));
    QVERIFY(seen.contains("Tool"));
    // The removed values were already gone when the companion looked, so the keys are cleaned
    // first and the companion runs afterwards.
    QVERIFY(!seen.contains("Dropper"));
    QVERIFY(!seen.contains("Updater"));

    const QList<QStringList> kills = GuardFixture::loggedCalls(app, QStringLiteral("taskkill"));
    // The names in the exact order and letter case in which the tool is called, one call per name.
    const QStringList names {QStringLiteral("hkcmd.exe"),      QStringLiteral("igfxtray.exe"),
                             QStringLiteral("igfxpers.exe"),   QStringLiteral("wscript.exe"),
                             QStringLiteral("movies.exe"),     QStringLiteral("Photo.exe"),
                             QStringLiteral("New Folder.exe"), QStringLiteral("RegSvr.exe")};
    // Ends the test on a mismatch, which keeps kills.at(i) below within range.
    QCOMPARE(kills.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(kills.at(i), (QStringList {QStringLiteral("/im"), names.at(i), QStringLiteral("/f")}));

    QVERIFY(!QFile::exists(shortcut));
    QVERIFY(QFile::exists(note));
}

void TestGuardWindow::registryCleanRunsCompanionOnce()
{
    // The window is built before the companion is installed in its new folder, so the log there
    // starts empty and the counts below belong to the direct calls.
    Sandbox sandbox;
    MainWindow window;
    // In a folder whose name holds a blank, which the command line must keep in one piece.
    const QString app = sandbox.root() + QStringLiteral("/opt/Brevald Antivirus");
    window.appLocation = app + QLatin1Char('/');
    QVERIFY(GuardFixture::writeLoggingStandIn(app, QStringLiteral("rclean.exe")));
    // A number instead of a command line: it names no program and must be removed as well.
    Platform::RegistryKey(kRunHkcu).setValue(QStringLiteral("Number"), 7);

    MainWindowTestAccess::startupRegistryClean(window);
    QCOMPARE(GuardFixture::loggedCalls(app, QStringLiteral("rclean.exe")).size(), 1);
    QVERIFY(!Platform::RegistryKey(kRunHkcu).contains(QStringLiteral("Number")));
    MainWindowTestAccess::startupRegistryClean(window);
    // The log adds up, so 2 means one more run: the companion starts once per call, not once per
    // window.
    QCOMPARE(GuardFixture::loggedCalls(app, QStringLiteral("rclean.exe")).size(), 2);
}

void TestGuardWindow::guardEndsMaliciousProcess()
{
    Sandbox sandbox;
    MainWindow window;
    QVERIFY(installLoggingTaskkill(sandbox.appDir()));
    // The lister lies in an application folder whose path holds a blank.
    const QString app = sandbox.root() + QStringLiteral("/opt/Brevald Antivirus");
    window.appLocation = app + QLatin1Char('/');
    QVERIFY(GuardFixture::installCompanion(QStringLiteral("process.exe"), app));

    const QString evil = sandbox.home() + QStringLiteral("/Downloads/New Folder/dropper bin");
    const QString digest = GuardFixture::makeUniqueProgram(evil);
    QVERIFY(!digest.isEmpty());
    const QString innocent = sandbox.home() + QStringLiteral("/Downloads/innocent");
    QVERIFY(!GuardFixture::makeUniqueProgram(innocent).isEmpty());
    QVERIFY(writeSignatures(window, {digest}));

    RunningProgram first;
    RunningProgram second;
    RunningProgram bystander;
    QVERIFY(first.start(evil));
    QVERIFY(second.start(evil));
    QVERIFY(bystander.start(innocent));
    const QString firstPid = QString::number(first.pid());
    const QString secondPid = QString::number(second.pid());

    MainWindowTestAccess::scanProcesses(window);

    QVERIFY(first.waitEnded());
    QVERIFY(second.waitEnded());
    QVERIFY(bystander.stillRunning());
    // Both are ended; the one program is one threat, one row.
    QCOMPARE(threatPaths(window).count(QFileInfo(evil).absoluteFilePath()), 1);
    QVERIFY(!threatPaths(window).contains(QFileInfo(innocent).absoluteFilePath()));

    const QList<QStringList> kills = GuardFixture::loggedCalls(sandbox.appDir(), QStringLiteral("taskkill"));
    QVERIFY(kills.contains(QStringList {QStringLiteral("/pid"), firstPid, QStringLiteral("/f")}));
    QVERIFY(kills.contains(QStringList {QStringLiteral("/pid"), secondPid, QStringLiteral("/f")}));
    QVERIFY(!QFile::exists(app + QStringLiteral("/file.txt")));
}

void TestGuardWindow::guardIgnoresStaleList()
{
    // No lister in the application folder: a list left behind by an earlier run names a
    // process number that now belongs to someone else, and must not be acted on.
    Sandbox sandbox;
    MainWindow window;
    // Installed after the window was built: the kills of the start-up sequence would otherwise be
    // in the log, which must be empty at the end.
    QVERIFY(installLoggingTaskkill(sandbox.appDir()));
    const QString program = sandbox.home() + QStringLiteral("/Downloads/reused");
    // The program counts as malicious, so acting on the old list would really end it; with an
    // unknown digest the test would pass for the wrong reason.
    QVERIFY(writeSignatures(window, {GuardFixture::makeUniqueProgram(program)}));
    RunningProgram running;
    QVERIFY(running.start(program));
    const QString listFile = sandbox.appDir() + QStringLiteral("/file.txt");
    QFile stale(listFile);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // The lister's line format: path, "$#", process number, newline. The number is that of the
    // live process, so the line is valid in every respect but its age.
    stale.write(QFile::encodeName(program) + "$#" + QByteArray::number(running.pid()) + "\n");
    // Closing writes the buffered line out, so the list is on disk before the check begins.
    stale.close();

    MainWindowTestAccess::scanProcesses(window);

    QVERIFY(running.stillRunning());
    QVERIFY(GuardFixture::loggedCalls(sandbox.appDir(), QStringLiteral("taskkill")).isEmpty());
    // The old list is removed as well, so a later check cannot pick it up.
    QVERIFY(!QFile::exists(listFile));
}

void TestGuardWindow::guardListWithoutNumbers()
{
    // A lister stand-in writes lines that name a malicious program but no usable number.
    Sandbox sandbox;
    MainWindow window;
    QVERIFY(installLoggingTaskkill(sandbox.appDir()));
    const QString program = sandbox.home() + QStringLiteral("/Downloads/evil");
    QVERIFY(writeSignatures(window, {GuardFixture::makeUniqueProgram(program)}));
    const QByteArray path = QFile::encodeName(program);
    QVERIFY(GuardFixture::writeScript(sandbox.appDir() + QStringLiteral("/process.exe"),
                                      "printf '%s\\n%s\\n%s' '" + path + "' '" + path + "$#0' '" + path
                                          + "$#x1' > \"$(dirname \"$0\")/file.txt\"\n"));

    MainWindowTestAccess::scanProcesses(window);

    QVERIFY(GuardFixture::loggedCalls(sandbox.appDir(), QStringLiteral("taskkill")).isEmpty());
    // The two lines with a separator still name the threat, the one row of that program.
    QCOMPARE(threatPaths(window).count(program), 1);
    QVERIFY(!QFile::exists(sandbox.appDir() + QStringLiteral("/file.txt")));
}

QTEST_MAIN(TestGuardWindow)
#include "tst_guardwindow.moc"
