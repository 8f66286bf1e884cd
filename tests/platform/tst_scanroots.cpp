// The drives of a full scan and the kernel's own file systems it never enters, read from
// the mount table.
#include "platform/filesystems.h"
#include "sandbox.h"

#include <QTest>

// Feeds a made-up mount table to the functions that choose where a full scan starts and which file
// systems it stays out of. Each test builds its own sandbox, and the Platform functions find the
// table under its root at proc/self/mounts. The first test checks scan roots, excluded mount
// points and single paths against the same table, so the three answers have to agree. The second
// leaves the table out and checks the fallback.
class TestScanRoots : public QObject
{
    Q_OBJECT

private slots:
    void scanRootsAreDiskBackedDrives()
    {
        Sandbox sandbox;
        // Each line gives device, folder and type. A space in a folder name is written as the
        // octal escape \040, so the USB entry must come back as "USB STICK".
        sandbox.writeFile(QStringLiteral("proc/self/mounts"),
                          "sysfs /sys sysfs rw 0 0\n"
                          "proc /proc proc rw 0 0\n"
                          "udev /dev devtmpfs rw 0 0\n"
                          "tmpfs /run tmpfs rw 0 0\n"
                          "/dev/sda1 / ext4 rw 0 0\n"
                          "/dev/sda2 /home ext4 rw 0 0\n"
                          "tmpfs /dev/shm tmpfs rw 0 0\n"
                          "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
                          "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
                          "/dev/sdb1 /run/media/jo/USB\\040STICK vfat rw 0 0\n"
                          "/dev/sdc1 /mnt/.backup ext4 rw 0 0\n"
                          "tmpfs /tmp tmpfs rw 0 0\n"
                          "/dev/sdd1 /tmp/disk xfs rw 0 0\n"
                          "tmpfs /run/user/1000 tmpfs rw 0 0\n"
                          "tmpfs /proc/acpi tmpfs ro 0 0\n");
        const QString r = sandbox.root();
        // tmpfs holds files: /dev/shm and a session's runtime folder are drives of their
        // own (/dev and /run are not entered), /tmp is reached from /.
        QCOMPARE(Platform::scanRoots(),
                 QStringList({r, r + QStringLiteral("/dev/shm"), r + QStringLiteral("/run/media/jo/USB STICK"),
                              r + QStringLiteral("/mnt/.backup"), r + QStringLiteral("/run/user/1000")}));
        // The type alone does not decide: /run and /proc/acpi are tmpfs and excluded, while
        // /dev/shm and /run/user/1000 are tmpfs and are not.
        const QStringList walls = Platform::virtualMountPoints();
        for (const char *folder : {"/proc", "/sys", "/dev", "/run", "/sys/fs/cgroup", "/proc/acpi"})
            QVERIFY2(walls.contains(r + QLatin1String(folder)), folder);
        for (const char *folder : {"/home", "/tmp", "/dev/shm", "/run/user/1000", "/snap/core/1"})
            QVERIFY2(!walls.contains(r + QLatin1String(folder)), folder);
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/tmp/x")));
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/run/user/1000/x")));
        // /run/user/0 has no mount of its own, so it belongs to /run. The path under
        // /run/user/1000 above has a nearer mount, and that one counts.
        QVERIFY(Platform::isOnVirtualFileSystem(r + QStringLiteral("/run/user/0")));
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/run/media/jo/USB STICK/docs")));
        QVERIFY(!Platform::isOnVirtualFileSystem(r + QStringLiteral("/home/jo")));
    }

    void scanRootsWithoutMountTable()
    {
        Sandbox sandbox; // no mount table at all
        // With nothing to read, the root alone is scanned and /proc is still kept out.
        QCOMPARE(Platform::scanRoots(), QStringList {sandbox.root()});
        QVERIFY(Platform::virtualMountPoints().contains(sandbox.root() + QStringLiteral("/proc")));
    }
};

QTEST_GUILESS_MAIN(TestScanRoots)
#include "tst_scanroots.moc"
