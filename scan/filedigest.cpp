// POSIX on purpose: one descriptor, opened without waiting on a pipe, is read and judged.
#include "filedigest.h"
#include "filedigest_unix_p.h"
#include "md5_p.h"

#include "platform/filehandle_unix_p.h"
#include "platform/filestatus_unix_p.h"
#include "platform/filesystems.h"
#include "platform/nativename.h"

#include <QElapsedTimer>
#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace FileDigest {

namespace {

// Small enough that each piece is still in the core's cache when it is hashed right after
// the kernel copied it there (1 MiB reads were measurably slower), large enough that a big
// file costs few calls.
constexpr size_t kChunk = size_t(128) << 10;

// OpenSSL's MD5 is markedly faster than a portable one, and one core is bound by it. The
// algorithm is fetched once (md5Algorithm) and each thread keeps its context and read
// buffer, so a small file costs an open, one read and a close.

struct Worker
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    char *buffer = nullptr;
    bool busy = false;
    ~Worker()
    {
        EVP_MD_CTX_free(ctx);
        delete[] buffer;
    }
    char *chunk()
    {
        if (!buffer)
            buffer = new char[kChunk];
        return buffer;
    }
};

// The thread's context and buffer, or fresh ones while the thread's own are in use: a
// digest pauses between reads, and what runs meanwhile (a window answering) may digest
// another file, which must not overwrite the state of the one it interrupted.
class Borrowed
{
public:
    Borrowed()
    {
        thread_local Worker own;
        if (own.busy) {
            m_fresh.reset(new Worker);
            m_worker = m_fresh.get();
        } else {
            m_worker = &own;
            own.busy = true;
        }
    }
    ~Borrowed() { m_worker->busy = false; }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    Worker &operator*() { return *m_worker; }

private:
    std::unique_ptr<Worker> m_fresh;
    Worker *m_worker;
};

Result failure(int errorNumber)
{
    Result failed;
    failed.errorNumber = errorNumber;
    failed.error = QString::fromLocal8Bit(std::strerror(errorNumber));
    return failed;
}

// The bytes of [at, at + n) that belong to the head or the volume mark.
void keepHead(Head *head, qint64 at, const char *bytes, qint64 n)
{
    if (at < kHeadBytes) {
        const qint64 take = qMin<qint64>(n, kHeadBytes - at);
        std::memcpy(head->bytes + at, bytes, size_t(take));
        head->length = int(at + take);
    }
    const qint64 markEnd = kVolumeMarkOffset + kVolumeMarkBytes;
    if (at < markEnd && at + n > kVolumeMarkOffset) {
        const qint64 from = qMax(at, kVolumeMarkOffset);
        const qint64 to = qMin(at + n, markEnd);
        std::memcpy(head->volumeMark + (from - kVolumeMarkOffset), bytes + (from - at), size_t(to - from));
        head->volumeMarkLength = int(to - kVolumeMarkOffset);
    }
}

// Reads at most `length` bytes from the descriptor's position, or to an earlier end; head,
// when given, receives the first of them.
Result digest(int fd, qint64 length, const Pause &pause, Head *head)
{
    Result result;
    Borrowed borrowed;
    Worker &w = *borrowed;
    EVP_MD *md = md5Algorithm();
    if (!w.ctx || !md || EVP_DigestInit_ex2(w.ctx, md, nullptr) != 1) {
        result.error = QStringLiteral("MD5 is not available");
        return result;
    }
    char *buffer = w.chunk();
    qint64 total = 0;
    QElapsedTimer sincePause;
    if (pause)
        sincePause.start();
    while (total < length) {
        const size_t want = size_t(qMin<qint64>(qint64(kChunk), length - total));
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(errno);
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(w.ctx, buffer, size_t(n));
        if (head && total < kVolumeMarkOffset + kVolumeMarkBytes)
            keepHead(head, total, buffer, n);
        total += n;
        if (pause && sincePause.elapsed() >= kPauseIntervalMs) {
            pause();
            sincePause.restart();
        }
    }
    unsigned int mdLength = 0;
    if (EVP_DigestFinal_ex(w.ctx, result.md5, &mdLength) != 1 || mdLength != 16) {
        result.error = QStringLiteral("MD5 is not available");
        return result;
    }
    result.ok = true;
    result.size = total;
    result.hex = toHex(result.md5);
    return result;
}

