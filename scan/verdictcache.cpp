/*
 * Keeps clean verdicts between runs, so that an unchanged file can be answered for before it is
 * read. load() fills the map from disk; probe() builds a file's key and looks it up; once the file
 * has been read and found clean, the same probe goes back through remember() to rememberClean();
 * save() writes the map out again. The identity and the writeback window are fixed at
 * construction, and a negative window turns both look-up and remembering off. The entries, the use
 * clock and the dirty flag share one mutex, which trim() expects its caller to hold.
 */
#include "verdictcache.h"

#include "platform/atomicfile.h"
#include "platform/logging.h"
#include "platform/filesystems.h"
#include "platform/ownfile.h"
#include "platform/systempaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/sysmacros.h>
#include <time.h>

namespace {

constexpr char kMagic[8] = {'B', 'r', 'v', 'V', 'e', 'r', 'd', 'C'};
// Goes up whenever the meaning or order of the stored fields changes: swapping two fields of equal
// size leaves entryBytes and the checksum valid, so only this number tells such files apart.
constexpr std::uint32_t kVersion = 2;
constexpr int kChecksumBytes = 32;

// One entry as stored: the key, its last use and when it was judged, in this machine's byte
// order. A file of another layout fails the header's layout word or the checksum and is
// ignored.
struct Stored
{
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t modified;
    std::int64_t changed;
    std::uint64_t lastUse;
    std::int64_t judged;
};
static_assert(sizeof(Stored) == 56, "stored entries are packed");

// Start of the file; the identity bytes, the entries and the checksum follow it without gaps.
struct Header
{
    char magic[8];
    std::uint32_t version;
    std::uint32_t entryBytes; // sizeof(Stored): the layout of this build
    std::uint64_t count;
    std::uint64_t clock;
    std::uint32_t identityBytes;
    // Fills the four bytes that alignment would otherwise leave as padding, so every byte written
    // has a defined value.
    std::uint32_t reserved;
};
static_assert(sizeof(Header) == 40, "the header is packed");

QByteArray checksum(const char *data, qsizetype size)
{
    // The array only borrows the bytes, which is enough because the hash is finished before this
    // returns.
    return QCryptographicHash::hash(QByteArray::fromRawData(data, int(size)), QCryptographicHash::Sha256);
}

std::int64_t nanoseconds(const struct timespec &t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

QString VerdictCache::fileIn(const QString &appLocation)
{
    return QDir::cleanPath(appLocation + QStringLiteral("/config/verdicts.cache"));
}

bool VerdictCache::keyOf(const Platform::FileStatus &status, Key *key)
{
    if (!status.isRegular())
        return false;
    key->device = status.id.device;
    key->inode = status.id.inode;
    key->size = status.size;
    key->modified = status.modifiedNs;
    key->changed = status.changedNs;
    return true;
}

std::int64_t VerdictCache::now()
{
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

std::size_t VerdictCache::KeyHash::operator()(const Key &key) const
{
    // All five fields go in, as equality compares all five. The last step folds the high half into
    // the low one, so that the low bits depend on both.
    std::uint64_t h = key.inode * 0x9e3779b97f4a7c15ULL;
    h ^= key.device + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
    h ^= std::uint64_t(key.changed) + (h << 6) + (h >> 2);
    h ^= std::uint64_t(key.modified) * 0xff51afd7ed558ccdULL;
    h ^= std::uint64_t(key.size) + (h >> 29);
    return std::size_t(h ^ (h >> 32));
}

// A capacity of 0 becomes 1, because trim() with nothing to keep would read past the end of its
// list of uses. The window is read once here, so a later change of the kernel's settings is not
// noticed by this object.
VerdictCache::VerdictCache(QString filePath, QByteArray signatureIdentity, std::size_t capacity)
    : m_filePath(std::move(filePath))
    , m_identity(std::move(signatureIdentity))
    , m_capacity(std::max<std::size_t>(capacity, 1))
    , m_windowNs(writebackWindowNs())
{ }

std::int64_t VerdictCache::writebackWindowNs()
{
    if (!Platform::systemRoot().isEmpty()) {
        bool ok = false;
        const qint64 ms = qEnvironmentVariable("BREVALD_VERDICT_WINDOW_MS").toLongLong(&ok);
        // The cap of 2^40 ms keeps the product near 1.1e18 ns, within 64 bits.
        if (ok)
            return std::max<std::int64_t>(std::min<qint64>(ms, qint64(1) << 40) * 1000000, kSettleNs);
    }
    // The kernel's defaults when a value cannot be read.
    const auto centiseconds = [](const char *name, qint64 fallback) {
        QByteArray text;
        bool ok = false;
        const QString path = Platform::systemPath(QStringLiteral("/proc/sys/vm/") + QLatin1String(name));
        if (!Platform::readOwnFile(path, &text, nullptr, Platform::OwnFileLinks::Refuse, 64))
            return fallback;
        const qint64 value = text.trimmed().toLongLong(&ok);
        // Text that is no number, or a negative one, counts as unreadable. The upper bound keeps
        // the sum of both values, times ten million, within 64 bits.
        return ok && value >= 0 ? std::min<qint64>(value, 1000000000) : fallback;
    };
    const qint64 interval = centiseconds("dirty_writeback_centisecs", 500);
    if (interval == 0)
        return -1;
    const qint64 expiry = centiseconds("dirty_expire_centisecs", 3000);
    // Hundredths of a second to nanoseconds. The fallbacks give (3000 + 500) * 10000000 = 35
    // seconds, so the one-minute minimum is what comes out.
    return std::max<std::int64_t>(kLeastWindowNs, (expiry + interval) * 10000000);
}

bool VerdictCache::keptOn(Platform::FileHandle file, const Platform::FileStatus &status)
{
    const std::uint64_t device = status.id.device;
    // An anonymous device number (memory, network and FUSE mounts, btrfs subvolumes) may be
    // given to another file system once this one is gone: asked every time. A block device
    // keeps its file system while it is mounted.
    if (major(device) == 0)
        return Platform::rulesOfOpenFile(file).remembered;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto known = m_keptOnDevice.find(device);
    if (known != m_keptOnDevice.end())
        return known->second;
    const bool kept = Platform::rulesOfOpenFile(file).remembered;
    // Refusals are stored as well as approvals, so each block device is asked about once in this
    // object's life; load() does not clear these answers.
    m_keptOnDevice.emplace(device, kept);
    return kept;
}

bool VerdictCache::load()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Emptied before anything can fail, so every early return leaves no entries from before.
    m_entries.clear();
    m_clock = 0;
    m_dirty = false;
    // Never more than a full memory can take, whatever the file claims; and like every file
    // of the application folder, only a regular file, read without waiting.
    const qint64 most = qint64(sizeof(Header)) + 4096 + qint64(m_capacity) * qint64(sizeof(Stored)) + kChecksumBytes;
    QByteArray data;
    QString error;
    bool missing = false;
    if (!Platform::readOwnFile(m_filePath, &data, &error, Platform::OwnFileLinks::Refuse, most, &missing)) {
        if (missing)
            return true;
        qCInfo(lcScan).noquote() << QStringLiteral("verdict memory not read (%1), rebuilt:").arg(error) << m_filePath;
        // Written whole at the next save, whatever it holds by then.
        m_dirty = true;
        return false;
    }
    Header header;
    if (data.size() < qsizetype(sizeof header) + kChecksumBytes) {
        qCInfo(lcScan) << "verdict memory truncated, rebuilt:" << m_filePath;
        m_dirty = true;
        return false;
    }
    std::memcpy(&header, data.constData(), sizeof header);
    const qsizetype body = data.size() - kChecksumBytes;
    // The order matters: count is held to the capacity before it is multiplied, and the checksum
    // is computed only once the lengths agree. With a 24-byte identity and two entries the body
    // must be 40 + 24 + 2 * 56 = 176 bytes.
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion
        || header.entryBytes != sizeof(Stored) || header.identityBytes > 4096 || header.count > m_capacity
        || qsizetype(sizeof header) + qsizetype(header.identityBytes) + qsizetype(header.count * sizeof(Stored)) != body
        || checksum(data.constData(), body) != data.mid(body)) {
        qCInfo(lcScan) << "verdict memory damaged or foreign, rebuilt:" << m_filePath;
        m_dirty = true;
        return false;
    }
    const char *at = data.constData() + sizeof header;
    if (QByteArray::fromRawData(at, int(header.identityBytes)) != m_identity) {
        // Judged against other signatures: none of it holds now.
        m_dirty = true;
        return true;
    }
    at += header.identityBytes;
    m_entries.reserve(std::size_t(header.count));
    for (std::uint64_t i = 0; i < header.count; ++i, at += sizeof(Stored)) {
        Stored s;
        // Copied out, since the identity may have any length and the entries after it need not be
        // aligned.
        std::memcpy(&s, at, sizeof s);
        m_entries.emplace(Key {s.device, s.inode, s.size, s.modified, s.changed}, Entry {s.lastUse, s.judged});
    }
    // Counting goes on from the stored value; from zero, fresh uses would rank below loaded ones
    // and be trimmed first.
    m_clock = header.clock;
    return true;
}

void VerdictCache::trim(std::size_t keep)
{
    if (m_entries.size() <= keep)
        return;
    std::vector<std::uint64_t> uses;
    uses.reserve(m_entries.size());
    for (const auto &entry : m_entries)
        uses.push_back(entry.second.lastUse);
    // Everything used before the keep-th most recent use goes.
    auto nth = uses.begin() + std::ptrdiff_t(uses.size() - keep);
    // Only a partial ordering is needed. With uses 1 to 5 and keep 3, nth is at index 2 and holds
    // 3, so the entries used at 1 and 2 go.
    std::nth_element(uses.begin(), nth, uses.end());
    const std::uint64_t oldestKept = *nth;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.lastUse < oldestKept)
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_dirty = true;
}

