// The cleaning lines of a new device, run by the real interpreter companion on fixture volumes
// that the sandbox's mount table lists.
#include "protect/commandrunner.h"
#include "protect/devicecleaner.h"

#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#include <unistd.h>

// Runs the real command interpreter on folders that stand for removable volumes and then compares
// the complete tree of what is left. mountVolume() creates such a folder, enters it in the
// sandbox's mount table and returns the device string; put() and link() fill it; runCleaning()
// runs every cleaning line on it. A volume counts as present through the table, so the tests can
// also offer a folder that is not listed or no longer what was listed. The last test uses real
// mounts in place of the sandbox's table and needs root.
class DeviceCompanionTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cleaningDeletesListedKindsOnly();
    void goneDeviceChangesNothing_data();
    void goneDeviceChangesNothing();
    void refusedLineChangesNothing_data();
    void refusedLineChangesNothing();
    void mountPointNameIsOneWord();
    void unmountedWhileRunningDeletesNothingBeneath();

private:
    // A folder that the mount table lists as a volume; returns its device string.
    QString mountVolume(const QString &mountPoint, bool listed = true);
    // The content defaults to a single letter, since the names decide what is deleted.
    void put(const QString &relativeToRoot, const QByteArray &content = QByteArrayLiteral("x"));
    void link(const QString &target, const QString &relativeToRoot);
    void runCleaning(const QString &device);
    // Every entry below a folder of the sandbox, relative to it; links are not entered.
    QStringList tree(const QString &relativeToRoot) const;

    std::unique_ptr<Sandbox> m_sandbox;
    // Both tables grow with each volume and are written out whole each time, so a second volume
    // does not push out the first.
    QByteArray m_table;
    QByteArray m_info;
};

// Prepares a fresh sandbox in which only the system disk is mounted, so no volume is present until
// a test adds one.
void DeviceCompanionTest::init()
{
    m_sandbox.reset(); // before the next one takes over the environment
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_table = "/dev/sda1 / ext4 rw 0 0\n";
    m_sandbox->writeFile(QStringLiteral("proc/self/mounts"), m_table);
    // What the interpreter deletes is kept in the sandbox's quarantine, as the window has it.
    qputenv(DeviceCleaner::kQuarantineVariable, QFile::encodeName(m_sandbox->appDir()));
    // The lines of the test before hold paths of its own sandbox.
    m_info.clear();
    // Without the interpreter nothing would be deleted, and the tests that expect no change would
    // pass for the wrong reason.
    QVERIFY(QFileInfo(Sandbox::buildAppDir() + QStringLiteral("/cmd.exe")).isExecutable());
}

void DeviceCompanionTest::cleanup()
{
    m_sandbox.reset();
}

// The mount point is given as seen from the sandbox's root: "/media/stick" creates media/stick
// there and returns the root followed by "/media/stick/". With listed set to false the folder and
// the string are made but the tables stay as they are, which is how a stick looks after it was
// taken out.
QString DeviceCompanionTest::mountVolume(const QString &mountPoint, bool listed)
{
    QDir(m_sandbox->root()).mkpath(mountPoint.mid(1));
    if (listed) {
        QString escaped = mountPoint;
        // The mount table separates its fields by spaces, so a space within a path is written as
        // \040; "/media/a b" becomes "/media/a\040b".
        escaped.replace(QLatin1Char(' '), QLatin1String("\\040"));
        m_table += "/dev/sdb1 " + QFile::encodeName(escaped) + " vfat rw 0 0\n";
        m_sandbox->writeFile(QStringLiteral("proc/self/mounts"), m_table);
        m_info += TestFiles::mountInfoLine(m_sandbox->root() + mountPoint, mountPoint);
        m_sandbox->writeFile(QStringLiteral("proc/self/mountinfo"), m_info);
    }
    return m_sandbox->root() + mountPoint + QLatin1Char('/');
}

void DeviceCompanionTest::put(const QString &relativeToRoot, const QByteArray &content)
{
    m_sandbox->writeFile(relativeToRoot, content);
}

// The target is stored as given, so a relative one counts from the folder that holds the link.
void DeviceCompanionTest::link(const QString &target, const QString &relativeToRoot)
{
    QVERIFY(QFile::link(target, m_sandbox->root() + QLatin1Char('/') + relativeToRoot));
}

