/*
 * Turns the kernel's mount tables into entries and answers questions about the block devices
 * behind them. Mount text is split into fields first and unescaped afterwards. For a mount source,
 * blockDeviceName() gives the kernel's device name, parentDisk() finds the disk holding it under
 * sysBlockFolder(), and isRemovableBlockDevice() reads that disk's flag. Nothing is cached, so
 * each call sees the present state.
 */
#include "blockdevices.h"

#include "systempaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/vfs.h>
#include <sys/sysmacros.h>

namespace Platform {

namespace {

// The kernel writes blanks, tabs, line breaks and backslashes in mount table fields as
// three-digit octal escapes (\040), so a field never holds a separator itself.
QByteArray unescapeField(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // "My\040Disk" becomes "My Disk": octal 040 is 32, a blank. A backslash without three
        // octal digits after it is kept as it stands.
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool octal = digits.size() == 3;
            for (char d : digits)
                octal = octal && d >= '0' && d <= '7';
            if (octal) {
                out.append(char(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// Names that pass are joined to folder paths; a slash or ".." would lead out of the folder being
// searched.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

} // namespace

QString sysBlockFolder()
{
    return systemPath(QStringLiteral("/sys/block"));
}

QList<MountEntry> parseMountTable(const QByteArray &text)
{
    QList<MountEntry> entries;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        // Split before unescaping, or a mount point with a blank in its name would fall into two
        // fields. An empty line yields one field and is skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3)
            continue;
        MountEntry entry;
        entry.source = QFile::decodeName(unescapeField(fields.at(0)));
        entry.mountPoint = QFile::decodeName(unescapeField(fields.at(1)));
        entry.type = QFile::decodeName(unescapeField(fields.at(2)));
        if (!entry.mountPoint.startsWith(QLatin1Char('/')))
            continue;
        entries.append(entry);
    }
    return entries;
}

bool readMountTable(QList<MountEntry> *entries, bool *kernelPaths)
{
    entries->clear();
    if (kernelPaths)
        *kernelPaths = false;
    QFile table(mountTable());
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // A file of /proc reports the size 0 and is at its end before the first read: only a
    // read that returns nothing ends it.
    QByteArray text;
    char buffer[16384];
    for (;;) {
        const qint64 n = table.read(buffer, sizeof buffer);
        // The list was cleared at the start and is filled only at the end, so a read error leaves
        // it empty, not half full.
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buffer, int(n));
    }
    // Asked of the open file and not of its path, so a link that leads into procfs counts as the
    // kernel's table.
    if (kernelPaths) {
        constexpr long kProcSuperMagic = 0x9fa0;
        struct statfs fs
        {
        };
        *kernelPaths = ::fstatfs(table.handle(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcSuperMagic;
    }
    *entries = parseMountTable(text);
    return true;
}

QList<MountInfoEntry> parseMountInfo(const QByteArray &text)
{
    QList<MountInfoEntry> entries;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // The mount point is the fifth field. "25 1 8:17 / /media/stick" gives id 25, device
        // makedev(8, 17) and "/media/stick".
        if (fields.size() < 5)
            continue;
        bool idOk = false;
        const int id = fields.at(0).toInt(&idOk);
        const QList<QByteArray> numbers = fields.at(2).split(':');
        if (!idOk || id < 0 || numbers.size() != 2)
            continue;
        bool majorOk = false;
        bool minorOk = false;
        const uint major = numbers.at(0).toUInt(&majorOk);
        const uint minor = numbers.at(1).toUInt(&minorOk);
        if (!majorOk || !minorOk)
            continue;
        MountInfoEntry entry;
        entry.id = id;
        entry.device = makedev(major, minor);
        entry.mountPoint = QFile::decodeName(unescapeField(fields.at(4)));
        if (!entry.mountPoint.startsWith(QLatin1Char('/')))
            continue;
        entries.append(entry);
    }
    return entries;
}

QString blockDeviceName(const QString &source)
{
    if (!source.startsWith(QLatin1String("/dev/")))
        return QString();
    // Sources such as /dev/disk/by-uuid/... are links to the node the kernel names.
    const QFileInfo node(systemPath(source));
    // A by-uuid link that ends at /dev/sdb1 gives "sdb1". When the node is missing or its link
    // leads nowhere, the last part of the source is used instead.
    QString name;
    if (node.isSymLink() || node.exists()) {
        const QString canonical = node.canonicalFilePath();
        if (!canonical.isEmpty())
            name = QFileInfo(canonical).fileName();
    }
    if (name.isEmpty())
        name = QFileInfo(source).fileName();
    // A source of just "/dev/" has no last part and ends here as empty.
    return isPlainName(name) ? name : QString();
}

QString parentDisk(const QString &deviceName)
{
    if (!isPlainName(deviceName))
        return QString();
    const QDir blocks(sysBlockFolder());
    // A disk has its own folder here, so "sdb" is returned as it is; "sdb1" is found below as
    // sdb/sdb1 and gives "sdb".
    if (QFileInfo(blocks.filePath(deviceName)).isDir())
        return deviceName;
    // A partition appears as a folder inside the folder of its disk.
    const QStringList disks = blocks.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &disk : disks) {
        if (QFileInfo(blocks.filePath(disk + QLatin1Char('/') + deviceName)).isDir())
            return disk;
    }
    return QString();
}

bool isRemovableBlockDevice(const QString &deviceName)
{
    // The flag is read from the whole disk's folder: for "sdb1" that is sdb/removable. An unknown
    // device or an unreadable flag counts as not removable.
    const QString disk = parentDisk(deviceName);
    if (disk.isEmpty())
        return false;
    QFile flag(QDir(sysBlockFolder()).filePath(disk + QStringLiteral("/removable")));
    if (!flag.open(QIODevice::ReadOnly))
        return false;
    // The value ends with a line break, which trimmed() drops before the comparison.
    return flag.read(16).trimmed() == "1";
}

} // namespace Platform
