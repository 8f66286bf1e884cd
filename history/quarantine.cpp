// POSIX on purpose: the store is reached through one open folder, and files are opened, kept
// and unlinked relative to the folder that was checked, never through a link.
#include "quarantine.h"

#include "platform/atomicfile.h"
#include "platform/filestatus_unix_p.h"
#include "platform/logging.h"
#include "platform/nativename.h"
#include "platform/uniquefd_unix_p.h"
#include "settings/appconfig.h"

#include <QList>
#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quarantine {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kChunk = 256 * 1024;
constexpr qint64 kMaxRecord = 64 * 1024;
const char kMagic[4] = {'B', 'Q', 'C', '1'};
const char kRecordHeader[] = "brevald-quarantine-record 1";
// A content file without its record is what a writer killed between the two leaves; one
// this old belongs to no writer that still runs.
constexpr qint64 kOrphanAgeSecs = 24 * 3600;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A write's reason without the names of the store's own files, so that the reasons of many
// files read the same ("No space left on device").
QString reasonOf(const QIODevice &device)
{
    const QString text = device.errorString();
    return text.isEmpty() ? QStringLiteral("write failed") : text.section(QStringLiteral(": "), -1);
}

using Fd = Platform::Unix::UniqueFd;
using Platform::FileStatus;
using Platform::Links;
using Platform::Unix::statusAt;
using Platform::Unix::statusOfDescriptor;

// A time of the seam as the record keeps it: whole seconds (rounded down, also before the
// epoch) and the nanoseconds past them.
qint64 wholeSeconds(qint64 ns)
{
    return ns / 1000000000LL - (ns % 1000000000LL < 0 ? 1 : 0);
}

qint64 nanosecondsPast(qint64 ns)
{
    return ns - wholeSeconds(ns) * 1000000000LL;
}

struct CipherContext
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL's MD5 rather than Qt's portable one: a removal digests what it keeps, and the
// portable code took some three times as long, more than the whole cipher.
class Md5
{
public:
    Md5()
    {
        if (m_ctx && EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) != 1) {
            EVP_MD_CTX_free(m_ctx);
            m_ctx = nullptr;
        }
    }
    ~Md5() { EVP_MD_CTX_free(m_ctx); }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void addData(const char *data, int size)
    {
        if (m_ctx)
            EVP_DigestUpdate(m_ctx, data, size_t(size));
    }
    // Empty when the digest could not be made: it then matches no recorded MD5.
    QString hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_ctx || EVP_DigestFinal_ex(m_ctx, md, &length) != 1 || length != 16)
            return QString();
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex());
    }

private:
    EVP_MD_CTX *m_ctx = EVP_MD_CTX_new();
};

// A piece's room, for a content of the given size: no larger than the content (a small
// file, the common find, costs no buffer of a whole piece) and left uninitialised, as every
// byte used is written first. Several workers keep files at once, and buffers of a whole
// piece were mapped, zeroed and unmapped again for every file.
class Buffer
{
public:
    explicit Buffer(qint64 contentSize, int extra = 0)
        : m_size(size_t(qBound<qint64>(1, contentSize, kChunk)))
        , m_data(new unsigned char[m_size + size_t(extra)])
    { }
    unsigned char *data() { return m_data.get(); }
    size_t size() const { return m_size; } // the room for content, without the extra

private:
    size_t m_size;
    std::unique_ptr<unsigned char[]> m_data;
};

enum class Named { Done, Failed, Unsupported };

// Writes a new file that has no name until it is whole (O_TMPFILE), then gives it its name,
// never over an existing one: a reader never sees it in part, and a writer killed meanwhile
// leaves nothing behind. One change of the folder instead of a temporary name's two (made,
// renamed), which writers of many files in one folder queue for. Unsupported where the file
// system (or a missing /proc) does not allow it; errno tells the failure.
Named writeUnnamed(int dirFd, const QByteArray &name, const QByteArray &content, bool deferFlush)
{
    Fd fd(::openat(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
    if (!fd.isValid())
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Named::Unsupported : Named::Failed;
    for (int done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return Named::Failed;
        }
        done += int(n);
    }
    if (!deferFlush && ::fsync(fd.get()) != 0)
        return Named::Failed;
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.get());
    if (::linkat(AT_FDCWD, self.constData(), dirFd, name.constData(), AT_SYMLINK_FOLLOW) != 0)
        return errno == ENOENT ? Named::Unsupported : Named::Failed;
    if (!deferFlush && ::fsync(dirFd) != 0) {
        const int error = errno;
        ::unlinkat(dirFd, name.constData(), 0);
        errno = error;
        return Named::Failed;
    }
    return Named::Done;
}

