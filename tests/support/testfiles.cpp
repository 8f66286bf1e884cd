/*
 * Creates, reads and inspects files for tests, and runs work that might block. Writers create
 * missing parent folders, except the native ones, which pass raw bytes straight to the system.
 * They differ in how they report trouble: some return false, others record a test failure
 * themselves.
 */
#include "testfiles.h"

#include "sandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace TestFiles {

QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A failed check returns from this function only; the calling test goes on with the failure
// recorded.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QString place(const QString &path, const QByteArray &bytes)
{
    if (!writeFile(path, bytes))
        QTest::qFail(qPrintable(QStringLiteral("cannot write ") + path), __FILE__, __LINE__);
    return path;
}

QString placeSparse(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Growing the file with resize() writes no data, so a huge size takes hardly any disk space
    // where sparse files are supported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(size))
        QTest::qFail(qPrintable(QStringLiteral("cannot write ") + path), __FILE__, __LINE__);
    return path;
}

// The path skips the conversion from QString, so names that are not valid text in the file name
// encoding can be used.
bool writeNative(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close() stands first so that it runs even after a failed write.
    return ::close(fd) == 0 && ok;
}

bool existsNative(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Unlike readAll(), this tells a file that cannot be opened from an empty one.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray antiMalwareTestFile()
{
    // Put together at run time so that no test binary holds the 68 bytes in one piece.
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + QByteArray("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

bool exists(const QString &path)
{
    // QFileInfo::exists() follows links and would call a dangling one absent.
    return existsNative(QFile::encodeName(path));
}

bool installCompanion(const QString &fileName, const QString &folder, const QString &targetName)
{
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(targetName.isEmpty() ? fileName : targetName);
    // QFile::copy() does not overwrite, so an earlier copy has to go first.
    QFile::remove(target);
    return QFile::copy(QDir(Sandbox::buildAppDir()).filePath(fileName), target);
}

QStringList tree(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next().mid(folder.size() + 1);
    // The iterator promises no order, and sorting makes two listings comparable.
    entries.sort();
    return entries;
}

// Builds a line in the format of /proc/self/mountinfo. The mount id and device numbers are the
// real ones of the folder, while the parent id, file system type and source are invented.
QByteArray mountInfoLine(const QString &folder, const QString &mountPoint)
{
    struct statx stx
    {
    };
    if (::statx(AT_FDCWD, QFile::encodeName(folder).constData(), 0, 0x00001000U /* STATX_MNT_ID */, &stx) != 0)
        return QByteArray();
    QByteArray escaped = QFile::encodeName(mountPoint);
    // Spaces separate the fields, so "My Disk" is written as "My\040Disk", as the kernel does.
    escaped.replace(' ', "\\040");
    return QByteArray::number(quint64(stx.stx_mnt_id)) + " 1 " + QByteArray::number(stx.stx_dev_major) + ':'
        + QByteArray::number(stx.stx_dev_minor) + " / " + escaped + " rw,relatime - vfat /dev/sdb1 rw\n";
}

// Tells whether the work ended within the time, and still waits for it afterwards, since a running
// QThread must not be deleted. The pipes must include those the work can hang on, or the loop does
// not end.
bool returnsWithoutBlocking(const std::function<void()> &work, const QStringList &pipes, int msecs)
{
    QThread *thread = QThread::create(work);
    thread->start();
    const bool returned = thread->wait(msecs);
    while (!thread->isFinished()) {
        for (const QString &pipe : pipes) {
            // Opening the writing end releases a reader stuck in open(), and closing it gives that
            // reader end of file. O_NONBLOCK makes the open fail at once when nobody is reading.
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        thread->wait(50);
    }
    delete thread;
    return returned;
}

} // namespace TestFiles
