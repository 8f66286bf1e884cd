#include "devicewatcher.h"

#include "blockdevices.h"
#include "systempaths.h"

#include <QFile>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr long kProcSuperMagic = 0x9fa0;

QString volumeKey(const Platform::MountEntry &entry)
{
    return entry.source + QLatin1Char('\n') + entry.mountPoint;
}

QString deviceString(const QString &mountPoint)
{
    QString root = Platform::systemPath(mountPoint);
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root;
}

} // namespace

// The kernel's table signals through its descriptor; any other table is read on a timer.
class DeviceWatcherPrivate
{
public:
    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    QTimer *fallback = nullptr;
};

DeviceWatcher::DeviceWatcher(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<DeviceWatcherPrivate>())
{ }

DeviceWatcher::~DeviceWatcher()
{
    stop();
}

void DeviceWatcher::appendEventReceiver(QObject *receiver)
{
    m_receiver = receiver;
}

bool DeviceWatcher::readTable(QByteArray *text) const
{
    QFile table(Platform::mountTable());
    if (!table.open(QIODevice::ReadOnly))
        return false;
    *text = table.readAll();
    return true;
}

bool DeviceWatcher::start()
{
    if (m_running)
        return true;
    m_running = true;

    QByteArray text;
    const bool readable = readTable(&text);
    m_mounted.clear();
    const QList<Platform::MountEntry> entries = Platform::parseMountTable(text);
    for (const Platform::MountEntry &entry : entries)
        m_mounted.insert(volumeKey(entry), entry.source);

    const QByteArray path = QFile::encodeName(Platform::mountTable());
    d->fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    struct statfs fs
    {
    };
    if (d->fd >= 0 && ::fstatfs(d->fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcSuperMagic) {
        d->notifier = new QSocketNotifier(d->fd, QSocketNotifier::Exception, this);
        connect(d->notifier, &QSocketNotifier::activated, this, &DeviceWatcher::rescan);
    } else {
        if (d->fd >= 0) {
            ::close(d->fd);
            d->fd = -1;
        }
        d->fallback = new QTimer(this);
        d->fallback->setInterval(kFallbackIntervalMs);
        connect(d->fallback, &QTimer::timeout, this, &DeviceWatcher::rescan);
        d->fallback->start();
    }
    return readable;
}

void DeviceWatcher::stop()
{
    m_running = false;
    delete d->notifier;
    d->notifier = nullptr;
    delete d->fallback;
    d->fallback = nullptr;
    if (d->fd >= 0) {
        ::close(d->fd);
        d->fd = -1;
    }
}

void DeviceWatcher::rescan()
{
    if (!m_running)
        return;
    QByteArray text;
    if (!readTable(&text))
        return;

    const QList<Platform::MountEntry> entries = Platform::parseMountTable(text);
    // Sources that stay mounted where they were: a new mount point of one of them (a bind
    // mount, a second mount of the same volume) is no arrival.
    QSet<QString> knownSources;
    for (const Platform::MountEntry &entry : entries) {
        if (m_mounted.contains(volumeKey(entry)))
            knownSources.insert(entry.source);
    }

    QHash<QString, QString> mounted;
    QList<Platform::MountEntry> arrived;
    for (const Platform::MountEntry &entry : entries) {
        const QString key = volumeKey(entry);
        mounted.insert(key, entry.source);
        if (m_mounted.contains(key))
            continue;
        if (knownSources.contains(entry.source))
            continue;
        knownSources.insert(entry.source);
        arrived.append(entry);
    }
    // The new reading is the reference before anyone hears of an arrival: a receiver that
    // ends up here again must not report the same volume twice.
    m_mounted = mounted;

    // Two volumes mounted on one folder (the later hides the earlier) are one place to clean:
    // it is reported once.
    QSet<QString> reported;
    for (const Platform::MountEntry &entry : qAsConst(arrived)) {
        if (!m_running)
            return;
        const QString device = Platform::blockDeviceName(entry.source);
        if (device.isEmpty() || !Platform::isRemovableBlockDevice(device))
            continue;
        const QString root = deviceString(entry.mountPoint);
        if (reported.contains(root))
            continue;
        reported.insert(root);
        emit deviceAdded(root);
    }
}
