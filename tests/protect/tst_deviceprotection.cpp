// A new device as the window handles it: which interpreter calls it makes, in which order,
// with which balloons, and what the real companion then does to the device.
#include "mainwindow.h"
#include "windowaccess.h"

#include "app/dialogs.h"
#include "platform/devicewatcher.h"
#include "history/quarantine.h"
#include "protect/devicecleaner.h"

#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// The seven rows as the interpreter must receive them after "/c", the drive and "&&".
const char *const kRows[] = {
    "(dir /a & attrib *. -h -s /s /d)",
    "(DEL /F /S /Q /A autorun.inf)",
    "(DEL /F /S /Q /A *.exe)",
    "(DEL /F /S /Q /A *.lnk)",
    "(DEL /F /S /Q /A *.vba & DEL /F /S /Q /A *.vbs & DEL /F /S /Q /A *.vbe)",
    "(DEL /F /S /Q /A *.ini)",
    "(DEL /F /S /Q /A thumbs.db & DEL /F /S /Q /A RECYCLER.exe)",
};

// Matched as a whole list element, so an end balloon with further text after this sentence does
// not count as a match; the tmpfs case below waits for a number of balloons for that reason.
const QString kEndBalloon = QStringLiteral("Now Your Device is Safe");

// The balloons shown from now until the end balloon (or until the time is up).
QStringList balloonsUntilEnd(int timeoutMs = 20000)
{
    // The wait goes through QTest::qWait, which runs the event loop; a blocking sleep would also
    // stop the window whose progress is being awaited. When the time runs out, the list gathered
    // so far is returned and the caller's comparison reports what is missing.
    QStringList seen;
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains(kEndBalloon) && clock.elapsed() < timeoutMs) {
        QTest::qWait(10);
        seen += Notifications::take();
    }
    return seen;
}

// A file that cannot be opened gives an empty list, which is also what a log looks like before the
// interpreter's first call. Skipping empty parts drops the piece after the final newline, so the
// size of the result is the number of lines written.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// Each case works in a sandbox folder of its own with its own window, so the mount table, the
// sysfs entries and the interpreter are ordinary files that a case writes before it lets a device
// arrive.
class DeviceProtectionTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void interpreterCalls_data();
    void interpreterCalls();
    void arrivalCleansThroughTheCompanion();
    void tmpfsStickKeptWithProtectionOff();
    void goneDeviceChangesNothing();
    void windowAnswersWhileRowsRun();

private:
    void installRealInterpreter();
    // One byte of content is enough here, because the cases that use this helper look only at
    // which names survive.
    void put(const QString &relativeToRoot) { m_sandbox->writeFile(relativeToRoot, QByteArrayLiteral("x")); }
    QStringList tree(const QString &relativeToRoot) const;

    // Held through a pointer so that the old sandbox can be ended before the next one is
    // constructed; a plain assignment of a new object would build the new one first.
    std::unique_ptr<Sandbox> m_sandbox;
};

void DeviceProtectionTest::init()
{
    m_sandbox.reset(); // before the next one takes over the environment
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    // The mount table begins with the system disk alone. A case that wants a stick to arrive adds
    // its line later, and a case that does not leaves the device unmounted as far as this table
    // tells.
    m_sandbox->writeFile(QStringLiteral("proc/self/mounts"), "/dev/sda1 / ext4 rw 0 0\n");
    Notifications::setRecording(true);
    // Throws away what an earlier case may have left, so that it cannot appear in this case's list
    // of balloons.
    Notifications::take();
}

void DeviceProtectionTest::cleanup()
{
    Notifications::setRecording(false);
    m_sandbox.reset();
}

void DeviceProtectionTest::installRealInterpreter()
{
    // The same name and folder that other cases use for their shell scripts: whichever cmd.exe a
    // case puts beside the application is the one its rows run through. The execute bit is checked
    // here, so a bad installation shows up before any device is handled.
    const QString target = m_sandbox->appDir() + QStringLiteral("/cmd.exe");
    QVERIFY(TestFiles::installCompanion(QStringLiteral("cmd.exe"), m_sandbox->appDir()));
    QVERIFY(QFileInfo(target).isExecutable());
}

// The listing holds folders as well as files, with paths relative to the folder asked for, so an
// emptied folder still appears in it, as "sub/deep" does in the cases below.
QStringList DeviceProtectionTest::tree(const QString &relativeToRoot) const
{
    return TestFiles::tree(m_sandbox->root() + QLatin1Char('/') + relativeToRoot);
}

