#include "archivescan.h"
#include "md5_p.h"

#include "platform/filehandle_unix_p.h"
#include "scan/signatureset.h"

#include <QElapsedTimer>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ArchiveScan {

namespace {

constexpr size_t kBlock = size_t(128) << 10;
// How often one nested archive may send its reader back to its start (a 7z reads its
// header at the end, then its data from the front): more is a loop, not an archive.
constexpr int kMaxRestarts = 8;
constexpr int kMaxEmptyBlocks = 1024;
// Enough of a member to tell an archive by its first bytes, and by its volume mark.
constexpr qint64 kHeadSpan = FileDigest::kVolumeMarkOffset + FileDigest::kVolumeMarkBytes;

// Where libarchive's seek leads from position; -1 before the start, or from the end of a
// source whose size is not known (sizeOf is asked only then: finding it may mean reading on).
template<typename SizeOf>
qint64 seekTarget(qint64 offset, int whence, qint64 position, const SizeOf &sizeOf)
{
    qint64 target = offset;
    if (whence == SEEK_CUR) {
        target += position;
    } else if (whence == SEEK_END) {
        const qint64 size = sizeOf();
        if (size < 0)
            return -1;
        target += size;
    }
    return target < 0 ? -1 : target;
}

const unsigned char kZeros[4096] = {};

bool startsWith(const unsigned char *bytes, int length, const char *magic, int magicLength)
{
    return length >= magicLength && std::memcmp(bytes, magic, size_t(magicLength)) == 0;
}

// A compressed stream: read as the tar it holds, or as its one member.
bool isCompressedStream(const unsigned char *head, int length)
{
    return startsWith(head, length, "\x1f\x8b\x08", 3) // gzip
        || (startsWith(head, length, "BZh", 3) && length >= 10 && head[3] >= '1' && head[3] <= '9'
            && std::memcmp(head + 4, "1AY&SY", 6) == 0) // bzip2
        || startsWith(head, length,
                      "\xfd"
                      "7zXZ\0",
                      6) // xz
        || startsWith(head, length, "\x28\xb5\x2f\xfd", 4); // zstd
}

using FileDigest::md5Algorithm;

// What one outermost file may still cost, and how the reading of it ends.
struct Run
{
    const Options *options = nullptr;
    qint64 expandedLeft = 0;
    bool stopped = false; // a limit for the whole file was reached
    Findings *findings = nullptr;
    QElapsedTimer sincePause;
    int notes = 0;

    void note(Member::Kind kind, const QByteArray &path, const QString &detail = QString())
    {
        if (notes >= kMaxNotes)
            return;
        ++notes;
        Member member;
        member.kind = kind;
        member.path = path;
        member.detail = detail;
        findings->members.push_back(std::move(member));
    }
    // Takes n expanded bytes from the budget; false once it is spent.
    bool take(qint64 n)
    {
        expandedLeft -= n;
        if (options->pause && sincePause.elapsed() >= FileDigest::kPauseIntervalMs) {
            options->pause();
            sincePause.restart();
        }
        return expandedLeft >= 0;
    }
};

QString mebibytes(qint64 bytes)
{
    return QString::number(bytes >> 20) + QStringLiteral(" MiB");
}

// Where an archive's bytes come from: the file itself, or a member of the archive around it.
class Source
{
public:
    virtual ~Source() = default;
    virtual la_ssize_t read(const void **buffer) = 0;
    virtual la_int64_t seek(la_int64_t offset, int whence) = 0;
    virtual bool seekable() const = 0;
};

class FileSource : public Source
{
public:
    FileSource(int fd, qint64 size)
        : m_fd(fd)
        , m_size(size)
        , m_buffer(new char[kBlock])
    { }
    la_ssize_t read(const void **buffer) override
    {
        const qint64 want = qMin<qint64>(qint64(kBlock), m_size - m_position);
        if (want <= 0)
            return 0;
        for (;;) {
            const ssize_t n = ::pread(m_fd, m_buffer.get(), size_t(want), off_t(m_position));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            m_position += n;
            *buffer = m_buffer.get();
            return n;
        }
    }
    la_int64_t seek(la_int64_t offset, int whence) override
    {
        const qint64 target = seekTarget(offset, whence, m_position, [this] { return m_size; });
        if (target < 0)
            return ARCHIVE_FATAL;
        m_position = qMin(target, m_size);
        return m_position;
    }
    bool seekable() const override { return true; }

private:
    int m_fd;
    qint64 m_size;
    qint64 m_position = 0;
    std::unique_ptr<char[]> m_buffer;
};

class MemberSource;

// One archive being read, from a source it can read again from the start.
class Level
{
public:
    Level(Source *source, bool compressedToo)
        : m_source(source)
        , m_compressedToo(compressedToo)
    { }
    ~Level() { close(); }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;

