// Arrivals are read from a mount table and a /sys/block tree inside the sandbox.
#include "platform/devicewatcher.h"

#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Runs a DeviceWatcher against a made-up machine and checks which mount points it reports through
// deviceAdded. Each test starts with a new sandbox holding three disks, writes a mount table,
// starts the watcher, then replaces the table and looks at the signals. The table has to be
// written before start(), because volumes found in that first reading count as already present and
// are not reported. Later tables are picked up through rescan() or, in the timer test, by the
// watcher itself.
class DeviceWatcherTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void arrivals_data();
    void arrivals();
    void ordinaryTableIsReadOnATimer();
    void stoppedWatcherReportsNothing();

private:
    void writeTable(const QByteArray &table);
    void addDisk(const QString &disk, bool removable, const QStringList &partitions);

    std::unique_ptr<Sandbox> m_sandbox;
};

// The three disks cover the cases the rows need: sda is fixed, sdb is removable with one
// partition, and mmcblk0 is removable with none, so it can only be mounted whole.
void DeviceWatcherTest::init()
{
    m_sandbox.reset(); // before the next one takes over the environment
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    addDisk(QStringLiteral("sda"), false, {QStringLiteral("sda1"), QStringLiteral("sda2")});
    addDisk(QStringLiteral("sdb"), true, {QStringLiteral("sdb1")});
    addDisk(QStringLiteral("mmcblk0"), true, {});
    // udev's links name a partition by label; the kernel name is what /sys knows.
    m_sandbox->writeFile(QStringLiteral("dev/sdb1"), QByteArray());
    QDir(m_sandbox->root()).mkpath(QStringLiteral("dev/disk/by-label"));
    // The target is relative to the link's own folder: from dev/disk/by-label, ../../sdb1 leads to
    // the sandbox's dev/sdb1, not to a device of the real machine.
    QVERIFY(QFile::link(QStringLiteral("../../sdb1"), m_sandbox->root() + QStringLiteral("/dev/disk/by-label/STICK")));
}

void DeviceWatcherTest::cleanup()
{
    m_sandbox.reset();
}

void DeviceWatcherTest::writeTable(const QByteArray &table)
{
    m_sandbox->writeFile(QStringLiteral("proc/self/mounts"), table);
}

// A partition is a folder inside its disk's folder, marked by a file named partition: sdb1 becomes
// sys/block/sdb/sdb1/partition. The removable flag exists on the disk alone, so a partition's
// answer has to come from its parent.
void DeviceWatcherTest::addDisk(const QString &disk, bool removable, const QStringList &partitions)
{
    m_sandbox->writeFile(QStringLiteral("sys/block/") + disk + QStringLiteral("/removable"), removable ? "1\n" : "0\n");
    for (const QString &partition : partitions)
        m_sandbox->writeFile(
            QStringLiteral("sys/block/") + disk + QLatin1Char('/') + partition + QStringLiteral("/partition"), "1\n");
}

// Every row ends in a newline, so tables can be built by appending rows.
static const QByteArray kSystem = "/dev/sda1 / ext4 rw,relatime 0 0\n"
                                  "proc /proc proc rw,nosuid 0 0\n"
                                  "tmpfs /run tmpfs rw 0 0\n";
static const QByteArray kStick = "/dev/sdb1 /media/stick vfat rw,nosuid 0 0\n";