bool isItemId(const QString &id)
{
    if (id.size() != 16)
        return false;
    for (const QChar c : id) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

QByteArray binName(const QString &id)
{
    return id.toLatin1() + ".bin";
}

QByteArray recName(const QString &id)
{
    return id.toLatin1() + ".rec";
}

qint64 storedSize(qint64 contentSize)
{
    return qint64(sizeof kMagic) + kNonceBytes + contentSize + kTagBytes;
}

bool readFully(int fd, char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, data + done, size_t(size - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// The folder a path lies in, opened one part after the other without following any link.
// *linkOnWay tells a refusal for a link from a folder that is missing or unreadable.
int openFolderOf(const QByteArray &path, QByteArray *name, bool *linkOnWay, int *error)
{
    *linkOnWay = false;
    QList<QByteArray> parts = path.split('/');
    *name = parts.takeLast();
    Fd dir(::open(path.startsWith('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isValid()) {
        *error = errno;
        return -1;
    }
    for (const QByteArray &part : qAsConst(parts)) {
        if (part.isEmpty() || part == ".")
            continue;
        const int next = ::openat(dir.get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            *error = errno;
            if (statusAt(dir.get(), part.constData(), Links::NoFollow).isLink())
                *linkOnWay = true;
            return -1;
        }
        dir.reset(next);
    }
    return dir.release();
}

// Deciphers a content file, handing the plain bytes to sink in pieces; ok only when the
// whole file authenticates under the key and the item's name and its plain bytes have the
// recorded size and MD5. Bytes handed over before a failure must be thrown away. A writer
// that still holds the whole content gives it as expected: the plain bytes are then compared
// with it byte for byte, which is both stricter and cheaper than their MD5.
bool decipher(int fd, const Item &item, const QByteArray &key, const std::function<bool(const char *, int)> &sink,
              QString *error, const char *expected = nullptr)
{
    const FileStatus st = statusOfDescriptor(fd);
    if (!st.isRegular() || st.size != storedSize(item.size)) {
        *error = QStringLiteral("its content file is missing or has the wrong size");
        return false;
    }
    char head[sizeof kMagic + kNonceBytes];
    if (!readFully(fd, head, sizeof head, 0) || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
        *error = QStringLiteral("its content file is damaged");
        return false;
    }
    CipherContext cipher;
    const QByteArray aad = item.id.toLatin1();
    int outLength = 0;
    if (!cipher.ctx || EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(head + sizeof kMagic))
            != 1
        || EVP_DecryptUpdate(cipher.ctx, nullptr, &outLength, reinterpret_cast<const unsigned char *>(aad.constData()),
                             aad.size())
            != 1) {
        *error = QStringLiteral("the cipher could not be set up");
        return false;
    }
    Md5 md5;
    Buffer in(item.size);
    Buffer out(item.size, 32);
    qint64 offset = sizeof head;
    qint64 left = item.size;
    bool same = true;
    while (left > 0) {
        const int piece = int(qMin<qint64>(left, kChunk));
        if (!readFully(fd, reinterpret_cast<char *>(in.data()), piece, offset)) {
            *error = QStringLiteral("its content file could not be read");
            return false;
        }
        if (EVP_DecryptUpdate(cipher.ctx, out.data(), &outLength, in.data(), piece) != 1) {
            *error = QStringLiteral("its content file is damaged");
            return false;
        }
        if (expected)
            same = same && std::memcmp(out.data(), expected + (offset - qint64(sizeof head)), size_t(outLength)) == 0;
        else
            md5.addData(reinterpret_cast<const char *>(out.data()), outLength);
        if (sink && !sink(reinterpret_cast<const char *>(out.data()), outLength)) {
            *error = QStringLiteral("the content could not be written");
            return false;
        }
        offset += piece;
        left -= piece;
    }
    unsigned char tag[kTagBytes];
    if (!readFully(fd, reinterpret_cast<char *>(tag), kTagBytes, offset)
        || EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1
        || EVP_DecryptFinal_ex(cipher.ctx, out.data(), &outLength) != 1) {
        *error = QStringLiteral("its content file is damaged (it does not authenticate)");
        return false;
    }
    if (expected ? !same : md5.hex() != item.md5) {
        *error = QStringLiteral("its content does not have the recorded MD5");
        return false;
    }
    return true;
}

} // namespace

Limits Limits::configured(const QString &appLocation)
{
    const AppConfig config = AppConfig::load(appLocation);
    Limits limits;
    limits.fileLimit = config.quarantineFileLimit;
    limits.totalLimit = config.quarantineTotalLimit;
    limits.maxAgeDays = config.quarantineMaxAgeDays;
    return limits;
}

QString sizeText(qint64 bytes)
{
    if (bytes >= (qint64(1) << 30) && bytes % (qint64(1) << 30) == 0)
        return QStringLiteral("%1 GiB").arg(bytes >> 30);
    if (bytes >= (qint64(1) << 20))
        return QStringLiteral("%1 MiB").arg(double(bytes) / double(1 << 20), 0, 'f', bytes % (1 << 20) ? 1 : 0);
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', bytes % 1024 ? 1 : 0);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QByteArray recordText(const Item &item)
{
    QByteArray text = QByteArray(kRecordHeader) + '\n';
    text += "id " + item.id.toLatin1() + '\n';
    text += "path " + item.path.toBase64() + '\n';
    text += "size " + QByteArray::number(item.size) + '\n';
    text += "mode " + QByteArray::number(item.mode & 07777, 8) + '\n';
    text += "uid " + QByteArray::number(item.uid) + '\n';
    text += "gid " + QByteArray::number(item.gid) + '\n';
    text += "mtime " + QByteArray::number(item.mtimeSec) + '.'
        + QByteArray::number(item.mtimeNsec).rightJustified(9, '0') + '\n';
    text += "md5 " + item.md5.toLatin1() + '\n';
    text += "threat " + item.threat.toUtf8().toBase64() + '\n';
    text += "quarantined " + QByteArray::number(item.quarantined.toMSecsSinceEpoch()) + '\n';
    return text;
}

bool parseRecord(const QByteArray &text, Item *item, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (text.size() > kMaxRecord)
        return fail(QStringLiteral("the record is too long"));
    if (!text.endsWith('\n'))
        return fail(QStringLiteral("the record is cut short"));
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    if (lines.isEmpty() || lines.first() != kRecordHeader)
        return fail(QStringLiteral("the record does not start with its header"));

    static const char *const kFields[]
        = {"id", "path", "size", "mode", "uid", "gid", "mtime", "md5", "threat", "quarantined"};
    constexpr int kFieldCount = int(sizeof kFields / sizeof kFields[0]);
    QByteArray values[kFieldCount];
    bool seen[kFieldCount] = {};
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const int space = line.indexOf(' ');
        if (space <= 0)
            return fail(QStringLiteral("line %1 of the record is malformed").arg(i + 1));
        const QByteArray key = line.left(space);
        for (int f = 0; f < kFieldCount; ++f) {
            if (key != kFields[f])
                continue;
            if (seen[f])
                return fail(QStringLiteral("the record names %1 twice").arg(QLatin1String(kFields[f])));
            seen[f] = true;
            values[f] = line.mid(space + 1);
        }
    }
    for (int f = 0; f < kFieldCount; ++f) {
        if (!seen[f])
            return fail(QStringLiteral("the record lacks %1").arg(QLatin1String(kFields[f])));
    }

    const auto strictBase64 = [](const QByteArray &encoded, QByteArray *decoded) {
        const QByteArray::FromBase64Result r
            = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!r || r.decoded.toBase64() != encoded)
            return false;
        *decoded = r.decoded;
        return true;
    };
    const auto number = [](const QByteArray &digits, int base, qint64 max, qint64 *value) {
        if (digits.isEmpty() || digits.size() > 20)
            return false;
        for (const char c : digits) {
            if (!(c >= '0' && c <= (base == 8 ? '7' : '9')))
                return false;
        }
        bool ok = false;
        *value = digits.toLongLong(&ok, base);
        return ok && *value >= 0 && *value <= max;
    };

    Item parsed;
    parsed.id = QString::fromLatin1(values[0]);
    if (!isItemId(parsed.id))
        return fail(QStringLiteral("the record's id is malformed"));
    if (!strictBase64(values[1], &parsed.path) || parsed.path.isEmpty() || parsed.path.contains('\0'))
        return fail(QStringLiteral("the record's path is malformed"));
    qint64 n = 0;
    if (!number(values[2], 10, std::numeric_limits<qint64>::max() / 2, &parsed.size))
        return fail(QStringLiteral("the record's size is malformed"));
    if (!number(values[3], 8, 07777, &n))
        return fail(QStringLiteral("the record's mode is malformed"));
    parsed.mode = quint32(n);
    if (!number(values[4], 10, 0xffffffffLL, &n))
        return fail(QStringLiteral("the record's owner is malformed"));
    parsed.uid = quint32(n);
    if (!number(values[5], 10, 0xffffffffLL, &n))
        return fail(QStringLiteral("the record's group is malformed"));
    parsed.gid = quint32(n);
    const QList<QByteArray> mtime = values[6].split('.');
    if (mtime.size() != 2 || mtime.at(1).size() != 9 || !number(mtime.at(0), 10, qint64(1) << 40, &parsed.mtimeSec)
        || !number(mtime.at(1), 10, 999999999, &parsed.mtimeNsec))
        return fail(QStringLiteral("the record's modification time is malformed"));
    parsed.md5 = QString::fromLatin1(values[7]);
    if (parsed.md5.size() != 32 || !std::all_of(values[7].cbegin(), values[7].cend(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return fail(QStringLiteral("the record's MD5 is malformed"));
    QByteArray threat;
    if (!values[8].isEmpty() && !strictBase64(values[8], &threat))
        return fail(QStringLiteral("the record's threat name is malformed"));
    parsed.threat = QString::fromUtf8(threat);
    if (!number(values[9], 10, qint64(1) << 50, &n))
        return fail(QStringLiteral("the record's date is malformed"));
    parsed.quarantined = QDateTime::fromMSecsSinceEpoch(n, Qt::UTC);
    *item = parsed;
    return true;
}

// The store's folder, opened without following links: every file of the store is reached
// relative to it, wherever its path leads later.
class Store::Folder
{
public:
    ~Folder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

Store::Store(const QString &appLocation, const Limits &limits)
    : m_appLocation(appLocation)
    , m_limits(limits)
    , m_folder(std::make_unique<Folder>())
{ }

Store::Store(const QString &appLocation)
    : Store(appLocation, Limits::configured(appLocation))
{ }

Store::~Store() = default;

QString Store::folderIn(const QString &appLocation)
{
    QString base = appLocation;
    while (base.endsWith(QLatin1Char('/')) && base.size() > 1)
        base.chop(1);
    return base + QStringLiteral("/quarantine");
}

QString Store::keyFileIn(const QString &appLocation)
{
    return folderIn(appLocation) + QStringLiteral(".key");
}

bool Store::ensureOpen(QString *error) const
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_folder->fd >= 0 && !m_key.isEmpty())
        return true;
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray folder = Platform::nameToBytes(folderIn(m_appLocation));
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("the quarantine folder %1 cannot be made: %2")
                        .arg(folderIn(m_appLocation), errnoText(errno)));
    Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.isValid())
        return fail(QStringLiteral("the quarantine folder %1 cannot be opened (a link or no folder there): %2")
                        .arg(folderIn(m_appLocation), errnoText(errno)));
    const FileStatus st = statusOfDescriptor(dir.get());
    if (st.ok && st.owner == ::geteuid() && st.mode != 0700)
        ::fchmod(dir.get(), 0700);

    // The key: made once, never replaced (items made under an earlier key would be lost).
    const QString keyPath = keyFileIn(m_appLocation);
    const QByteArray keyNative = Platform::nameToBytes(keyPath);
    QByteArray key;
    for (int attempt = 0; attempt < 2 && key.isEmpty(); ++attempt) {
        Fd keyFd(::open(keyNative.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (keyFd.isValid()) {
            const FileStatus keySt = statusOfDescriptor(keyFd.get());
            QByteArray hex(kKeyBytes * 2 + 1, '\0');
            if (!keySt.isRegular() || keySt.size != hex.size() || !readFully(keyFd.get(), hex.data(), hex.size(), 0)
                || !hex.endsWith('\n'))
                return fail(QStringLiteral("the quarantine key %1 is damaged").arg(keyPath));
            key = QByteArray::fromHex(hex.left(kKeyBytes * 2));
            if (key.size() != kKeyBytes || key.toHex() != hex.left(kKeyBytes * 2))
                return fail(QStringLiteral("the quarantine key %1 is damaged").arg(keyPath));
            break;
        }
        if (errno != ENOENT)
            return fail(QStringLiteral("the quarantine key %1 cannot be read: %2").arg(keyPath, errnoText(errno)));
        QByteArray fresh(kKeyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), kKeyBytes) != 1)
            return fail(QStringLiteral("no random key could be made for the quarantine"));
        Platform::AtomicFile out(keyPath);
        out.setCreateOnly(true);
        out.setPermissions(0600);
        const QByteArray text = fresh.toHex() + '\n';
        if (out.open(QIODevice::WriteOnly) && out.write(text) == text.size() && out.commit())
            continue; // read back what is there now
        // Nothing there, not even another writer's key that came first.
        if (!Platform::statusOfNative(keyNative, Links::NoFollow).ok)
            return fail(QStringLiteral("the quarantine key cannot be written: %1").arg(out.errorString()));
    }
    if (key.isEmpty())
        return fail(QStringLiteral("the quarantine key %1 cannot be read").arg(keyPath));
    m_key = key;
    if (m_folder->fd >= 0)
        ::close(m_folder->fd);
    m_folder->fd = dir.release();
    return true;
}

bool Store::isUnmade() const
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_folder->fd >= 0)
        return false;
    const QByteArray folder = Platform::nameToBytes(folderIn(m_appLocation));
    return Platform::statusOfNative(folder, Links::NoFollow).errorCode == ENOENT;
}