    bool open()
    {
        close();
        m_archive = archive_read_new();
        if (!m_archive)
            return false;
        archive_read_support_filter_gzip(m_archive);
        archive_read_support_filter_bzip2(m_archive);
        archive_read_support_filter_xz(m_archive);
        archive_read_support_filter_lzma(m_archive);
        archive_read_support_filter_zstd(m_archive);
        archive_read_support_format_zip(m_archive);
        archive_read_support_format_7zip(m_archive);
        archive_read_support_format_rar(m_archive);
        archive_read_support_format_rar5(m_archive);
        archive_read_support_format_tar(m_archive);
        archive_read_support_format_cab(m_archive);
        archive_read_support_format_iso9660(m_archive);
        // Raw takes any bytes: only a compressed stream may be read as its one member.
        if (m_compressedToo)
            archive_read_support_format_raw(m_archive);
        archive_read_set_callback_data(m_archive, m_source);
        archive_read_set_read_callback(m_archive, &Level::readCallback);
        // Without a seek, what is passed over is read through the source (and digested).
        if (m_source->seekable())
            archive_read_set_seek_callback(m_archive, &Level::seekCallback);
        if (archive_read_open1(m_archive) != ARCHIVE_OK)
            return false;
        m_index = -1;
        return true;
    }

    // Back at the start of the member of that index, as if read from the start; for a
    // reader inside it that has to go back.
    bool reopenAt(int index, Run *run)
    {
        if (m_source->seek(0, SEEK_SET) != 0 || !open())
            return false;
        for (int i = 0; i <= index; ++i) {
            archive_entry *entry = nullptr;
            int status;
            do {
                status = archive_read_next_header(m_archive, &entry);
            } while (status == ARCHIVE_RETRY);
            if (status < ARCHIVE_WARN)
                return false;
            ++m_index;
            if (i < index && !skipData(run))
                return false;
        }
        return true;
    }

    // Passes over the rest of the current member's data, paying for what that expands.
    bool skipData(Run *run)
    {
        const la_int64_t before = archive_filter_bytes(m_archive, 0);
        const int status = archive_read_data_skip(m_archive);
        const la_int64_t after = archive_filter_bytes(m_archive, 0);
        if (after > before && !run->take(after - before))
            run->stopped = true;
        return status >= ARCHIVE_WARN;
    }

    QString errorText() const
    {
        const char *text = m_archive ? archive_error_string(m_archive) : nullptr;
        return text ? QString::fromLocal8Bit(text) : QString();
    }

    archive *handle() const { return m_archive; }
    int m_index = -1; // the member under way

private:
    void close()
    {
        if (m_archive)
            archive_read_free(m_archive);
        m_archive = nullptr;
    }
    static la_ssize_t readCallback(archive *, void *data, const void **buffer)
    {
        return static_cast<Source *>(data)->read(buffer);
    }
    static la_int64_t seekCallback(archive *, void *data, la_int64_t offset, int whence)
    {
        return static_cast<Source *>(data)->seek(offset, whence);
    }

    Source *m_source;
    bool m_compressedToo;
    archive *m_archive = nullptr;
};

// The current member of a level, expanded as it is pulled and digested on the way: every
// byte is digested once, in order, whatever a reader inside it does (a reader that goes
// back has the level around it read again to that member; what it reads again is not
// digested twice).
class MemberSource : public Source
{
public:
    enum class Failure { None, Read, Limit, Restarts };

    MemberSource(Level *parent, qint64 declaredSize, Run *run)
        : m_parent(parent)
        , m_memberIndex(parent->m_index)
        , m_declaredSize(declaredSize)
        , m_run(run)
        , m_ctx(EVP_MD_CTX_new())
    {
        m_digestOk = m_ctx && md5Algorithm() && EVP_DigestInit_ex2(m_ctx, md5Algorithm(), nullptr) == 1;
    }
    ~MemberSource() override { EVP_MD_CTX_free(m_ctx); }
    MemberSource(const MemberSource &) = delete;
    MemberSource &operator=(const MemberSource &) = delete;

