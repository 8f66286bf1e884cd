// The chunked digest of a file: the same MD5 as a read of the whole, a digest that another
// interrupts, what is no regular file, the size limit, and files whose size says nothing
// about the time a read takes.
#include "testfiles.h"

#include "platform/filehandle_unix_p.h"
#include "scan/filedigest.h"
#include "scan/scanrules.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using TestFiles::md5;
using TestFiles::place;

} // namespace

class TestFileDigest : public QObject
{
    Q_OBJECT

private slots:
    void digestOfFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        const int kib = 1 << 10;
        const int mib = 1 << 20;
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("three bytes") << QByteArray("abc");
        QTest::newRow("128 KiB") << QByteArray(128 * kib, 'b');
        QTest::newRow("128 KiB and a byte") << QByteArray(128 * kib + 1, 'b');
        QTest::newRow("1 MiB") << QByteArray(mib, 'c');
        QTest::newRow("1 MiB and a byte") << QByteArray(mib + 1, 'd');
        QByteArray mixed(3 * mib + 7, Qt::Uninitialized);
        for (int i = 0; i < mixed.size(); ++i)
            mixed[i] = char((i * 131) ^ (i >> 9));
        QTest::newRow("several chunks") << mixed;
    }
    void digestOfFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString file = place(dir.filePath(QStringLiteral("f.bin")), content);
        const FileDigest::Result result = FileDigest::ofFile(file);
        QVERIFY(result.ok);
        QCOMPARE(result.hex, md5(content));
        QCOMPARE(result.size, qint64(content.size()));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(result.md5), 16).toHex(), result.hex.toLatin1());
        QCOMPARE(FileDigest::ofBytes(content), md5(content));
    }

    // An open file is digested from where it stands to its end, and stays open; a handle that
    // is not valid is refused without a read.
    void digestOfOpenFile_data()
    {
        QTest::addColumn<int>("position"); // -1: no valid handle
        QTest::newRow("from the start") << 0;
        QTest::newRow("from the middle") << 5;
        QTest::newRow("at the end") << 16;
        QTest::newRow("not a valid handle") << -1;
    }
    void digestOfOpenFile()
    {
        QFETCH(int, position);
        const QByteArray content("0123456789abcdef");
        QTemporaryDir dir;
        const QString path = place(dir.filePath(QStringLiteral("open.bin")), content);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::lseek(fd, qMax(position, 0), SEEK_SET), off_t(qMax(position, 0)));
        const FileDigest::Result result
            = FileDigest::ofOpenFile(position < 0 ? Platform::FileHandle() : Platform::Unix::handleOf(fd));
        if (position < 0) {
            QVERIFY(!result.ok);
            QCOMPARE(result.errorNumber, EBADF);
        } else {
            QVERIFY(result.ok);
            QCOMPARE(result.hex, md5(content.mid(position)));
            QCOMPARE(result.size, qint64(content.size() - position));
        }
        QCOMPARE(::close(fd), 0); // still open
    }

    // A window answering during a long digest may judge another file meanwhile (a file the
    // real-time watch reports, a scan started from a menu): that digest must leave the one
    // it interrupted intact.
    void digestInterruptedByAnother()
    {
        QTemporaryDir dir;
        // Large enough that its digest pauses at least once, as pauses come by time: MD5 on
        // one core reads about 1 GB/s at best.
        QByteArray large(128 << 20, Qt::Uninitialized);
        char *bytes = large.data();
        for (int i = 0; i < large.size(); ++i)
            bytes[i] = char((i * 131) ^ (i >> 9));
        const QString outer = place(dir.filePath(QStringLiteral("large.bin")), large);
        const QByteArray small("judged meanwhile");
        const QString inner = place(dir.filePath(QStringLiteral("small.bin")), small);
        int interruptions = 0;
        const FileDigest::Pause pause = [&] {
            ++interruptions;
            QCOMPARE(FileDigest::ofFile(inner).hex, md5(small));
        };
        QCOMPARE(FileDigest::ofFile(outer, -1, pause).hex, md5(large));
        QVERIFY(interruptions > 0);
    }

    void digestRefusesWhatIsNotARegularFile()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("pipe.exe"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString link = dir.filePath(QStringLiteral("link.exe"));
        QVERIFY(QFile::link(fifo, link));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!FileDigest::ofFile(fifo).ok); // no writer: must not wait for one
        QVERIFY(!FileDigest::ofFile(link).ok);
        QVERIFY(!FileDigest::ofFile(dir.path()).ok);
        QVERIFY(!FileDigest::ofFile(dir.filePath(QStringLiteral("missing"))).ok);
        QVERIFY(!FileDigest::ofFile(QString()).ok);
        QVERIFY(clock.elapsed() < 2000);
    }

    void digestSizeLimit()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("limit.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(1000));
        file.close();
        QVERIFY(FileDigest::ofFile(file.fileName(), 1001).ok);
        const FileDigest::Result refused = FileDigest::ofFile(file.fileName(), 1000);
        QVERIFY(!refused.ok);
        QVERIFY(refused.tooLarge);
    }

    // Files whose size says nothing about the time a read takes: each is judged within the
    // size it had when it was opened, or refused, in bounded time.
    void digestReadsOnlyWhatItDecided_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sparse 20 GiB") << QStringLiteral("sparse");
        QTest::newRow("link to /proc/self/pagemap") << QStringLiteral("pagemap");
        QTest::newRow("growing while read") << QStringLiteral("growing");
    }
    void digestReadsOnlyWhatItDecided()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("x.exe"));
        const QByteArray native = QFile::encodeName(file);
        constexpr qint64 kStart = qint64(512) << 20;
        std::atomic<bool> stop {false};
        std::thread grower;
        if (kind == QLatin1String("pagemap")) {
            QVERIFY(QFile::link(QStringLiteral("/proc/self/pagemap"), file));
        } else {
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::ftruncate(fd, kind == QLatin1String("sparse") ? qint64(20) << 30 : kStart), 0);
            ::close(fd);
        }
        if (kind == QLatin1String("growing")) {
            // Holes, not data: the file grows by 256 MiB a millisecond without filling a disk.
            grower = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                QElapsedTimer clock;
                clock.start();
                for (qint64 size = kStart; !stop && clock.elapsed() < 15000 && size < (qint64(64) << 30);) {
                    size += qint64(256) << 20;
                    if (::truncate(native.constData(), size) != 0)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        QElapsedTimer clock;
        clock.start();
        const FileDigest::Result single = FileDigest::ofFile(file, ScanRules::kSingleFileLimit);
        const qint64 elapsed = clock.elapsed();
        stop = true;
        if (grower.joinable())
            grower.join();
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        if (kind == QLatin1String("sparse")) {
            QVERIFY(!single.ok);
            QVERIFY(single.tooLarge);
            QVERIFY(FileDigest::ofFile(file, ScanRules::kFolderScanLimit).tooLarge);
        } else if (kind == QLatin1String("pagemap")) {
            QVERIFY(!single.ok);
            QVERIFY(single.notRegular);
        } else {
            QVERIFY(single.ok);
            QCOMPARE(single.size, kStart);
        }
    }
};

QTEST_GUILESS_MAIN(TestFileDigest)
#include "tst_filedigest.moc"