Kept Store::keepOpenFile(Platform::FileHandle file, const Origin &origin, QString *md5Out, const Accept &accept)
{
    Kept kept;
    if (!ensureOpen(&kept.error))
        return kept;
    const int fd = Platform::Unix::descriptorOf(file); // read with pread, its position left alone
    const FileStatus st = Platform::statusOf(file);
    if (!st.isRegular()) {
        kept.error = QStringLiteral("not a regular file");
        return kept;
    }
    const qint64 limit = qMin(m_limits.fileLimit, m_limits.totalLimit);
    if (st.size > limit) {
        kept.tooLarge = true;
        kept.error = QStringLiteral("larger than the quarantine keeps (%1 per file)").arg(sizeText(limit));
        return kept;
    }

    const QString notKept = QStringLiteral("could not be kept in the quarantine (%1)");
    // The content file is written under its own name at once: without its record it is no
    // item yet (the record comes in one step, last), and what a writer killed meanwhile
    // leaves is a content file without record, removed once old. Its exclusive creation
    // also makes the ID one that no other item has.
    Item item;
    Fd bin;
    for (int attempt = 0; attempt < 16 && !bin.isValid(); ++attempt) {
        const quint64 r = QRandomGenerator::system()->generate64();
        item.id = QStringLiteral("%1").arg(r, 16, 16, QLatin1Char('0'));
        bin.reset(::openat(m_folder->fd, binName(item.id).constData(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!bin.isValid() && errno != EEXIST)
            break;
    }
    if (!bin.isValid()) {
        kept.error = notKept.arg(errnoText(errno));
        return kept;
    }
    const auto dropContent = [this, &item, &bin] {
        bin.reset();
        ::unlinkat(m_folder->fd, binName(item.id).constData(), 0);
    };
    item.path = origin.path;
    if (!item.path.startsWith('/')) {
        // Put back where it was, whatever the folder a later restore runs in.
        char *cwd = ::getcwd(nullptr, 0);
        if (cwd) {
            item.path = QByteArray(cwd) + '/' + item.path;
            std::free(cwd);
        }
    }
    item.size = st.size;
    item.mode = st.mode;
    item.uid = st.owner;
    item.gid = st.group;
    item.mtimeSec = wholeSeconds(st.modifiedNs);
    item.mtimeNsec = nanosecondsPast(st.modifiedNs);
    item.threat = origin.threat;
    item.quarantined = QDateTime::currentDateTimeUtc();

    // Enciphered while read, in pieces: memory stays bounded whatever the size.
    unsigned char nonce[kNonceBytes];
    CipherContext cipher;
    const QByteArray aad = item.id.toLatin1();
    int outLength = 0;
    if (RAND_bytes(nonce, kNonceBytes) != 1 || !cipher.ctx
        || EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(m_key.constData()),
                              nonce)
            != 1
        || EVP_EncryptUpdate(cipher.ctx, nullptr, &outLength, reinterpret_cast<const unsigned char *>(aad.constData()),
                             aad.size())
            != 1) {
        dropContent();
        kept.error = notKept.arg(QStringLiteral("the cipher could not be set up"));
        return kept;
    }

    const QString folder = folderIn(m_appLocation) + QLatin1Char('/');
    // After the loop below, a content of one piece is still whole in here.
    Buffer in(item.size);
    {
        // Each piece goes out in one write, the first with the head, the last with the tag:
        // a small file is one write.
        constexpr int kHead = int(sizeof kMagic) + kNonceBytes;
        Buffer out(item.size, kHead + 32 + kTagBytes);
        std::memcpy(out.data(), kMagic, sizeof kMagic);
        std::memcpy(out.data() + sizeof kMagic, nonce, kNonceBytes);
        Md5 md5;
        int writeError = 0;
        qint64 offset = 0;
        bool written = true;
        do {
            const int piece = int(qMin<qint64>(item.size - offset, kChunk));
            const int at = offset == 0 ? kHead : 0;
            if (piece > 0 && !readFully(fd, reinterpret_cast<char *>(in.data()), piece, offset)) {
                dropContent();
                kept.error = notKept.arg(QStringLiteral("the file could not be read whole"));
                return kept;
            }
            md5.addData(reinterpret_cast<const char *>(in.data()), piece);
            written = EVP_EncryptUpdate(cipher.ctx, out.data() + at, &outLength, in.data(), piece) == 1;
            offset += piece;
            int length = at + outLength;
            if (written && offset >= item.size) {
                int finalLength = 0;
                written = EVP_EncryptFinal_ex(cipher.ctx, out.data() + length, &finalLength) == 1 && finalLength == 0
                    && EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + length) == 1;
                length += kTagBytes;
            }
            for (int done = 0; written && done < length;) {
                const ssize_t n = ::write(bin.get(), out.data() + done, size_t(length - done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    writeError = n < 0 ? errno : ENOSPC;
                    written = false;
                    break;
                }
                done += int(n);
            }
        } while (written && offset < item.size);
        item.md5 = md5.hex();
        if (written && !item.md5.isEmpty() && accept && !accept(item.md5)) {
            dropContent();
            kept.refused = true;
            kept.error = QStringLiteral("its content was not accepted, left alone");
            if (md5Out)
                *md5Out = item.md5;
            return kept;
        }
        // Unless many items are flushed together, the content is on the disk before its
        // record (whose commit flushes the folder, for both names).
        if (written && !item.md5.isEmpty() && !m_deferFlush && ::fsync(bin.get()) != 0) {
            writeError = errno;
            written = false;
        }
        if (!written || item.md5.isEmpty()) {
            dropContent();
            QString reason = QStringLiteral("MD5 is not available");
            if (!written)
                reason = writeError ? errnoText(writeError) : QStringLiteral("write failed");
            kept.error = notKept.arg(reason);
            return kept;
        }
    }

    // What is on the disk now, not what was meant to be written, must give the file back.
    QString why;
    if (!decipher(bin.get(), item, m_key, nullptr, &why,
                  item.size <= qint64(in.size()) ? reinterpret_cast<const char *>(in.data()) : nullptr)) {
        dropContent();
        kept.error = notKept.arg(why.isEmpty() ? QStringLiteral("the stored copy cannot be read") : why);
        return kept;
    }

    const QByteArray text = recordText(item);
    // Spared by the total from the moment its record can be seen (another worker's item may
    // count it at once) until the flush.
    const auto spare = [this, &item](bool spared) {
        const std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_deferFlush)
            return;
        if (spared)
            m_unflushedIds.insert(item.id);
        else
            m_unflushedIds.remove(item.id);
    };
    spare(true);
    const Named named = writeUnnamed(m_folder->fd, recName(item.id), text, m_deferFlush);
    if (named != Named::Done) {
        QString reason = errnoText(errno);
        bool written = false;
        if (named == Named::Unsupported) {
            Platform::AtomicFile rec(folder + QString::fromLatin1(recName(item.id)));
            rec.setFolder(Platform::Unix::handleOf(m_folder->fd));
            rec.setCreateOnly(true);
            rec.setPermissions(0600);
            rec.setDeferredFlush(m_deferFlush);
            rec.setKeepLeftovers(true);
            written = rec.open(QIODevice::WriteOnly) && rec.write(text) == text.size() && rec.commit();
            if (!written) {
                reason = reasonOf(rec);
                rec.cancelWriting();
            }
        }
        if (!written) {
            spare(false);
            kept.error = notKept.arg(reason);
            dropContent();
            return kept;
        }
    }
    qCInfo(lcHistory) << "kept in the quarantine as" << item.id << ":" << Platform::nameFromBytes(item.path);
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_unflushed = m_unflushed || m_deferFlush;
    if (m_total >= 0)
        m_total += item.size;
    enforceTotal(item.id);
    if (md5Out)
        *md5Out = item.md5;
    kept.id = item.id;
    kept.ok = true;
    return kept;
}