    void allowSeeking(bool seeking) { m_seekable = seeking; }

    // The next bytes of the member from the level around it (digested when new), 0 at its
    // end, -1 on failure.
    la_ssize_t pull(const void **buffer)
    {
        if (m_failure != Failure::None)
            return -1;
        if (m_hole > 0) {
            const qint64 n = qMin<qint64>(m_hole, qint64(sizeof kZeros));
            m_hole -= n;
            return deliver(kZeros, n, buffer);
        }
        if (m_pendingSize > 0) {
            const void *pending = m_pending;
            const qint64 n = m_pendingSize;
            m_pendingSize = 0;
            return deliver(pending, n, buffer);
        }
        if (m_ended)
            return 0;
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status;
        // A block of no bytes (a stored zip member's last read gives one) is not the end;
        // a reader that gives nothing else for long is stuck.
        int empty = 0;
        do {
            status = archive_read_data_block(m_parent->handle(), &block, &size, &offset);
        } while (status == ARCHIVE_RETRY
                 || ((status == ARCHIVE_OK || status == ARCHIVE_WARN) && size == 0 && offset <= m_pulled
                     && ++empty < kMaxEmptyBlocks));
        if (empty >= kMaxEmptyBlocks) {
            m_failure = Failure::Read;
            return -1;
        }
        if (status == ARCHIVE_EOF) {
            m_ended = true;
            // A sparse member ends in a hole of the size it declared.
            if (m_declaredSize > m_pulled) {
                m_hole = m_declaredSize - m_pulled;
                return pull(buffer);
            }
            return 0;
        }
        if (status < ARCHIVE_WARN) {
            m_failure = Failure::Read;
            m_error = m_parent->errorText();
            return -1;
        }
        if (offset > m_pulled) {
            m_hole = offset - m_pulled;
            m_pending = block;
            m_pendingSize = qint64(size);
            return pull(buffer);
        }
        return deliver(block, qint64(size), buffer);
    }

    // Reads the member to its end.
    bool drain()
    {
        const void *buffer = nullptr;
        la_ssize_t n;
        while ((n = pull(&buffer)) > 0) { }
        return n == 0;
    }

    la_ssize_t read(const void **buffer) override
    {
        // Past a restart the level is read again from the member's start up to here.
        while (m_pulled < m_position) {
            const void *skipped = nullptr;
            const la_ssize_t n = pull(&skipped);
            if (n <= 0)
                return n;
            if (m_pulled > m_position) {
                const qint64 over = m_pulled - m_position;
                *buffer = static_cast<const char *>(skipped) + (n - over);
                m_position = m_pulled;
                return la_ssize_t(over);
            }
        }
        const la_ssize_t n = pull(buffer);
        if (n > 0)
            m_position += n;
        return n;
    }

    la_int64_t seek(la_int64_t offset, int whence) override
    {
        const qint64 target = seekTarget(offset, whence, m_position, [this] { return knownSize(); });
        if (target < 0)
            return ARCHIVE_FATAL;
        if (target < m_pulled) {
            if (++m_restarts > kMaxRestarts) {
                m_failure = Failure::Restarts;
                return ARCHIVE_FATAL;
            }
            if (!m_parent->reopenAt(m_memberIndex, m_run)) {
                m_failure = Failure::Read;
                m_error = m_parent->errorText();
                return ARCHIVE_FATAL;
            }
            m_pulled = 0;
            m_ended = false;
            m_hole = 0;
            m_pendingSize = 0;
        }
        m_position = target;
        return target;
    }

    bool seekable() const override { return m_seekable; }
    qint64 position() const { return m_position; }
    qint64 size() { return knownSize(); }

    // The whole member's digest, once read to its end.
    bool finish(unsigned char *md5)
    {
        unsigned int length = 0;
        return m_failure == Failure::None && m_ended && m_hole == 0 && m_digestOk
            && EVP_DigestFinal_ex(m_ctx, md5, &length) == 1 && length == 16;
    }