bool VerdictCache::save(QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty)
        return true;
    // rememberClean() lets the map run up to a quarter over capacity, but load() rejects a file
    // with more entries than the capacity.
    trim(m_capacity);
    Header header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    header.entryBytes = sizeof(Stored);
    header.count = m_entries.size();
    header.clock = m_clock;
    header.identityBytes = std::uint32_t(m_identity.size());

    QByteArray data;
    data.reserve(
        int(sizeof header + std::size_t(m_identity.size()) + m_entries.size() * sizeof(Stored) + kChecksumBytes));
    data.append(reinterpret_cast<const char *>(&header), sizeof header);
    data.append(m_identity);
    for (const auto &entry : m_entries) {
        const Key &k = entry.first;
        const Stored s {k.device, k.inode, k.size, k.modified, k.changed, entry.second.lastUse, entry.second.judged};
        data.append(reinterpret_cast<const char *>(&s), sizeof s);
    }
    // Covers everything appended so far, so it has to come last; load() cuts it off the end before
    // comparing.
    data.append(checksum(data.constData(), data.size()));
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    // On failure the dirty flag stays set, so a later save() tries again.
    if (!Platform::writeFileAtomically(m_filePath, data, error))
        return false;
    m_dirty = false;
    return true;
}

VerdictCache::Probe VerdictCache::probe(Platform::FileHandle file, const Platform::FileStatus &status, qint64 sizeLimit,
                                        std::int64_t at)
{
    Probe probe;
    probe.at = at;
    // The cheap tests come first, and the file system is asked only for a file that passes them.
    // keptOn() and isClean() each take the mutex themselves, so it must not be held here.
    probe.keyed = m_windowNs >= 0 && keyOf(status, &probe.key) && (sizeLimit < 0 || probe.key.size < sizeLimit)
        && keptOn(file, status);
    probe.clean = probe.keyed && isClean(probe.key, at);
    return probe;
}