Kept Store::moveIn(const Origin &origin)
{
    Kept kept;
    QByteArray name;
    bool linkOnWay = false;
    int error = 0;
    Fd dir(openFolderOf(origin.path, &name, &linkOnWay, &error));
    if (!dir.isValid()) {
        kept.error = linkOnWay ? QStringLiteral("a symbolic link lies on its path, left alone")
                               : QStringLiteral("its folder cannot be opened: %1").arg(errnoText(error));
        return kept;
    }
    return moveInAt(dir.handle(), name, origin);
}

Kept Store::moveInAt(Platform::FileHandle folder, const QByteArray &name, const Origin &origin)
{
    Kept kept;
    if (name.isEmpty() || name == "." || name == "..") {
        kept.error = QStringLiteral("not a regular file, left alone");
        return kept;
    }
    const int folderFd = Platform::Unix::descriptorOf(folder); // openat and unlinkat in the folder checked
    const FileStatus named = Platform::statusIn(folder, name, Links::NoFollow);
    if (!named.ok) {
        kept.error = QStringLiteral("it cannot be looked at: %1").arg(named.error);
        return kept;
    }
    if (!named.isRegular()) {
        kept.error = named.isLink() ? QStringLiteral("a symbolic link, left alone")
                                    : QStringLiteral("not a regular file, left alone");
        return kept;
    }
    Fd file(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const FileStatus opened = Platform::statusOf(file.handle());
    if (!opened.ok || opened.id != named.id) {
        kept.error = QStringLiteral("it cannot be opened or changed while it was opened, left alone");
        return kept;
    }
    kept = keepOpenFile(file.handle(), origin);
    if (!kept.ok)
        return kept;
    // Both the content read and the name about to go must still be the file that was opened.
    if (!Platform::sameStamp(opened, Platform::statusOf(file.handle()))
        || !Platform::sameStamp(opened, Platform::statusIn(folder, name, Links::NoFollow))) {
        remove(kept.id);
        kept.ok = false;
        kept.error = QStringLiteral("it changed while it was being kept, left alone");
        return kept;
    }
    if (::unlinkat(folderFd, name.constData(), 0) != 0) {
        const int unlinkError = errno;
        remove(kept.id);
        kept.ok = false;
        kept.error = QStringLiteral("it cannot be deleted: %1").arg(errnoText(unlinkError));
        return kept;
    }
    return kept;
}

bool Store::readItem(const QString &id, Item *item, QString *error) const
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!isItemId(id) || isUnmade())
        return fail(QStringLiteral("no quarantined item has the ID %1").arg(id));
    if (!ensureOpen(error))
        return false;
    Fd fd(::openat(m_folder->fd, recName(id).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid())
        return fail(errno == ENOENT ? QStringLiteral("no quarantined item has the ID %1").arg(id)
                                    : QStringLiteral("the record of %1 cannot be read: %2").arg(id, errnoText(errno)));
    const FileStatus st = statusOfDescriptor(fd.get());
    if (!st.isRegular() || st.size > kMaxRecord)
        return fail(QStringLiteral("the record of %1 is damaged: not a regular file of a record's size").arg(id));
    QByteArray text(int(st.size), '\0');
    if (!readFully(fd.get(), text.data(), text.size(), 0))
        return fail(QStringLiteral("the record of %1 cannot be read").arg(id));
    QString why;
    if (!parseRecord(text, item, &why))
        return fail(QStringLiteral("the record of %1 is damaged: %2").arg(id, why));
    if (item->id != id)
        return fail(QStringLiteral("the record of %1 is damaged: it names another item").arg(id));
    return true;
}