    Failure failure() const { return m_failure; }
    QString error() const { return m_error; }

private:
    la_ssize_t deliver(const void *bytes, qint64 n, const void **buffer)
    {
        if (!m_run->take(n)) {
            m_run->stopped = true;
            m_failure = Failure::Limit;
            return -1;
        }
        // Only what lies past everything digested so far is new.
        const qint64 from = m_pulled;
        m_pulled += n;
        if (m_pulled > m_digested) {
            const qint64 skip = qMax<qint64>(0, m_digested - from);
            if (m_digestOk)
                EVP_DigestUpdate(m_ctx, static_cast<const char *>(bytes) + skip, size_t(n - skip));
            m_digested = m_pulled;
            if (m_digested > m_run->options->limits.memberBytes) {
                m_failure = Failure::Limit;
                return -1;
            }
        }
        *buffer = bytes;
        return la_ssize_t(n);
    }

    qint64 knownSize()
    {
        if (m_declaredSize >= 0)
            return m_declaredSize;
        // Without a size in its header, the member is read to its end to learn it.
        while (!m_ended || m_hole > 0 || m_pendingSize > 0) {
            const void *buffer = nullptr;
            if (pull(&buffer) < 0)
                return -1;
        }
        m_declaredSize = m_pulled;
        return m_declaredSize;
    }