void DeviceProtectionTest::interpreterCalls_data()
{
    // The rows column holds indexes into kRows in the order the calls are expected: {0} stands for
    // the dir and attrib row alone, and 0 to 6 for that row followed by the six deleting ones.
    QTest::addColumn<bool>("usbProtection");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<int>>("rows");

    // The setup.exe is there on purpose: a program file alone does not bring on the deleting rows,
    // only an autorun.inf does.
    QTest::newRow("no autorun.inf") << true << QStringList {QStringLiteral("readme.txt"), QStringLiteral("setup.exe")}
                                    << QList<int> {0};
    QTest::newRow("autorun.inf in the top folder")
        << true << QStringList {QStringLiteral("autorun.inf")} << QList<int> {0, 1, 2, 3, 4, 5, 6};
    // The deleting rows work through subfolders because of /S, but the file that decides whether
    // they run has to lie in the top folder.
    QTest::newRow("autorun.inf only in a subfolder")
        << true << QStringList {QStringLiteral("sub/autorun.inf")} << QList<int> {0};
    // The path makes put() create a folder called autorun.inf, so the name exists in the top
    // folder without being a file, and only row 0 is expected.
    QTest::newRow("a folder named autorun.inf")
        << true << QStringList {QStringLiteral("autorun.inf/readme.txt")} << QList<int> {0};
    // The setting is stored and shown; every arrival is cleaned all the same.
    QTest::newRow("USB Protection off") << false << QStringList {QStringLiteral("autorun.inf")}
                                        << QList<int> {0, 1, 2, 3, 4, 5, 6};
}