Listing Store::list() const
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    Listing listing;
    if (isUnmade()) {
        listing.ok = true;
        return listing;
    }
    if (!ensureOpen(&listing.error))
        return listing;
    const int copy = ::openat(m_folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        listing.error = QStringLiteral("the quarantine folder cannot be read: %1").arg(errnoText(errno));
        return listing;
    }
    QStringList ids;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name.size() == 20 && name.endsWith(".rec"))
            ids << QString::fromLatin1(name.left(16));
    }
    ::closedir(dir);
    for (const QString &id : qAsConst(ids)) {
        Item item;
        QString why;
        if (!readItem(id, &item, &why)) {
            listing.damaged << why;
            continue;
        }
        const FileStatus st = statusAt(m_folder->fd, binName(id).constData(), Links::NoFollow);
        if (!st.isRegular() || st.size != storedSize(item.size)) {
            listing.damaged << QStringLiteral("the content file of %1 is missing or damaged").arg(id);
            continue;
        }
        listing.items.append(item);
    }
    std::sort(listing.items.begin(), listing.items.end(), [](const Item &a, const Item &b) {
        return a.quarantined != b.quarantined ? a.quarantined < b.quarantined : a.id < b.id;
    });
    for (const QString &message : qAsConst(listing.damaged))
        qCWarning(lcHistory) << "quarantine:" << message << "- skipped";
    listing.ok = true;
    return listing;
}