    Level *m_parent;
    int m_memberIndex;
    qint64 m_declaredSize; // -1: not told
    Run *m_run;
    EVP_MD_CTX *m_ctx;
    bool m_digestOk = false;
    bool m_seekable = false;
    qint64 m_pulled = 0; // bytes pulled from the level since its last start
    qint64 m_digested = 0; // bytes digested, always from the member's start
    qint64 m_position = 0; // where the reader inside is
    qint64 m_hole = 0; // zeros of a sparse member still to deliver
    const void *m_pending = nullptr; // the block after the hole
    qint64 m_pendingSize = 0;
    bool m_ended = false;
    int m_restarts = 0;
    Failure m_failure = Failure::None;
    QString m_error;
};

// A member without a name is still told apart from the archive itself.
QByteArray memberName(archive_entry *entry)
{
    const char *name = archive_entry_pathname(entry);
    if (!name)
        name = archive_entry_pathname_utf8(entry);
    return name && *name ? QByteArray(name) : QByteArrayLiteral("?");
}

// Only for an archive a reader took.
bool isEncryptedError(archive *a)
{
    return archive_read_has_encrypted_entries(a) > 0;
}

void scanLevel(Level &level, const QByteArray &prefix, int depth, Run &run);

// Digests and judges the member the level stands at; an archive inside is read on the way.
// False when the member could not be read to its end.
bool scanMember(Level &level, archive_entry *entry, const QByteArray &path, int depth, Run &run)
{
    const qint64 declared = archive_entry_size_is_set(entry) ? qint64(archive_entry_size(entry)) : -1;
    const Options &options = *run.options;
    if (declared > options.limits.memberBytes) {
        run.note(Member::LimitReached, path, QStringLiteral("member above ") + mebibytes(options.limits.memberBytes));
        level.skipData(&run);
        return true;
    }
    // The entry is not read past here: a reader inside may have the level read again.
    const bool encrypted = archive_entry_is_encrypted(entry);
    if (encrypted) {
        run.note(Member::Encrypted, path);
        level.skipData(&run);
        return true;
    }
    MemberSource member(&level, declared, &run);

    // The first bytes tell whether the member is an archive; they are kept for its reader.
    QByteArray head;
    while (head.size() < kHeadSpan) {
        const void *block = nullptr;
        const la_ssize_t n = member.pull(&block);
        if (n <= 0)
            break;
        head.append(static_cast<const char *>(block), int(n));
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.constData());
    const int markLength
        = int(qBound<qint64>(0, head.size() - FileDigest::kVolumeMarkOffset, FileDigest::kVolumeMarkBytes));
    const bool nested = member.failure() == MemberSource::Failure::None
        && mayBeArchive(bytes, int(qMin<qint64>(head.size(), FileDigest::kHeadBytes)),
                        bytes + FileDigest::kVolumeMarkOffset, markLength);
    if (nested && depth >= options.limits.depth) {
        run.note(Member::LimitReached, path, QStringLiteral("nesting depth ") + QString::number(options.limits.depth));
    } else if (nested) {
        // The head is handed to the inner reader first, then the rest as it is pulled.
        class Replay : public Source
        {
        public:
            Replay(MemberSource *member, const QByteArray &head)
                : m_member(member)
                , m_head(head)
            { }
            la_ssize_t read(const void **buffer) override
            {
                if (m_position < m_head.size()) {
                    *buffer = m_head.constData() + m_position;
                    const la_ssize_t n = la_ssize_t(m_head.size() - m_position);
                    m_position = m_head.size();
                    return n;
                }
                if (m_member->position() != m_position && m_member->seek(m_position, SEEK_SET) < 0)
                    return -1;
                const la_ssize_t n = m_member->read(buffer);
                if (n > 0)
                    m_position += n;
                return n;
            }
            la_int64_t seek(la_int64_t offset, int whence) override
            {
                const qint64 target = seekTarget(offset, whence, m_position, [this] { return m_member->size(); });
                if (target < 0)
                    return ARCHIVE_FATAL;
                m_position = target;
                return target;
            }
            bool seekable() const override { return m_member->seekable(); }

        private:
            MemberSource *m_member;
            QByteArray m_head;
            qint64 m_position = 0;
        };
        // A 7z keeps its header at its end: only its reader goes back and forth.
        member.allowSeeking(startsWith(bytes, head.size(), "7z\xbc\xaf\x27\x1c", 6));
        Replay replay(&member, head);
        Level inner(&replay, isCompressedStream(bytes, head.size()));
        // An archive no reader took cannot be asked about its entries.
        if (inner.open())
            scanLevel(inner, path + "//", depth + 1, run);
        else if (!run.stopped)
            run.note(Member::Damaged, path, inner.errorText());
    }
    if (run.stopped)
        return true;
    member.drain();
    unsigned char md5[16];
    if (!member.finish(md5)) {
        switch (member.failure()) {
        case MemberSource::Failure::Limit:
            if (!run.stopped)
                run.note(Member::LimitReached, path,
                         QStringLiteral("member above ") + mebibytes(options.limits.memberBytes));
            break;
        default:
            if (isEncryptedError(level.handle()))
                run.note(Member::Encrypted, path);
            else
                run.note(Member::Damaged, path, member.error());
            return false;
        }
        return true;
    }
    ++run.findings->judged;
    const QString hex = FileDigest::toHex(md5);
    const int matches = options.signatures->matchCount(md5, hex);
    if (matches == 0)
        return true;
    Member found;
    found.kind = Member::Found;
    found.path = path;
    std::memcpy(found.md5, md5, sizeof md5);
    found.hex = hex;
    found.matches = matches;
    run.findings->members.push_back(std::move(found));
    return true;
}

void scanLevel(Level &level, const QByteArray &prefix, int depth, Run &run)
{
    const Limits &limits = run.options->limits;
    int members = 0;
    const QByteArray where = prefix.isEmpty() ? QByteArray() : prefix.left(prefix.size() - 2);
    bool memberDamaged = false; // the damage of the archive was told at its member
    for (;;) {
        archive_entry *entry = nullptr;
        int status;
        do {
            status = archive_read_next_header(level.handle(), &entry);
        } while (status == ARCHIVE_RETRY);
        if (status == ARCHIVE_EOF)
            return;
        if (status < ARCHIVE_WARN) {
            if (memberDamaged)
                return;
            if (isEncryptedError(level.handle()))
                run.note(Member::Encrypted, where);
            else
                run.note(Member::Damaged, where, level.errorText());
            return;
        }
        ++level.m_index;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
            continue;
        if (++members > limits.members) {
            run.note(Member::LimitReached, where, QString::number(limits.members) + QStringLiteral(" members"));
            return;
        }
        memberDamaged = !scanMember(level, entry, prefix + memberName(entry), depth, run);
        if (run.stopped)
            return;
    }
}

} // namespace

Limits Limits::configured(qint64 depth, qint64 members, qint64 expandedMiB, qint64 memberMiB)
{
    Limits limits;
    if (depth > 0)
        limits.depth = int(qMin<qint64>(depth, 1024));
    if (members > 0)
        limits.members = int(qMin<qint64>(members, 100000000));
    if (expandedMiB > 0)
        limits.expandedBytes = qMin<qint64>(expandedMiB, qint64(1) << 30) << 20;
    if (memberMiB > 0)
        limits.memberBytes = qMin<qint64>(memberMiB, qint64(1) << 30) << 20;
    return limits;
}