// The rules every digest of an opened file goes through; the descriptor stays open.
Result digestOpened(int fd, bool fromStart, qint64 sizeLimit, const Pause &pause, const Opened &opened,
                    const Digested &digested)
{
    const Platform::FileStatus status = Platform::Unix::statusOfDescriptor(fd);
    if (!status.ok)
        return failure(status.errorCode);
    // Every file system whose files are not read (kernel objects, program-served ones) sits
    // on an anonymous device (major 0); a file of a block device's file system needs no
    // further question, which spares most files a call.
    if (!status.isRegular()
        || (major(status.id.device) == 0 && !Platform::rulesOfOpenFile(Platform::Unix::handleOf(fd)).read)) {
        Result refused;
        refused.notRegular = true;
        refused.error = QStringLiteral("not a regular file");
        return refused;
    }
    const qint64 position = fromStart ? 0 : qMax<qint64>(0, qint64(::lseek(fd, 0, SEEK_CUR)));
    const qint64 length = qMax<qint64>(0, status.size - position);
    if (sizeLimit >= 0 && status.size >= sizeLimit) {
        Result refused;
        refused.tooLarge = true;
        refused.error = QStringLiteral("larger than the size limit");
        refused.size = status.size;
        return refused;
    }
    if (opened && !opened(Platform::Unix::handleOf(fd), status)) {
        Result skipped;
        skipped.ok = true;
        skipped.unread = true;
        skipped.size = status.size;
        return skipped;
    }
    if (length > qint64(kChunk))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!digested)
        return digest(fd, length, pause, nullptr);
    Head head;
    Result result = digest(fd, length, pause, &head);
    if (result.ok)
        digested(Platform::Unix::handleOf(fd), status.size, result, head);
    return result;
}

} // namespace

int openNative(const QByteArray &path, int flags)
{
    if (path.isEmpty() || path.contains('\0')) {
        errno = ENOENT;
        return -1;
    }
    if (path.size() < PATH_MAX)
        return ::open(path.constData(), flags);
    // Each part ends at a "/" and stays below the limit; the parts before the last are
    // folders, opened relative to the one before.
    int dir = AT_FDCWD;
    int from = 0;
    if (path.startsWith('/')) {
        dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        from = 1;
    }
    for (;;) {
        const int rest = path.size() - from;
        if (rest < PATH_MAX) {
            const int fd = ::openat(dir, path.constData() + from, flags);
            const int saved = errno;
            if (dir != AT_FDCWD)
                ::close(dir);
            errno = saved;
            return fd;
        }
        const int cut = path.lastIndexOf('/', from + PATH_MAX - 1);
        if (cut <= from) {
            if (dir != AT_FDCWD)
                ::close(dir);
            errno = ENAMETOOLONG; // one name longer than any file system allows
            return -1;
        }
        const QByteArray part = path.mid(from, cut - from);
        const int next = ::openat(dir, part.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int saved = errno;
        if (dir != AT_FDCWD)
            ::close(dir);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        dir = next;
        from = cut + 1;
    }
}

Result ofOpenFile(Platform::FileHandle file)
{
    return digestOpened(Platform::Unix::descriptorOf(file), false, -1, Pause(), Opened(), Digested());
}

Result ofNativePath(const QByteArray &path, qint64 sizeLimit, const Pause &pause, const Opened &opened,
                    const Digested &digested)
{
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
    // Regular files ignore O_NONBLOCK for reads.
    const int fd = openNative(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failure(errno);
    Result result = digestOpened(fd, true, sizeLimit, pause, opened, digested);
    ::close(fd);
    return result;
}

Result ofFile(const QString &path, qint64 sizeLimit, const Pause &pause)
{
    if (path.isEmpty())
        return failure(ENOENT);
    return ofNativePath(Platform::nameToBytes(path), sizeLimit, pause);
}

QString ofBytes(const QByteArray &bytes)
{
    unsigned char md[16];
    unsigned int length = 0;
    EVP_MD *md5 = md5Algorithm();
    if (!md5 || EVP_Digest(bytes.constData(), size_t(bytes.size()), md, &length, md5, nullptr) != 1 || length != 16)
        return QString();
    return toHex(md);
}

void toHex(const unsigned char *md5, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[md5[i] >> 4];
        out[2 * i + 1] = digits[md5[i] & 0xf];
    }
}

QString toHex(const unsigned char *md5)
{
    char text[32];
    toHex(md5, text);
    return QString::fromLatin1(text, 32);
}

EVP_MD *md5Algorithm()
{
    struct Holder
    {
        EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        ~Holder() { EVP_MD_free(md); }
    };
    static Holder holder;
    return holder.md;
}

} // namespace FileDigest