QByteArray Store::content(const QString &id, QString *error) const
{
    Item item;
    if (!readItem(id, &item, error))
        return QByteArray();
    Fd fd(::openat(m_folder->fd, binName(id).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    QByteArray plain;
    QString why;
    if (!fd.isValid()
        || !decipher(
            fd.get(), item, m_key,
            [&plain](const char *data, int size) {
                plain.append(data, size);
                return true;
            },
            &why)) {
        if (error)
            *error = QStringLiteral("%1 cannot be read: %2").arg(id, why.isEmpty() ? errnoText(errno) : why);
        return QByteArray();
    }
    return plain;
}

bool Store::restore(const QString &id, const QString &toFolder, QString *restoredTo, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    Item item;
    if (!readItem(id, &item, error))
        return false;
    QByteArray target = item.path;
    if (!toFolder.isEmpty()) {
        // A folder the user chose is taken where it really is; only the original path, which
        // others may have changed since, must be free of links.
        QByteArray folder = Platform::nameToBytes(toFolder);
        if (char *real = ::realpath(folder.constData(), nullptr)) {
            folder = QByteArray(real);
            std::free(real);
        }
        while (folder.size() > 1 && folder.endsWith('/'))
            folder.chop(1);
        target = folder + '/' + item.path.mid(item.path.lastIndexOf('/') + 1);
    }
    const QString shown = Platform::nameFromBytes(target);
    QByteArray name;
    bool linkOnWay = false;
    int openError = 0;
    Fd dir(openFolderOf(target, &name, &linkOnWay, &openError));
    if (!dir.isValid())
        return fail(linkOnWay ? QStringLiteral("a symbolic link lies on the way to %1; nothing was restored").arg(shown)
                              : QStringLiteral("the folder of %1 cannot be opened (%2); choose another folder")
                                    .arg(shown, errnoText(openError)));
    if (name.isEmpty() || name == "." || name == "..")
        return fail(QStringLiteral("%1 names no file").arg(shown));
    if (statusAt(dir.get(), name.constData(), Links::NoFollow).ok)
        return fail(QStringLiteral("%1 already exists and is never replaced; choose another folder").arg(shown));

    Fd stored(::openat(m_folder->fd, binName(id).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!stored.isValid())
        return fail(QStringLiteral("the content file of %1 cannot be read: %2").arg(id, errnoText(errno)));
    Platform::AtomicFile out(Platform::nameFromBytes(target));
    out.setFolder(dir.handle());
    out.setCreateOnly(true);
    out.setPermissions(0600); // until the content is whole and checked
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("%1 cannot be written: %2").arg(shown, out.errorString()));
    QString why;
    if (!decipher(
            stored.get(), item, m_key, [&out](const char *data, int size) { return out.write(data, size) == size; },
            &why)) {
        const QString written = out.errorString();
        out.cancelWriting();
        return fail(QStringLiteral("%1 was not restored: %2")
                        .arg(id, why == QLatin1String("the content could not be written") ? written : why));
    }
    const int fd = Platform::Unix::descriptorOf(out.handle()); // for its owner, mode and times
    // The owner first: changing it clears the set-id bits the mode then puts back.
    if (::fchown(fd, uid_t(item.uid), gid_t(item.gid)) != 0)
        (void)::fchown(fd, uid_t(-1), gid_t(item.gid));
    ::fchmod(fd, mode_t(item.mode));
    const struct timespec times[2] = {{0, UTIME_NOW}, {time_t(item.mtimeSec), long(item.mtimeNsec)}};
    ::futimens(fd, times);
    if (!out.commit())
        return fail(QStringLiteral("%1 was not restored: %2").arg(shown, out.errorString()));
    if (restoredTo)
        *restoredTo = shown;
    qCInfo(lcHistory) << "restored from the quarantine:" << id << "to" << shown;
    QString removeError;
    if (!remove(id, &removeError))
        qCWarning(lcHistory) << "restored item stays in the quarantine:" << removeError;
    return true;
}

bool Store::remove(const QString &id, QString *error)
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!isItemId(id) || isUnmade()) {
        if (error)
            *error = QStringLiteral("no quarantined item has the ID %1").arg(id);
        return false;
    }
    if (!ensureOpen(error))
        return false;
    // The record goes first: without it the item is gone, whatever happens to the content.
    if (::unlinkat(m_folder->fd, recName(id).constData(), 0) != 0) {
        if (error)
            *error = errno == ENOENT ? QStringLiteral("no quarantined item has the ID %1").arg(id)
                                     : QStringLiteral("%1 cannot be deleted: %2").arg(id, errnoText(errno));
        return false;
    }
    ::unlinkat(m_folder->fd, binName(id).constData(), 0);
    if (!m_deferFlush)
        ::fsync(m_folder->fd);
    m_total = -1; // its size is not known here: counted again when next needed
    return true;
}