// Goes through the cleaning rows in order, one interpreter call for each. The result of a call is
// not looked at; the tests judge by the files that remain.
void DeviceCompanionTest::runCleaning(const QString &device)
{
    const CommandRunner runner(Sandbox::buildAppDir());
    for (int row = 0; row < DeviceCleaner::kRowCount; ++row) {
        const QString line = DeviceCleaner::interpreterCall(device, row);
        // An empty line would mean that no call was built for this row.
        QVERIFY(!line.isEmpty());
        runner.run(line);
    }
}

QStringList DeviceCompanionTest::tree(const QString &relativeToRoot) const
{
    return TestFiles::tree(m_sandbox->root() + QLatin1Char('/') + relativeToRoot);
}

// Checks both sides of the rule in one volume: the listed kinds go at any depth and in either
// case, while everything else on the volume and everything its links lead to stays.
void DeviceCompanionTest::cleaningDeletesListedKindsOnly()
{
    const QString device = mountVolume(QStringLiteral("/media/stick"));
    const QStringList doomed = {
        QStringLiteral("autorun.inf"),   QStringLiteral("setup.exe"),           QStringLiteral("sub/AUTORUN.INF"),
        QStringLiteral("sub/Game.EXE"),  QStringLiteral("sub/deep/er/run.exe"), QStringLiteral("sub/deep/Home.lnk"),
        QStringLiteral("a.vba"),         QStringLiteral("sub/b.VBS"),           QStringLiteral("sub/deep/c.vbe"),
        QStringLiteral("desktop.ini"),   QStringLiteral("sub/deep/folder.INI"), QStringLiteral("Thumbs.db"),
        QStringLiteral("sub/thumbs.db"), QStringLiteral("RECYCLER.exe"),        QStringLiteral(".hidden.exe"),
    };
    // Near misses: a listed extension that is not the last one, a name that is only "exe", and a
    // folder called tools.exe, which must stay together with its content.
    const QStringList kept = {
        QStringLiteral("readme.txt"),           QStringLiteral("photo.jpg"),
        QStringLiteral("setup.exe.txt"),        QStringLiteral("exe"),
        QStringLiteral("notes.ini.bak"),        QStringLiteral("sub/report.doc"),
        QStringLiteral("sub/deep/er/data.bin"), QStringLiteral("tools.exe/keep.txt"),
    };
    for (const QString &file : doomed + kept)
        put(QStringLiteral("media/stick/") + file);

    // Things outside the volume that links on it point at.
    put(QStringLiteral("home/victim/Downloads/installer.exe"));
    put(QStringLiteral("home/victim/desktop.ini"));
    put(QStringLiteral("elsewhere/tool.exe"));
    // A link to a folder that holds files of the listed kinds; following it would delete them
    // outside the volume.
    link(m_sandbox->root() + QStringLiteral("/home/victim"), QStringLiteral("media/stick/sub/home"));
    // Here the link's own name matches *.exe. Neither the link nor the file it points at may go.
    link(QStringLiteral("../../elsewhere/tool.exe"), QStringLiteral("media/stick/tool.exe"));

    runCleaning(device);

    QStringList expected = kept;
    // The tree lists folders and links as entries of their own. No folder is removed, not even
    // when files in it were.
    expected << QStringLiteral("sub") << QStringLiteral("sub/deep") << QStringLiteral("sub/deep/er")
             << QStringLiteral("tools.exe") << QStringLiteral("sub/home") << QStringLiteral("tool.exe");
    expected.sort();
    QCOMPARE(tree(QStringLiteral("media/stick")), expected);
    QCOMPARE(tree(QStringLiteral("home/victim")),
             (QStringList {QStringLiteral("Downloads"), QStringLiteral("Downloads/installer.exe"),
                           QStringLiteral("desktop.ini")}));
    QCOMPARE(tree(QStringLiteral("elsewhere")), QStringList {QStringLiteral("tool.exe")});
}

// Two ways for the device to be gone: its folder is still there but not in the table, or the table
// still lists it but its path now leads elsewhere.
void DeviceCompanionTest::goneDeviceChangesNothing_data()
{
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("replacedByLink");

    QTest::newRow("unmounted, its folder left behind") << false << false;
    QTest::newRow("mount point replaced by a link to the home folder") << true << true;
}