void DeviceWatcherTest::arrivals_data()
{
    // The first table is read by start(); every later one is followed by a rescan.
    QTest::addColumn<QList<QByteArray>>("tables");
    QTest::addColumn<QStringList>("reported");

    QTest::newRow("partition of a removable disk")
        << QList<QByteArray> {kSystem, kSystem + kStick} << QStringList {QStringLiteral("/media/stick/")};
    QTest::newRow("whole removable disk")
        << QList<QByteArray> {kSystem, kSystem + "/dev/mmcblk0 /media/card exfat rw 0 0\n"}
        << QStringList {QStringLiteral("/media/card/")};
    QTest::newRow("mounted through a by-label link")
        << QList<QByteArray> {kSystem, kSystem + "/dev/disk/by-label/STICK /media/STICK vfat rw 0 0\n"}
        << QStringList {QStringLiteral("/media/STICK/")};
    // The mount table writes blanks and tabs in octal: \040 is a space and \011 a tab, and the
    // reported path must have them decoded.
    QTest::newRow("mount point with blanks and a tab")
        << QList<QByteArray> {kSystem, kSystem + "/dev/sdb1 /media/my\\040old\\011stick vfat rw 0 0\n"}
        << QStringList {QStringLiteral("/media/my old\tstick/")};
    QTest::newRow("fixed disk") << QList<QByteArray> {kSystem, kSystem + "/dev/sda2 /data ext4 rw 0 0\n"}
                                << QStringList {};
    QTest::newRow("not a device") << QList<QByteArray> {kSystem, kSystem + "tmpfs /media/ram tmpfs rw 0 0\n"}
                                  << QStringList {};
    QTest::newRow("device unknown to the kernel")
        << QList<QByteArray> {kSystem, kSystem + "/dev/sdz1 /media/ghost vfat rw 0 0\n"} << QStringList {};
    QTest::newRow("mounted before the watch started")
        << QList<QByteArray> {kSystem + kStick, kSystem + kStick} << QStringList {};
    QTest::newRow("reported once however often read")
        << QList<QByteArray> {kSystem, kSystem + kStick, kSystem + kStick, kSystem + kStick}
        << QStringList {QStringLiteral("/media/stick/")};
    // Device and mount point stay the same and only the options change, so comparing whole rows
    // would report a false arrival.
    QTest::newRow("remounted read-only") << QList<QByteArray> {kSystem + kStick,
                                                               kSystem + "/dev/sdb1 /media/stick vfat ro,nosuid 0 0\n"}
                                         << QStringList {};
    QTest::newRow("second mount point of a mounted volume")
        << QList<QByteArray> {kSystem + kStick, kSystem + kStick + "/dev/sdb1 /mnt/bind vfat rw 0 0\n"}
        << QStringList {};
    QTest::newRow("unplugged and plugged in again")
        << QList<QByteArray> {kSystem, kSystem + kStick, kSystem, kSystem + kStick}
        << QStringList {QStringLiteral("/media/stick/"), QStringLiteral("/media/stick/")};
    // Unlike the row with a second mount point, /media/stick is gone when /media/other appears, so
    // the same device name now counts as an arrival. No table without sdb1 comes in between.
    QTest::newRow("another stick on the same node after the first went")
        << QList<QByteArray> {kSystem + kStick, kSystem + "/dev/sdb1 /media/other vfat rw 0 0\n"}
        << QStringList {QStringLiteral("/media/other/")};
    // The lists are compared in order, so reports must follow the order of the table's rows.
    QTest::newRow("two devices in one reading")
        << QList<QByteArray> {kSystem, kSystem + kStick + "/dev/mmcblk0 /media/card exfat rw 0 0\n"}
        << QStringList {QStringLiteral("/media/stick/"), QStringLiteral("/media/card/")};
}

void DeviceWatcherTest::arrivals()
{
    QFETCH(QList<QByteArray>, tables);
    QFETCH(QStringList, reported);

    writeTable(tables.first());
    DeviceWatcher watcher;
    // Connected before start(), so that a report made wrongly during the first reading is counted
    // too.
    QSignalSpy spy(&watcher, &DeviceWatcher::deviceAdded);
    QVERIFY(watcher.start());
    for (int i = 1; i < tables.size(); ++i) {
        writeTable(tables.at(i));
        watcher.rescan();
    }

    QStringList got;
    for (const QList<QVariant> &arguments : qAsConst(spy))
        got << arguments.at(0).toString();
    QStringList expected;
    for (const QString &mountPoint : qAsConst(reported))
        expected << m_sandbox->root() + mountPoint;
    QCOMPARE(got, expected);
}

void DeviceWatcherTest::ordinaryTableIsReadOnATimer()
{
    writeTable(kSystem);
    DeviceWatcher watcher;
    QSignalSpy spy(&watcher, &DeviceWatcher::deviceAdded);
    QVERIFY(watcher.start());
    writeTable(kSystem + kStick);
    // Nothing calls rescan() here; the macro runs the event loop, which lets the watcher's timer
    // fire, and returns as soon as the signal arrives.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5 * DeviceWatcher::kFallbackIntervalMs);
    QCOMPARE(spy.at(0).at(0).toString(), m_sandbox->root() + QStringLiteral("/media/stick/"));
}

void DeviceWatcherTest::stoppedWatcherReportsNothing()
{
    writeTable(kSystem);
    DeviceWatcher watcher;
    QSignalSpy spy(&watcher, &DeviceWatcher::deviceAdded);
    QVERIFY(watcher.start());
    watcher.stop();
    writeTable(kSystem + kStick);
    watcher.rescan();
    // Two intervals with the event loop running, long enough for a timer that survived stop() to
    // show itself.
    QTest::qWait(2 * DeviceWatcher::kFallbackIntervalMs);
    QCOMPARE(spy.count(), 0);
}

QTEST_GUILESS_MAIN(DeviceWatcherTest)
#include "tst_devicewatcher.moc"