void DeviceProtectionTest::interpreterCalls()
{
    QFETCH(bool, usbProtection);
    QFETCH(QStringList, files);
    QFETCH(QList<int>, rows);

    // Stand-in interpreter: one line per call, its arguments separated by US characters.
    const QString log = m_sandbox->root() + QStringLiteral("/interpreter.log");
    // writeFile() takes a path relative to the sandbox root, so the root and the slash after it
    // are cut from appDir(). With a root of "/tmp/sb" (7 characters) and "/tmp/sb/app" as the
    // folder, mid(8) leaves "app" and the file becomes "app/cmd.exe".
    const QString standIn
        = m_sandbox->writeFile(m_sandbox->appDir().mid(m_sandbox->root().size() + 1) + QStringLiteral("/cmd.exe"),
                               "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> "
                               "\"$BREVALD_SYSROOT/interpreter.log\"\n");
    // The script can only be started as a program with the execute bit set; read permission is
    // needed too, since the shell reads the script's text.
    QVERIFY(QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // The space in the name shows whether the path travels as a single argument: if it were split,
    // the second word in the log would be cut off at "my".
    const QString mountPoint = m_sandbox->root() + QStringLiteral("/media/my stick");
    for (const QString &file : qAsConst(files))
        put(QStringLiteral("media/my stick/") + file);
    // The window is told the path with a slash at the end. The calls are expected to carry it
    // without that slash, while the first balloon shows it with the slash, hence the two
    // variables.
    const QString device = mountPoint + QLatin1Char('/');

    MainWindow window;
    // Drops anything shown while the window was being built, so the list compared at the end
    // starts with the arrival.
    Notifications::take();
    MainWindowTestAccess::setUsbProtection(window, usbProtection);
    MainWindowTestAccess::deviceAdded(window, device);
    const QStringList balloons = balloonsUntilEnd();

    const QStringList calls = readLines(log);
    // Compared before the loop because a mismatch returns here; calls.at(i) below relies on there
    // being one logged line for each expected row.
    QCOMPARE(calls.size(), rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        // The script writes the separator after each argument, also after the last, so splitting
        // gives one empty piece at the end. "/c", the path and "&&" therefore arrive as four or
        // more pieces, and takeLast() removes the empty one while checking it.
        QStringList words = calls.at(i).split(QChar(0x1f));
        QCOMPARE(words.takeLast(), QString());
        QCOMPARE(words.mid(0, 3), (QStringList {QStringLiteral("/c"), mountPoint, QStringLiteral("&&")}));
        // From the fourth word on, the row may come as one argument or as several; joining with
        // spaces makes both compare equal to the text in kRows, so only the wording and its order
        // are fixed.
        QCOMPARE(words.mid(3).join(QLatin1Char(' ')), QLatin1String(kRows[rows.at(i)]));
    }

    QCOMPARE(balloons, (QStringList {device, kEndBalloon}));
}

void DeviceProtectionTest::arrivalCleansThroughTheCompanion()
{
    // From here on the rows really delete files, so this case looks at what is left in the folder
    // instead of at a log of calls.
    installRealInterpreter();
    // These two entries describe sdb as a removable disk and sdb1 as a partition on it. They are
    // written before the mount lines that name sdb1, so they are in place when the rescan looks.
    m_sandbox->writeFile(QStringLiteral("sys/block/sdb/removable"), "1\n");
    m_sandbox->writeFile(QStringLiteral("sys/block/sdb/sdb1/partition"), "1\n");
    // The autorun.inf in the top folder brings on all seven rows. run.EXE lies two levels down and
    // in capitals, which tests both /S and matching without regard to case; readme.txt and
    // photo.jpg fit none of the patterns.
    for (const char *file : {"autorun.inf", "setup.exe", "sub/deep/run.EXE", "sub/readme.txt", "photo.jpg"})
        put(QStringLiteral("media/stick/") + QLatin1String(file));

    MainWindow window;
    MainWindowTestAccess::setUsbProtection(window, true);
    Notifications::take();

    // The stick enters the mount tables only after the window exists, so it is a newcomer and not
    // something found at start-up. Both tables are written before the rescan, which must not see
    // one without the other.
    m_sandbox->writeFile(
        QStringLiteral("proc/self/mountinfo"),
        TestFiles::mountInfoLine(m_sandbox->root() + QStringLiteral("/media/stick"), QStringLiteral("/media/stick")));
    m_sandbox->writeFile(QStringLiteral("proc/self/mounts"),
                         "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/stick vfat rw 0 0\n");
    // Asks the watcher to look at once, so the arrival takes the window's own route from watcher
    // to cleaning instead of a direct call to the handler.
    MainWindowTestAccess::watcher(window)->rescan();
    const QStringList balloons = balloonsUntilEnd();

    // The folder "sub/deep" stays although its only file was deleted: the rows remove files and
    // leave folders standing.
    QCOMPARE(tree(QStringLiteral("media/stick")),
             (QStringList {QStringLiteral("photo.jpg"), QStringLiteral("sub"), QStringLiteral("sub/deep"),
                           QStringLiteral("sub/readme.txt")}));
    QCOMPARE(balloons, (QStringList {m_sandbox->root() + QStringLiteral("/media/stick/"), kEndBalloon}));
}

// A real stick (a tmpfs mounted in a private mount namespace) arrives while "USB Protection"
// is saved off: it is cleaned, every file deleted from it is in the quarantine and comes back
// whole, and a file too large to keep stays on the stick, which the end balloon tells.
void DeviceProtectionTest::tmpfsStickKeptWithProtectionOff()
{
    // The variable tells the two runs of this case apart. Without it, the process starts itself
    // again under unshare with the variable set, judges that run by its output and exit code, and
    // returns; with it, the code after this block does the real work.
    if (qEnvironmentVariableIsEmpty("BREVALD_TEST_IN_NAMESPACE")) {
        if (::geteuid() != 0)
            QSKIP("mounting needs root");
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
            QSKIP("unshare is not installed");
        QProcess inside;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("BREVALD_TEST_IN_NAMESPACE"), QStringLiteral("1"));
        inside.setProcessEnvironment(environment);
        // Both streams are merged because the text searched below comes from two sources:
        // unshare's own error messages and the skip message of the inner test run.
        inside.setProcessChannelMode(QProcess::MergedChannels);
        // The new mount namespace has private propagation, so the tmpfs mounted inside does not
        // show up in the rest of the system. The case's name is passed on so that the inner run
        // executes this case alone.
        inside.start(QStringLiteral("unshare"),
                     {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                      QCoreApplication::applicationFilePath(), QStringLiteral("tmpfsStickKeptWithProtectionOff")});
        QVERIFY(inside.waitForFinished(60000));
        const QByteArray output = inside.readAll();
        // A skipped test still exits with 0, so a skip in the inner run has to be recognised by
        // its words "cannot mount"; otherwise it would count here as a pass.
        if (output.contains("cannot mount") || (inside.exitCode() != 0 && output.contains("unshare:")))
            QSKIP("no private mount namespace here");
        QVERIFY2(inside.exitCode() == 0, output.constData());
        return;
    }

    installRealInterpreter();
    const QString stick = m_sandbox->root() + QStringLiteral("/media/stick");
    QVERIFY(QDir().mkpath(stick));
    if (QProcess::execute(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("stick"), stick})
        != 0)
        QSKIP("cannot mount");
    // Kept back: a quarantine that keeps at most 1 KiB per file.
    m_sandbox->writeFile(m_sandbox->appDir().mid(m_sandbox->root().size() + 1) + QStringLiteral("/brevald.conf"),
                         "[Quarantine]\nFileLimit=1024\n");
    // Maps each file that must go to its content. The content includes the file's own name, so a
    // restore that mixed up two files would be noticed.
    QMap<QString, QByteArray> removed;
    for (const char *file : {"autorun.inf", "setup.exe", "sub/deep/run.EXE", "sub/tool.vbs", "boot.ini"})
        removed[QLatin1String(file)] = QByteArray("content of ") + file;
    // Fits the *.exe row like setup.exe does, but at 4096 bytes it is over the limit of 1024 set
    // above, so it must be left on the stick. It is kept out of the map because it is not to
    // appear in the quarantine.
    const QString large = QStringLiteral("large.exe");
    for (auto it = removed.cbegin(); it != removed.cend(); ++it)
        TestFiles::writeAll(stick + QLatin1Char('/') + it.key(), it.value());
    TestFiles::writeAll(stick + QStringLiteral("/photo.jpg"), "the user's photo");
    TestFiles::writeAll(stick + QLatin1Char('/') + large, QByteArray(4096, 'L'));

    // Created after the configuration file is written, so the limit is already there when the
    // window starts.
    MainWindow window;
    MainWindowTestAccess::setUsbProtection(window, false);
    Notifications::take();
    m_sandbox->writeFile(QStringLiteral("sys/block/sdb/removable"), "1\n");
    m_sandbox->writeFile(QStringLiteral("sys/block/sdb/sdb1/partition"), "1\n");
    m_sandbox->writeFile(QStringLiteral("proc/self/mountinfo"),
                         TestFiles::mountInfoLine(stick, QStringLiteral("/media/stick")));
    m_sandbox->writeFile(QStringLiteral("proc/self/mounts"),
                         "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/stick vfat rw 0 0\n");
    MainWindowTestAccess::watcher(window)->rescan();
    Notifications::setRecording(true);
    QStringList balloons;
    QElapsedTimer clock;
    clock.start();
    // Waits for two balloons, the device's and the final one. balloonsUntilEnd() would run to its
    // time limit here, because the final balloon carries a second line and so does not equal
    // kEndBalloon.
    while (balloons.size() < 2 && clock.elapsed() < 20000) {
        QTest::qWait(10);
        balloons += Notifications::take();
    }
    QCOMPARE(balloons.size(), 2);
    // The "1 KiB" in the text follows from FileLimit=1024, and the "1 file" is large.exe; changing
    // either in the set-up changes this sentence.
    QCOMPARE(balloons.last(),
             kEndBalloon
                 + QStringLiteral("\n1 file was kept back on the device: larger than the quarantine keeps "
                                  "(1 KiB per file)"));
    QCOMPARE(tree(QStringLiteral("media/stick")),
             (QStringList {large, QStringLiteral("photo.jpg"), QStringLiteral("sub"), QStringLiteral("sub/deep")}));

    // Opened on the same application folder the window uses, so it lists what the cleaning has
    // just put away.
    Quarantine::Store store(m_sandbox->appDir());
    const Quarantine::Listing listing = store.list();
    // Five entries are expected, one for each name in the map; a sixth would mean that large.exe
    // or the photo had been taken as well.
    QCOMPARE(listing.items.size(), removed.size());
    for (const Quarantine::Item &item : listing.items) {
        QString error;
        QCOMPARE(item.threat, QStringLiteral("Device cleaning"));
        QVERIFY2(store.restore(item.id, QString(), nullptr, &error), qPrintable(error));
    }
    // Read back from the original places on the stick, "sub/deep/run.EXE" included, and compared
    // byte for byte.
    for (auto it = removed.cbegin(); it != removed.cend(); ++it)
        QCOMPARE(TestFiles::readAll(stick + QLatin1Char('/') + it.key()), it.value());
    // Comes last because the restored files compared above live on this mount.
    QProcess::execute(QStringLiteral("umount"), {stick});
}