bool VerdictCache::isClean(const Key &key, std::int64_t nowNs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return false;
    // A week old, or judged at a time still to come (a clock set back): read again. The time
    // judged is whatever the file held, so the age is taken where it cannot overflow.
    const std::int64_t judged = it->second.judged;
    // The first test ensures that judged is not after nowNs, so the unsigned difference is the
    // true age even for an extreme stored value.
    if (judged > nowNs || std::uint64_t(nowNs) - std::uint64_t(judged) >= std::uint64_t(kLifetimeNs)) {
        m_entries.erase(it);
        m_dirty = true;
        return false;
    }
    it->second.lastUse = ++m_clock;
    // A look-up alone changes the order of use, so it also makes the next save() write.
    m_dirty = true;
    return true;
}

void VerdictCache::rememberClean(const Key &key, std::int64_t nowNs)
{
    // Both times must be at least a window old: with 60 seconds, a file changed 30 seconds before
    // nowNs is not remembered and will be read again next time.
    if (m_windowNs < 0 || key.modified > nowNs - m_windowNs || key.changed > nowNs - m_windowNs)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A verdict already held for this key is replaced, which starts its lifetime afresh.
    m_entries[key] = Entry {++m_clock, nowNs};
    m_dirty = true;
    // Bounded while a scan runs too, not only in the file.
    if (m_entries.size() > m_capacity + m_capacity / 4)
        trim(m_capacity);
}

std::size_t VerdictCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
