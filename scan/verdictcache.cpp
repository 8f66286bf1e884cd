/*
 * Keeps a hash map from file keys to last-use numbers and carries it from run to run in one
 * checksummed binary file. The order of use is load(), then probe() for an opened file, remember()
 * once that file was read and found clean, and save() at the end. Last-use numbers come from
 * m_clock, a counter raised on each hit and addition rather than a time of day, and trim() drops
 * the lowest. One mutex guards the map, the counter and the dirty flag.
 */
#include "verdictcache.h"

#include "platform/atomicfile.h"
#include "platform/logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <time.h>

namespace {

constexpr char kMagic[8] = {'B', 'r', 'v', 'V', 'e', 'r', 'd', 'C'};
constexpr std::uint32_t kVersion = 1;
constexpr int kChecksumBytes = 32;

// One entry as stored: the key and its last use, in this machine's byte order. A file of
// another layout fails the header's layout word or the checksum and is ignored.
struct Stored
{
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t modified;
    std::int64_t changed;
    std::uint64_t lastUse;
};
static_assert(sizeof(Stored) == 48, "stored entries are packed");

struct Header
{
    char magic[8];
    std::uint32_t version;
    std::uint32_t entryBytes; // sizeof(Stored): the layout of this build
    std::uint64_t count;
    std::uint64_t clock;
    std::uint32_t identityBytes;
    // Fills the last eight bytes, so the struct has no hidden padding; save() writes it as zero.
    std::uint32_t reserved;
};
static_assert(sizeof(Header) == 40, "the header is packed");

QByteArray checksum(const char *data, qsizetype size)
{
    // fromRawData() makes no copy, so the buffer only has to outlive this call.
    return QCryptographicHash::hash(QByteArray::fromRawData(data, int(size)), QCryptographicHash::Sha256);
}

std::int64_t nanoseconds(const struct timespec &t)
{
    // Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

QString VerdictCache::fileIn(const QString &appLocation)
{
    return QDir::cleanPath(appLocation + QStringLiteral("/config/verdicts.cache"));
}

bool VerdictCache::keyOf(const QByteArray &nativePath, Key *key)
{
    struct stat st;
    return ::stat(nativePath.constData(), &st) == 0 && keyOf(st, key);
}

bool VerdictCache::keyOf(const struct stat &st, Key *key)
{
    // On false *key is left as it was, so callers must test the result before using it.
    if (!S_ISREG(st.st_mode))
        return false;
    key->device = std::uint64_t(st.st_dev);
    key->inode = std::uint64_t(st.st_ino);
    key->size = std::int64_t(st.st_size);
    key->modified = nanoseconds(st.st_mtim);
    key->changed = nanoseconds(st.st_ctim);
    return true;
}

std::int64_t VerdictCache::now()
{
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    // Compared with file times in rememberClean(), which a monotonic clock could not be.
    return nanoseconds(t);
}

std::size_t VerdictCache::KeyHash::operator()(const Key &key) const
{
    // Neighbouring inodes are spread by the multiplication. A collision costs only time, because
    // Key's operator== compares all five fields.
    std::uint64_t h = key.inode * 0x9e3779b97f4a7c15ULL;
    h ^= key.device + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
    h ^= std::uint64_t(key.changed) + (h << 6) + (h >> 2);
    h ^= std::uint64_t(key.modified) * 0xff51afd7ed558ccdULL;
    h ^= std::uint64_t(key.size) + (h >> 29);
    return std::size_t(h ^ (h >> 32));
}

VerdictCache::VerdictCache(QString filePath, QByteArray signatureIdentity, std::size_t capacity)
    : m_filePath(std::move(filePath))
    , m_identity(std::move(signatureIdentity))
    , m_capacity(std::max<std::size_t>(capacity, 1))
{ }

bool VerdictCache::load()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Emptied before anything can fail, so each early return below leaves an empty memory.
    m_entries.clear();
    m_clock = 0;
    m_dirty = false;
    QFile file(m_filePath);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        qCInfo(lcScan) << "verdict memory not readable, rebuilt:" << m_filePath << file.errorString();
        return false;
    }
    // Never more than a full memory can take, whatever the file claims.
    const qint64 most = qint64(sizeof(Header)) + 4096 + qint64(m_capacity) * qint64(sizeof(Stored)) + kChecksumBytes;
    if (file.size() > most) {
        qCInfo(lcScan) << "verdict memory too large, rebuilt:" << m_filePath;
        return false;
    }
    const QByteArray data = file.readAll();
    Header header;
    if (data.size() < qsizetype(sizeof header) + kChecksumBytes) {
        qCInfo(lcScan) << "verdict memory truncated, rebuilt:" << m_filePath;
        return false;
    }
    std::memcpy(&header, data.constData(), sizeof header);
    const qsizetype body = data.size() - kChecksumBytes;
    // The order matters: the count is bounded before it is multiplied, and the lengths must add up
    // before the checksum is worked out. With a 32-byte identity and two entries, the body is 40 +
    // 32 + 96 = 168 bytes, followed by the 32 of the checksum.
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion
        || header.entryBytes != sizeof(Stored) || header.identityBytes > 4096 || header.count > m_capacity
        || qsizetype(sizeof header) + qsizetype(header.identityBytes) + qsizetype(header.count * sizeof(Stored)) != body
        || checksum(data.constData(), body) != data.mid(body)) {
        qCInfo(lcScan) << "verdict memory damaged or foreign, rebuilt:" << m_filePath;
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
        // Copied out because the identity's length may leave the entries unaligned.
        std::memcpy(&s, at, sizeof s);
        m_entries.emplace(Key {s.device, s.inode, s.size, s.modified, s.changed}, s.lastUse);
    }
    // Counting on from the saved value ranks new uses above the loaded ones; from 0, fresh entries
    // would look oldest to trim().
    m_clock = header.clock;
    return true;
}