QByteArray Limits::identity() const
{
    return QByteArrayLiteral("archives:") + QByteArray::number(depth) + ':' + QByteArray::number(members) + ':'
        + QByteArray::number(expandedBytes) + ':' + QByteArray::number(memberBytes);
}

QString Member::noteText() const
{
    switch (kind) {
    case LimitReached:
        return QStringLiteral("archive limit reached (") + detail + QLatin1Char(')');
    case Encrypted:
        return QStringLiteral("encrypted");
    case Damaged:
        return QStringLiteral("damaged");
    case Found:
        break;
    }
    return QString();
}

int Findings::found() const
{
    int count = 0;
    for (const Member &member : members) {
        if (member.kind == Member::Found)
            count += member.matches;
    }
    return count;
}

bool Findings::hasNotes() const
{
    for (const Member &member : members) {
        if (member.kind != Member::Found)
            return true;
    }
    return false;
}

bool mayBeArchive(const unsigned char *head, int length, const unsigned char *volumeMark, int markLength)
{
    return startsWith(head, length, "PK\x03\x04", 4) || startsWith(head, length, "PK\x05\x06", 4) // zip
        || startsWith(head, length, "7z\xbc\xaf\x27\x1c", 6) // 7z
        || startsWith(head, length, "Rar!\x1a\x07", 6) // rar 4 and 5
        || startsWith(head, length, "MSCF\0\0\0\0", 8) // cab
        || (length >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) // tar
        || (markLength >= 5 && std::memcmp(volumeMark, "CD001", 5) == 0) // ISO 9660
        || isCompressedStream(head, length);
}

bool mayBeArchive(const FileDigest::Head &head)
{
    return mayBeArchive(head.bytes, head.length, head.volumeMark, head.volumeMarkLength);
}

Findings scanOpenFile(Platform::FileHandle file, qint64 size, const Options &options)
{
    const int fd = Platform::Unix::descriptorOf(file);
    Findings findings;
    if (!options.signatures)
        return findings;
    unsigned char head[FileDigest::kHeadBytes];
    unsigned char mark[FileDigest::kVolumeMarkBytes];
    const ssize_t headLength = ::pread(fd, head, sizeof head, 0);
    const ssize_t markLength = ::pread(fd, mark, sizeof mark, off_t(FileDigest::kVolumeMarkOffset));
    if (headLength <= 0 || !mayBeArchive(head, int(headLength), mark, int(qMax<ssize_t>(markLength, 0))))
        return findings;
    findings.archive = true;
    Run run;
    run.options = &options;
    run.expandedLeft = options.limits.expandedBytes;
    run.findings = &findings;
    run.sincePause.start();
    FileSource source(fd, size);
    Level level(&source, isCompressedStream(head, int(headLength)));
    if (!level.open()) {
        run.note(Member::Damaged, QByteArray(), level.errorText());
        return findings;
    }
    scanLevel(level, QByteArray(), 0, run);
    if (run.stopped)
        run.note(Member::LimitReached, QByteArray(),
                 mebibytes(options.limits.expandedBytes) + QStringLiteral(" expanded"));
    return findings;
}

QByteArray joined(const QByteArray &outer, const QByteArray &member)
{
    return member.isEmpty() ? outer : outer + "//" + member;
}

QString threatName(const QString &name, const QByteArray &member)
{
    return name + QStringLiteral(" (in ") + QString::fromUtf8(member) + QLatin1Char(')');
}

Verdict judgeFile(const QByteArray &nativePath, qint64 sizeLimit, const Options &options)
{
    Verdict verdict;
    verdict.file = FileDigest::ofNativePath(
        nativePath, sizeLimit, options.pause, FileDigest::Opened(),
        [&](Platform::FileHandle file, qint64 size, const FileDigest::Result &, const FileDigest::Head &head) {
            if (options.signatures && mayBeArchive(head))
                verdict.archive = scanOpenFile(file, size, options);
        });
    return verdict;
}

bool holdsThreat(Platform::FileHandle file, qint64 size, const Options &options)
{
    return scanOpenFile(file, size, options).found() > 0;
}

} // namespace ArchiveScan