int Store::purgeOlderThan(int days, QString *error)
{
    const Listing listing = list();
    if (!listing.ok) {
        if (error)
            *error = listing.error;
        return 0;
    }
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addDays(-qint64(qMax(days, 0)));
    int purged = 0;
    if (m_folder->fd < 0)
        return purged;
    for (const Item &item : listing.items) {
        if (item.quarantined < cutoff && remove(item.id))
            ++purged;
    }
    // What killed writers left: their temporary files, and content files whose record never
    // came.
    Platform::removeLeftovers(Platform::Unix::handleOf(m_folder->fd));
    const int copy = ::openat(m_folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr) {
        const time_t now = ::time(nullptr);
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name.size() != 20 || !name.endsWith(".bin"))
                continue;
            const QByteArray rec = name.left(16) + ".rec";
            if (statusAt(m_folder->fd, rec.constData(), Links::NoFollow).ok)
                continue;
            const FileStatus st = statusAt(m_folder->fd, name.constData(), Links::NoFollow);
            if (st.ok && now - wholeSeconds(st.modifiedNs) > kOrphanAgeSecs)
                ::unlinkat(m_folder->fd, name.constData(), 0);
        }
        ::closedir(dir);
    } else if (copy >= 0) {
        ::close(copy);
    }
    return purged;
}

