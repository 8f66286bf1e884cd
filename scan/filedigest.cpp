#include "filedigest.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileDigest {

namespace {

// Small enough that each piece is still in the core's cache when it is hashed right after
// the kernel copied it there (1 MiB reads were measurably slower), large enough that a big
// file costs few calls.
constexpr size_t kChunk = size_t(128) << 10;

// OpenSSL's MD5 is markedly faster than a portable one, and one core is bound by it. The
// algorithm is fetched once and each thread keeps its context and read buffer, so a small
// file costs an open, one read and a close.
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

struct Worker
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    char *buffer = nullptr;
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

Worker &worker()
{
    thread_local Worker w;
    return w;
}

// knownSize >= 0: the file's size from fstat, which lets a small file be read with a single
// call instead of a second one that only reports the end.
Result digest(int fd, qint64 knownSize)
{
    Result result;
    Worker &w = worker();
    EVP_MD *md = md5Algorithm();
    if (!w.ctx || !md || EVP_DigestInit_ex2(w.ctx, md, nullptr) != 1)
        return result;
    char *buffer = w.chunk();
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, kChunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return result;
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(w.ctx, buffer, size_t(n));
        total += n;
        if (knownSize >= 0 && size_t(n) < kChunk && total >= knownSize)
            break;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(w.ctx, result.md5, &length) != 1 || length != 16)
        return result;
    result.ok = true;
    result.size = total;
    result.hex = toHex(result.md5);
    return result;
}

} // namespace

Result ofDescriptor(int fd)
{
    return digest(fd, -1);
}

Result ofNativePath(const QByteArray &path, qint64 sizeLimit)
{
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Result();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result();
    }
    if (sizeLimit >= 0 && st.st_size >= sizeLimit) {
        ::close(fd);
        Result refused;
        refused.tooLarge = true;
        refused.size = st.st_size;
        return refused;
    }
    // Regular files ignore O_NONBLOCK for reads.
    if (st.st_size > qint64(kChunk))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Result result = digest(fd, st.st_size);
    ::close(fd);
    return result;
}

Result ofFile(const QString &path, qint64 sizeLimit)
{
    if (path.isEmpty())
        return Result();
    return ofNativePath(QFile::encodeName(path), sizeLimit);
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

QString toHex(const unsigned char *md5)
{
    static const char digits[] = "0123456789abcdef";
    QString text(32, Qt::Uninitialized);
    QChar *out = text.data();
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = QLatin1Char(digits[md5[i] >> 4]);
        out[2 * i + 1] = QLatin1Char(digits[md5[i] & 0xf]);
    }
    return text;
}

} // namespace FileDigest