void DeviceProtectionTest::goneDeviceChangesNothing()
{
    // The mount point's folder stays behind on the system disk, with files of its own.
    installRealInterpreter();
    // All three names fit deleting rows, so any row that did its work in this folder would change
    // the listing.
    const QStringList files = {QStringLiteral("autorun.inf"), QStringLiteral("setup.exe"), QStringLiteral("boot.ini")};
    for (const QString &file : files)
        put(QStringLiteral("media/stick/") + file);

    MainWindow window;
    MainWindowTestAccess::setUsbProtection(window, true);
    Notifications::take();
    const QString device = m_sandbox->root() + QStringLiteral("/media/stick/");
    // The handler is called directly with a path that no mount table in the sandbox lists, as if
    // the stick had been pulled out just after it was announced.
    MainWindowTestAccess::deviceAdded(window, device);
    const QStringList balloons = balloonsUntilEnd();

    // The expected list is sorted before comparing, since boot.ini is named last above but comes
    // second in the listing.
    QStringList expected = files;
    expected.sort();
    QCOMPARE(tree(QStringLiteral("media/stick")), expected);
    // Both balloons are still shown: the announcement and the end do not depend on anything having
    // been deleted.
    QCOMPARE(balloons, (QStringList {device, kEndBalloon}));
}

