#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/filehandle.h"
#include "platform/filestatus.h"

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
// A write through a shared memory mapping moves the times only when it dirties a page the
// kernel has written back since (the page is write-protected again then); until the kernel
// writes it back, the page takes any number of further writes with no time moving. So a
// verdict is remembered only for a file whose times lie further back than the kernel's
// writeback window (how long a page may stay dirty, and how often the flusher runs: never
// less than a minute), by when a later write has to move them again; and never on a file
// system whose pages are never written back (tmpfs, ramfs) or whose files do not keep their
// own inode numbers (FAT, network and FUSE mounts; see Platform::FileSystemRules). Whether
// some process holds the file mapped for writing would take reading every process's maps
// (tens of milliseconds, and another user's are hidden from an ordinary user), and the age
// rule bounds that case already: it is not asked. With the flusher turned off
// (dirty_writeback_centisecs 0) pages stay dirty without bound: nothing is remembered.
// Every verdict is forgotten a week after it was judged, so a file is read again at least
// that often.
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
    // The least a file's times must lie in the past before its verdict is remembered,
    // whatever the kernel's writeback window.
    static constexpr std::int64_t kLeastWindowNs = 60LL * 1000000000;
    // The shortest window a test may set: a file changed within the clock tick of its
    // look-up keeps its times.
    static constexpr std::int64_t kSettleNs = 2000000000;
    // How long a remembered verdict holds.
    static constexpr std::int64_t kLifetimeNs = 7LL * 24 * 3600 * 1000000000;

    // The window of this system: the writeback expiry and interval of /proc/sys/vm together,
    // never less than kLeastWindowNs; -1 when pages are never written back on a timer. In a
    // sandbox (BREVALD_SYSROOT set) BREVALD_VERDICT_WINDOW_MS sets it, down to kSettleNs,
    // so that tests need not wait a minute.
    static std::int64_t writebackWindowNs();

    // The memory's file in an application folder.
    static QString fileIn(const QString &appLocation);

    // The key of a regular file from its status; false for anything else or a failed one.
    static bool keyOf(const Platform::FileStatus &status, Key *key);

    VerdictCache(QString filePath, QByteArray signatureIdentity, std::size_t capacity = kDefaultCapacity);

    // Reads the file; a missing, damaged or foreign file, or one judged against another
    // signature set, leaves the memory empty. False only when a file was there but unusable.
    bool load();
    // Writes the memory when it changed since load(); on failure, *error says why.
    bool save(QString *error = nullptr);

    // Looks an opened file up (sizeLimit >= 0: a file of that size or more is never answered
    // for), from the open file and its status before it is read (at: the time just before
    // it was opened): the key is that of the content then read, and a change while it is read
    // moves the file's times past the remembered ones. A file of a file system whose verdicts
    // are never kept is neither answered for nor remembered.
    Probe probe(Platform::FileHandle file, const Platform::FileStatus &status, qint64 sizeLimit, std::int64_t at);
    // The probed file was read and found clean.
    void remember(const Probe &probe)
    {
        if (probe.keyed)
            rememberClean(probe.key, probe.at);
    }

    // True when the file was judged clean under this signature set with this very key, less
    // than kLifetimeNs before nowNs.
    bool isClean(const Key &key, std::int64_t nowNs = now());
    // Remembers a clean verdict, unless the file's times lie within the writeback window
    // before nowNs (the time just before the file was looked at).
    void rememberClean(const Key &key, std::int64_t nowNs);
    std::int64_t windowNs() const { return m_windowNs; }

    std::size_t size() const;
    std::size_t capacity() const { return m_capacity; }

    // The wall clock in nanoseconds, as file times count.
    static std::int64_t now();

private:
    struct KeyHash
    {
        std::size_t operator()(const Key &key) const;
    };

    struct Entry
    {
        std::uint64_t lastUse = 0;
        std::int64_t judged = 0; // when it was found clean, nanoseconds since the epoch
    };

    void trim(std::size_t keep);
    bool keptOn(Platform::FileHandle file, const Platform::FileStatus &status);

    QString m_filePath;
    QByteArray m_identity;
    std::size_t m_capacity;
    std::int64_t m_windowNs;

    mutable std::mutex m_mutex;
    std::unordered_map<Key, Entry, KeyHash> m_entries;
    std::unordered_map<std::uint64_t, bool> m_keptOnDevice; // block devices only
    std::uint64_t m_clock = 0;
    bool m_dirty = false;
};