void DeviceCompanionTest::goneDeviceChangesNothing()
{
    QFETCH(bool, listed);
    QFETCH(bool, replacedByLink);

    // All four are of kinds that the cleaning deletes on a real volume, so a line that did run
    // would show.
    const QStringList files = {QStringLiteral("autorun.inf"), QStringLiteral("setup.exe"), QStringLiteral("sub/x.lnk"),
                               QStringLiteral("config.ini")};
    for (const QString &file : files)
        put(QStringLiteral("home/user/") + file);

    QString device;
    if (replacedByLink) {
        // The order matters: the volume is listed first and only then replaced by the link, so the
        // table still vouches for the path. The device string ends in a slash, so simply opening
        // it would lead into the home folder.
        device = mountVolume(QStringLiteral("/media/stick"));
        QVERIFY(QDir(m_sandbox->root() + QStringLiteral("/media/stick")).removeRecursively());
        link(m_sandbox->root() + QStringLiteral("/home/user"), QStringLiteral("media/stick"));
    } else {
        // An ordinary folder of the system disk, with no entry in the table.
        device = mountVolume(QStringLiteral("/home/user"), listed);
    }

    runCleaning(device);

    QStringList expected = files;
    expected << QStringLiteral("sub");
    expected.sort();
    QCOMPARE(tree(QStringLiteral("home/user")), expected);
}

// Each row takes a deletion of *.exe and changes one thing that makes the line unacceptable. The
// whole line has to be refused before any part runs: in the first row the DEL stands ahead of the
// unknown command and still must not delete anything.
void DeviceCompanionTest::refusedLineChangesNothing_data()
{
    QTest::addColumn<QString>("commands");

    QTest::newRow("unknown command in the row") << QStringLiteral(" && (DEL /F /S /Q /A *.exe & format /q)");
    QTest::newRow("pattern naming the parent folder") << QStringLiteral(" && (DEL /F /S /Q /A ..\\*.exe)");
    QTest::newRow("pattern naming a path") << QStringLiteral(" && (DEL /F /S /Q /A sub/*.exe)");
    // A single & runs the second part even when the first one failed, so the deletion would happen
    // in whatever folder is current.
    QTest::newRow("commands not tied to the drive switch") << QStringLiteral(" & DEL /F /S /Q /A *.exe");
    QTest::newRow("a pipe") << QStringLiteral(" && (DEL /F /S /Q /A *.exe | more)");
}

void DeviceCompanionTest::refusedLineChangesNothing()
{
    QFETCH(QString, commands);

    const QString device = mountVolume(QStringLiteral("/media/stick"));
    put(QStringLiteral("media/stick/setup.exe"));
    put(QStringLiteral("media/stick/sub/run.exe"));
    // Lies above the volume, where the pattern with the parent folder would reach it; sub/run.exe
    // does the same for the pattern with a path.
    put(QStringLiteral("media/run.exe"));

    // Put together by hand, with only the drive word taken from the cleaner, because its own calls
    // do not contain such commands.
    const QString line = QStringLiteral("cmd.exe /c ") + DeviceCleaner::driveWord(device) + commands;
    CommandRunner(Sandbox::buildAppDir()).run(line);

    QCOMPARE(tree(QStringLiteral("media")),
             (QStringList {QStringLiteral("run.exe"), QStringLiteral("stick"), QStringLiteral("stick/setup.exe"),
                           QStringLiteral("stick/sub"), QStringLiteral("stick/sub/run.exe")}));
}

void DeviceCompanionTest::mountPointNameIsOneWord()
{
    // A volume label becomes the mount point; this one tries to end the quoted word and to
    // address the volume mounted beside it.
    const QString device = mountVolume(QStringLiteral("/media/a \"b\" && c"));
    // If the quotes in the first name ended the word early, the path left over would be this
    // volume's, which is mounted as well and so would be accepted.
    mountVolume(QStringLiteral("/media/a"));
    put(QStringLiteral("media/a \"b\" && c/autorun.inf"));
    put(QStringLiteral("media/a \"b\" && c/setup.exe"));
    put(QStringLiteral("media/a/setup.exe"));
    put(QStringLiteral("media/a/autorun.inf"));

    runCleaning(device);

    // The oddly named volume must really be emptied; a refused line would also spare the neighbour
    // and prove nothing.
    QCOMPARE(tree(QStringLiteral("media/a \"b\" && c")), QStringList {});
    QCOMPARE(tree(QStringLiteral("media/a")),
             (QStringList {QStringLiteral("autorun.inf"), QStringLiteral("setup.exe")}));
}