void DeviceProtectionTest::windowAnswersWhileRowsRun()
{
    // Stand-in interpreter that takes its time; the third row never ends by itself.
    const QString log = m_sandbox->root() + QStringLiteral("/interpreter.log");
    // Each call finds its row number by counting the "start" lines already logged, so the first
    // call gets 0; adding 0 turns grep's empty answer for a missing log into a number. The third
    // call uses exec, so the sleep replaces the shell and ending that one process ends the sleep
    // too.
    const QString standIn
        = m_sandbox->writeFile(m_sandbox->appDir().mid(m_sandbox->root().size() + 1) + QStringLiteral("/cmd.exe"),
                               "#!/bin/sh\n"
                               "log=\"$BREVALD_SYSROOT/interpreter.log\"\n"
                               "row=$(($(grep -c start \"$log\" 2>/dev/null || true) + 0))\n"
                               "echo \"start $row\" >> \"$log\"\n"
                               "if [ \"$row\" = 2 ]; then exec sleep 30; fi\n"
                               "sleep 0.2\n"
                               "echo \"end $row\" >> \"$log\"\n");
    QVERIFY(QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    put(QStringLiteral("media/stick/autorun.inf"));
    const QString device = m_sandbox->root() + QStringLiteral("/media/stick/");

    MainWindow window;
    MainWindowTestAccess::setUsbProtection(window, true);
    // 1500 ms lies well above the 0.2 s of an ordinary row and far below the 30 s of the hanging
    // one, so only row 2 can run into it.
    MainWindowTestAccess::setCommandLimit(window, 1500);
    Notifications::take();

    // Counts the turns of the event loop that happen while a row runs.
    int turnsWhileRunning = 0;
    // Ticks on the window's own event loop. A log whose last line says "start" means a row is
    // under way, so each such tick shows that the loop kept turning meanwhile. With a tick every
    // 20 ms, the 1.5 s of the hanging row alone leaves room for about 75.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        const QStringList lines = readLines(log);
        if (!lines.isEmpty() && lines.last().startsWith(QLatin1String("start")))
            ++turnsWhileRunning;
    });
    tick.start(20);

    QElapsedTimer clock;
    clock.start();
    MainWindowTestAccess::deviceAdded(window, device);
    // A row sleeps for at least 200 ms, so a handler that waited for even one of them could not
    // return within 150 ms.
    QVERIFY2(clock.elapsed() < 150, "the device handler waited for its rows");
    const QStringList balloons = balloonsUntilEnd();
    // Taken as soon as the end balloon is seen. Six rows of about 0.2 s and one cut off after 1.5
    // s make roughly 2.7 s, well inside the bounds checked at the end.
    const qint64 took = clock.elapsed();

    QCOMPARE(balloons, (QStringList {device, kEndBalloon}));
    QVERIFY(turnsWhileRunning > 10);
    // One row after the other, each finished or ended before the next.
    QStringList expected;
    // The expected log is start 0, end 0, start 1, end 1, start 2, start 3 and so on. Row 2 has no
    // end line because its shell was replaced by the sleep, and a start before the previous end
    // would mean two rows overlapped.
    for (int row = 0; row < DeviceCleaner::kRowCount; ++row) {
        expected << QStringLiteral("start %1").arg(row);
        if (row != 2)
            expected << QStringLiteral("end %1").arg(row);
    }
    QCOMPARE(readLines(log), expected);
    // The hanging row was ended at the limit.
    QVERIFY2(took >= 1500 && took < 10000, qPrintable(QString::number(took)));
}

// Provides the application object that the window needs. The include after it brings in the
// meta-object code, which has to be compiled here because the class with Q_OBJECT is defined in
// this source file.
QTEST_MAIN(DeviceProtectionTest)
#include "tst_deviceprotection.moc"
