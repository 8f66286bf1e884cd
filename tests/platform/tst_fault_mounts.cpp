// The device watch against mount tables that are legal but unusual: two volumes mounted on
// the same folder (the second hides the first). The folder is one device string, and it is
// cleaned once.
#include "sandbox.h"

#include "platform/devicewatcher.h"
#include "platform/systempaths.h"

#include <QtTest>

// Counts the devices a watcher reports when its mount table grows between two reads. Each data row
// gives the lines to add and the number of reports expected. The test builds two removable disks
// in a sandbox, starts the watcher on a table with system mounts alone, then rewrites the table
// and calls rescan(). A lambda collects the signals, and the list must have the expected length
// and hold no device twice.
class FaultMounts : public QObject
{
    Q_OBJECT

private slots:
    void oneReportPerMountPoint_data()
    {
        QTest::addColumn<QByteArray>("added");
        QTest::addColumn<int>("reports");
        QTest::newRow("two sticks on one folder")
            << QByteArray("/dev/sdb1 /media/stick vfat rw 0 0\n/dev/sdc1 /media/stick vfat rw 0 0\n") << 1;
        // The second source is a link to the first node, and the folder is the same too, so
        // neither a new source name nor a second line may add a report.
        QTest::newRow("a stick through two names of its node")
            << QByteArray("/dev/sdb1 /media/stick vfat rw 0 0\n/dev/disk/by-label/STICK /media/stick vfat rw 0 0\n")
            << 1;
        QTest::newRow("two sticks on two folders")
            << QByteArray("/dev/sdb1 /media/one vfat rw 0 0\n/dev/sdc1 /media/two vfat rw 0 0\n") << 2;
    }

    void oneReportPerMountPoint()
    {
        QFETCH(QByteArray, added);
        QFETCH(int, reports);
        Sandbox sandbox;
        for (const QString &disk : {QStringLiteral("sdb"), QStringLiteral("sdc")}) {
            const QString partition = disk + QLatin1Char('1');
            sandbox.writeFile(QStringLiteral("sys/block/") + disk + QStringLiteral("/removable"), "1\n");
            sandbox.writeFile(QStringLiteral("sys/block/") + disk + QLatin1Char('/') + partition
                                  + QStringLiteral("/partition"),
                              "1\n");
            sandbox.writeFile(QStringLiteral("dev/") + partition, "");
        }
        QDir(sandbox.root()).mkpath(QStringLiteral("dev/disk/by-label"));
        QVERIFY(QFile::link(QStringLiteral("../../sdb1"), sandbox.root() + QStringLiteral("/dev/disk/by-label/STICK")));
        const QByteArray system("/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
        // writeFile() is given paths relative to the sandbox, while mountTable() is absolute
        // inside it.
        const QString table = QDir(sandbox.root()).relativeFilePath(Platform::mountTable());
        sandbox.writeFile(table, system);

        DeviceWatcher watcher;
        QStringList reported;
        connect(&watcher, &DeviceWatcher::deviceAdded, this, [&](const QString &device) { reported << device; });
        QVERIFY(watcher.start());
        // The system lines are written again unchanged, so the added ones are the only difference
        // the rescan can find.
        sandbox.writeFile(table, system + added);
        watcher.rescan();
        QCOMPARE(reported.size(), reports);
        QCOMPARE(QSet<QString>(reported.cbegin(), reported.cend()).size(), reports);
    }
};

QTEST_GUILESS_MAIN(FaultMounts)
#include "tst_fault_mounts.moc"
