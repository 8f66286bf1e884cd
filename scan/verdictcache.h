#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

struct stat;

// Clean verdicts remembered between scans, so a file nobody touched is not read again.
//
// A verdict is keyed by what changes whenever a file's content can have changed: device,
// inode, size, modification and status-change time (nanoseconds). Restoring the size and
// the modification time after a rewrite does not help a writer: the kernel moves the
// status-change time on every write, rename, link and time change, and no one can set it
// back. The whole memory belongs to one signature set (SignatureSet::identity()): a set
// with any entry added, removed or changed finds the memory empty. Only clean verdicts are
// kept; a threat is judged every time.
//
// A file changed within the same clock tick as its look-up could keep its times, so a
// verdict is only remembered for a file whose times are a while in the past.
//
// The memory is bounded (the least recently used entries go first) and written atomically;
// a file that is damaged, of another version or of another machine's layout is ignored and
// rebuilt. Two scans at once each write a whole file; the last one written stands.
//
// Look-ups and additions are safe from several threads at once; load and save are not.
class VerdictCache
{
public:
    struct Key
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0; // nanoseconds since the epoch
        std::int64_t changed = 0; // status change, nanoseconds since the epoch
        bool operator==(const Key &other) const
        {
            return device == other.device && inode == other.inode && size == other.size && modified == other.modified
                && changed == other.changed;
        }
    };

    // A file looked up before it is read.
    struct Probe
    {
        bool clean = false; // judged clean before with this very key: need not be read
        bool keyed = false; // a regular file below the size limit: its verdict may be kept
        Key key;
        std::int64_t at = 0; // when it was looked at
    };

    static constexpr std::size_t kDefaultCapacity = 1000000;
    // How far in the past a file's times must lie before its verdict is remembered.
    static constexpr std::int64_t kSettleNs = 2000000000;

    // The memory's file in an application folder.
    static QString fileIn(const QString &appLocation);

    // The key of a regular file as stat(2) reports it (links followed); false otherwise.
    static bool keyOf(const QByteArray &nativePath, Key *key);
    // The same from what stat(2) or fstat(2) reported.
    static bool keyOf(const struct stat &st, Key *key);

    VerdictCache(QString filePath, QByteArray signatureIdentity, std::size_t capacity = kDefaultCapacity);

    // Reads the file; a missing, damaged or foreign file, or one judged against another
    // signature set, leaves the memory empty. False only when a file was there but unusable.
    bool load();
    // Writes the memory when it changed since load(); on failure, *message says why.
    bool save(QString *message = nullptr);

    // Looks an opened file up (sizeLimit >= 0: a file of that size or more is never answered
    // for), from its descriptor's fstat(2) before it is read (at: the time just before it was
    // opened): the key is that of the content then read, and a change while it is read moves
    // the file's times past the remembered ones.
    Probe probe(const struct stat &st, qint64 sizeLimit, std::int64_t at);
    // The probed file was read and found clean.
    void remember(const Probe &probe)
    {
        if (probe.keyed)
            rememberClean(probe.key, probe.at);
    }

    // True when the file was judged clean under this signature set with this very key.
    bool isClean(const Key &key);
    // Remembers a clean verdict, unless the file's times are too recent to tell a later
    // change apart (nowNs: the time just before the file was looked at).
    void rememberClean(const Key &key, std::int64_t nowNs);

    std::size_t size() const;
    std::size_t capacity() const { return m_capacity; }

    // The wall clock in nanoseconds, as file times count.
    static std::int64_t now();

private:
    struct KeyHash
    {
        std::size_t operator()(const Key &key) const;
    };

    void trim(std::size_t keep);

    QString m_filePath;
    QByteArray m_identity;
    std::size_t m_capacity;

    mutable std::mutex m_mutex;
    std::unordered_map<Key, std::uint64_t, KeyHash> m_entries; // key -> last use
    std::uint64_t m_clock = 0;
    bool m_dirty = false;
};