// Tests that a deletion stays on the volume it began with, even if that is unmounted between two
// steps and the folder beneath comes into view.
void DeviceCompanionTest::unmountedWhileRunningDeletesNothingBeneath()
{
    if (::geteuid() != 0)
        QSKIP("mounting needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("unshare is not installed");

    // A persistent mount point on the system disk holding a file of a kind the row deletes.
    // In a private mount namespace a tmpfs "stick" is mounted on it and taken away again
    // without pause, while the interpreter cleans it over and over: whenever it runs, the
    // stick may go between any two of its steps.
    const QString mountPoint = m_sandbox->root() + QStringLiteral("/media/stick");
    QVERIFY(QDir().mkpath(mountPoint));
    // Written before anything is mounted, so it lies on the disk below the stick and is hidden
    // while one is there.
    put(QStringLiteral("media/stick/precious.exe"));
    const QString interpreter = Sandbox::buildAppDir() + QStringLiteral("/cmd.exe");
    // The steady part comes first to show that the interpreter does delete here; otherwise the
    // race would pass even if it refused every call. The race then makes up to 300 calls within
    // about 20 seconds. The stop file lies beside the mount point, so mounting does not hide it,
    // and setup.exe is created only after a successful mount, so it does not land in the folder
    // beneath.
    const QByteArray script = R"sh(
        set -u
        # A stick that stays is cleaned through the real mount table.
        mount -t tmpfs stick "$MP" || { echo "cannot mount"; exit 0; }
        : > "$MP/setup.exe" && : > "$MP/keep.txt"
        "$CMD" /c "$MP" "&&" "(DEL" /F /S /Q /A "*.exe)"
        echo "steady: $(ls "$MP" | tr '\n' ' ')"
        umount "$MP"
        stop="$MP.stop"
        rm -f "$stop"
        ( while [ ! -e "$stop" ]; do
              mount -t tmpfs stick "$MP" 2>/dev/null && : > "$MP/setup.exe"
              umount -l "$MP" 2>/dev/null
          done ) &
        flipper=$!
        i=0
        end=$((SECONDS + 20))
        while [ "$i" -lt 300 ] && [ "$SECONDS" -lt "$end" ]; do
            "$CMD" /c "$MP" "&&" "(DEL" /F /S /Q /A "*.exe)" >/dev/null 2>&1
            i=$((i + 1))
        done
        : > "$stop"
        wait "$flipper"
        while mountpoint -q "$MP"; do umount -l "$MP"; done
        echo "runs $i"
    )sh";

    // The real mount table of the namespace, not the sandbox's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Changes a copy for the child process only; the test's own environment still points to the
    // sandbox.
    environment.remove(QStringLiteral("BREVALD_SYSROOT"));
    environment.insert(QStringLiteral("MP"), mountPoint);
    environment.insert(QStringLiteral("CMD"), interpreter);
    QProcess race;
    race.setProcessEnvironment(environment);
    // Messages of unshare itself arrive on standard error and are needed for the decision to skip
    // below.
    race.setProcessChannelMode(QProcess::MergedChannels);
    // Private propagation keeps these mounts from the rest of the system.
    race.start(QStringLiteral("unshare"),
               {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                QStringLiteral("bash"), QStringLiteral("-c"), QString::fromUtf8(script)});
    QVERIFY(race.waitForFinished(60000));
    const QByteArray output = race.readAll();
    // The script ends with 0 when it cannot mount, so that case is recognised by its message and
    // not by the exit code.
    if ((race.exitCode() != 0 && output.contains("unshare")) || output.contains("cannot mount"))
        QSKIP("no private mount namespace here");
    // Only keep.txt is left of the two files; the space after it comes from tr, which turns the
    // line end of ls into one.
    QVERIFY2(output.contains("steady: keep.txt \n"), output.constData());
    // Shows that the script came to its last line and was not cut short in the race.
    QVERIFY2(output.contains("runs "), output.constData());
    qInfo("%s", output.trimmed().constData());

    // Looked at from outside the namespace, where the stick was never mounted: the file on the
    // disk must have survived all the calls.
    QCOMPARE(tree(QStringLiteral("media/stick")), QStringList {QStringLiteral("precious.exe")});
}

// A core application is enough here, as everything visible happens in the child processes.
QTEST_GUILESS_MAIN(DeviceCompanionTest)
#include "tst_devicecompanion.moc"
