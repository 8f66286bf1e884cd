// The kernel's mount table as the device watcher and the full scan read it. Mount points
// come from volume labels and from whoever mounted the file system, so every field is
// outside input.
#include "fuzzsupport.h"

#include "platform/blockdevices.h"
#include "platform/devicewatcher.h"
#include "platform/filesystems.h"
#include "platform/systempaths.h"

#include <QSet>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    // One removable stick with a partition, one fixed disk, as /sys/block and /dev show them.
    Fuzz::writeFile(Platform::sysBlockFolder() + QStringLiteral("/sdb/removable"), "1\n");
    Fuzz::writeFile(Platform::sysBlockFolder() + QStringLiteral("/sdb/sdb1/partition"), "1\n");
    Fuzz::writeFile(Platform::sysBlockFolder() + QStringLiteral("/sda/removable"), "0\n");
    Fuzz::writeFile(Platform::systemPath(QStringLiteral("/dev/sdb1")), "");
    Fuzz::writeFile(Platform::systemPath(QStringLiteral("/dev/sdb")), "");
    Fuzz::writeFile(Platform::systemPath(QStringLiteral("/dev/sda1")), "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);

    const QList<Platform::MountEntry> entries = Platform::parseMountTable(input);
    for (const Platform::MountEntry &entry : entries) {
        FUZZ_CHECK(entry.mountPoint.startsWith(QLatin1Char('/')));
        const QString device = Platform::blockDeviceName(entry.source);
        // A device name is one name inside /sys/block, never a path out of it.
        FUZZ_CHECK(!device.contains(QLatin1Char('/')) && device != QLatin1String("..") && device != QLatin1String("."));
        if (!device.isEmpty()) {
            const QString disk = Platform::parentDisk(device);
            FUZZ_CHECK(!disk.contains(QLatin1Char('/')));
            Platform::isRemovableBlockDevice(device);
        }
    }

    // The watch: the part before the first NUL is mounted when it starts, the rest later.
    const int split = input.indexOf('\0');
    const QByteArray before = split < 0 ? QByteArray() : input.left(split);
    const QByteArray after = split < 0 ? input : input.mid(split + 1);
    const QString table = Platform::mountTable();
    Fuzz::writeFile(table, before);

    // The device string of a volume is its mount point (as seen through the sandbox) and "/".
    QSet<QString> mountedNow;
    for (const Platform::MountEntry &entry : Platform::parseMountTable(after)) {
        QString root = Platform::systemPath(entry.mountPoint);
        if (!root.endsWith(QLatin1Char('/')))
            root += QLatin1Char('/');
        mountedNow.insert(root);
    }

    DeviceWatcher watcher;
    QStringList reported;
    QObject::connect(&watcher, &DeviceWatcher::deviceAdded, [&](const QString &device) { reported << device; });
    watcher.start();
    Fuzz::writeFile(table, after);
    watcher.rescan();
    for (const QString &device : qAsConst(reported)) {
        FUZZ_CHECK(mountedNow.contains(device));
        // Each arrival once.
        FUZZ_CHECK(reported.count(device) == 1);
    }
    watcher.stop();

    // The full scan's drives and walls come from the same table; the kernel's own folders
    // are walls whatever it says.
    const QStringList roots = Platform::scanRoots();
    FUZZ_CHECK(!roots.isEmpty());
    const QStringList walls = Platform::virtualMountPoints();
    FUZZ_CHECK(walls.contains(Platform::systemPath(QStringLiteral("/proc"))));
    return 0;
}