// The caller holds m_mutex, and keep must be at least 1, which the constructor ensures for
// m_capacity; with 0, nth would be the end iterator.
void VerdictCache::trim(std::size_t keep)
{
    if (m_entries.size() <= keep)
        return;
    std::vector<std::uint64_t> uses;
    uses.reserve(m_entries.size());
    for (const auto &entry : m_entries)
        uses.push_back(entry.second);
    // Everything used before the keep-th most recent use goes.
    auto nth = uses.begin() + std::ptrdiff_t(uses.size() - keep);
    std::nth_element(uses.begin(), nth, uses.end());
    // With uses 3, 9, 4, 7, 6 and keep 2, nth is index 3 and oldestKept is 7, so 3, 4 and 6 go.
    const std::uint64_t oldestKept = *nth;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second < oldestKept)
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_dirty = true;
}

bool VerdictCache::save(QString *message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty)
        return true;
    // The map may hold up to a quarter more than m_capacity between trims, and load() refuses a
    // file with more than m_capacity entries.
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
        const Stored s {k.device, k.inode, k.size, k.modified, k.changed, entry.second};
        data.append(reinterpret_cast<const char *>(&s), sizeof s);
    }
    // Must come last, as it covers the header, identity and entries before it.
    data.append(checksum(data.constData(), data.size()));
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    if (!Platform::writeFileAtomically(m_filePath, data, message))
        return false;
    // Cleared only after a successful write, so a later save() tries again.
    m_dirty = false;
    return true;
}

VerdictCache::Probe VerdictCache::probe(const struct stat &st, qint64 sizeLimit, std::int64_t at)
{
    Probe probe;
    probe.at = at;
    // The limit itself is excluded: with sizeLimit 100, a 100-byte file is not keyed. A negative
    // limit admits any size.
    probe.keyed = keyOf(st, &probe.key) && (sizeLimit < 0 || probe.key.size < sizeLimit);
    probe.clean = probe.keyed && isClean(probe.key);
    return probe;
}

bool VerdictCache::isClean(const Key &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return false;
    // A hit changes the order of eviction, so it has to be saved too.
    it->second = ++m_clock;
    m_dirty = true;
    return true;
}

void VerdictCache::rememberClean(const Key &key, std::int64_t nowNs)
{
    // With kSettleNs at two seconds, a file modified at 10.5 s and looked at by 12 s is skipped,
    // since 10.5 > 10. Times in the future are skipped as well.
    if (key.modified > nowNs - kSettleNs || key.changed > nowNs - kSettleNs)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[key] = ++m_clock;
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