bool Store::flush(QString *error)
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_unflushed)
        return true;
    // One flush of the file system for every item written since the last.
    if (::syncfs(m_folder->fd) != 0 || ::fsync(m_folder->fd) != 0) {
        if (error)
            *error = QStringLiteral("could not be kept in the quarantine (%1)").arg(errnoText(errno));
        return false;
    }
    m_unflushed = false;
    m_unflushedIds.clear();
    return true;
}

void Store::enforceTotal(const QString &keep)
{
    // Counted once; each item kept adds to it, and a full listing is made only when the
    // total is over the limit.
    if (m_total < 0) {
        m_total = 0;
        for (const Item &item : list().items)
            m_total += item.size;
    }
    if (m_total <= m_limits.totalLimit)
        return;
    const Listing listing = list();
    qint64 total = 0;
    for (const Item &item : listing.items)
        total += item.size;
    for (const Item &item : listing.items) {
        if (total <= m_limits.totalLimit)
            break;
        // Nor an item whose file waits for the flush to be unlinked: it would be gone before
        // its file is.
        if (item.id == keep || m_unflushedIds.contains(item.id))
            continue;
        if (remove(item.id)) {
            qCInfo(lcHistory) << "quarantine over its total: deleted for good" << item.id;
            total -= item.size;
        }
    }
    m_total = total;
}

} // namespace Quarantine
