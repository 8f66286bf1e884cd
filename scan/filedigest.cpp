#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileDigest {

Result ofDescriptor(int fd)
{
    Result result;
    QCryptographicHash hash(QCryptographicHash::Md5);
    static constexpr qint64 kChunk = 1 << 20;
    QByteArray buffer(int(kChunk), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(kChunk));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return result;
        }
        if (n == 0)
            break;
        hash.addData(buffer.constData(), int(n));
        result.size += n;
    }
    result.ok = true;
    result.hex = QString::fromLatin1(hash.result().toHex());
    return result;
}

Result ofFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Result();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result();
    }
    Result result = ofDescriptor(fd);
    ::close(fd);
    return result;
}

} // namespace FileDigest
