// The owner of a file writes clean content through a shared memory mapping, waits for a
// scan, then writes a threat through the same mapping: while the kernel has not written the
// page back, the second write moves neither the modification nor the status-change time,
// so the file's key stays what the first scan saw. No remembered verdict may hide it, from
// the window or from the console scanner, on a memory file system or on a disk. Run as root
// (the scanner of another user's home) in a private mount namespace; skipped otherwise.
#include "scanfixture.h"

#include "dialogs.h"
#include "sandbox.h"

#include "platform/systempaths.h"
#include "scan/verdictcache.h"

#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using Access = MainWindowTestAccess;

namespace {

const QByteArray kThreat = QByteArray("a threat written through a mapping").leftJustified(4096, '#');
const QByteArray kClean = QByteArray("clean content of the very same size").leftJustified(4096, '.');

bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok
        = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}

struct Times
{
    struct timespec modified;
    struct timespec changed;
    bool operator==(const Times &o) const
    {
        return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec
            && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

Times timesOf(int fd)
{
    struct stat st;
    ::fstat(fd, &st);
    return Times {st.st_mtim, st.st_ctim};
}

} // namespace

class FaultMapping : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_sandbox;
    QStringList m_mounted;
    QString m_skip;

    QString dbFile() const { return SignatureDatabase::fileIn(m_sandbox->appDir()); }
    QString mountPoint(const QString &type) const { return m_sandbox->root() + QStringLiteral("/mnt/") + type; }

    QString consoleScan(const QString &folder, int *exitCode) const
    {
        QProcess scan;
        scan.setProcessEnvironment(m_sandbox->environment());
        scan.start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
                   {QStringLiteral("--database"), dbFile(), folder});
        if (!scan.waitForFinished(60000)) {
            scan.kill();
            scan.waitForFinished();
        }
        *exitCode = scan.exitStatus() == QProcess::NormalExit ? scan.exitCode() : -1;
        return QString::fromUtf8(scan.readAllStandardOutput() + scan.readAllStandardError());
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("mounting needs root");
        // Before any thread runs: a process of several threads cannot leave its namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            QSKIP("no private mount namespace");
        m_sandbox = std::make_unique<Sandbox>();
        QVERIFY(m_sandbox->isValid());
        Dialogs::setRecording(true);
        Notifications::setRecording(true);
        QVERIFY(ScanFixture::writeSignatureDb(dbFile(), {{QStringLiteral("Test.Mapped"), ScanFixture::md5(kThreat)}}));

        const QString tmpfs = mountPoint(QStringLiteral("tmpfs"));
        QVERIFY(QDir().mkpath(tmpfs));
        QVERIFY(::mount("tmpfs", QFile::encodeName(tmpfs).constData(), "tmpfs", 0, "size=4m") == 0);
        m_mounted << tmpfs;

        const QString ext4 = mountPoint(QStringLiteral("ext4"));
        const QString image = m_sandbox->root() + QStringLiteral("/ext4.img");
        QVERIFY(QDir().mkpath(ext4));
        QString output;
        QFile imageFile(image);
        QVERIFY(imageFile.open(QIODevice::WriteOnly));
        QVERIFY(imageFile.resize(16 * 1024 * 1024));
        imageFile.close();
        if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), image}, &output)
            || !run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, ext4}, &output))
            m_skip = QStringLiteral("no ext4 image could be mounted: ") + output;
        else
            m_mounted << ext4;

        const QString table = Platform::mountTable();
        QVERIFY(QDir().mkpath(QFileInfo(table).absolutePath()));
        QFile::remove(table);
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mounts"), table));
    }
    void cleanupTestCase()
    {
        for (const QString &point : qAsConst(m_mounted))
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
        m_sandbox.reset();
    }

    void mappedWriteIsFound_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("windowMs"); // the sandbox's window; empty: the system's
        // A memory file system never writes a page back: even a short window is no bound.
        QTest::newRow("tmpfs") << "tmpfs"
                               << "2000";
        QTest::newRow("ext4, the system's window") << "ext4"
                                                   << "";
    }
    void mappedWriteIsFound()
    {
        QFETCH(QString, type);
        QFETCH(QString, windowMs);
        if (type == QLatin1String("ext4") && !m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
        if (windowMs.isEmpty())
            qunsetenv("BREVALD_VERDICT_WINDOW_MS");
        else
            qputenv("BREVALD_VERDICT_WINDOW_MS", windowMs.toLatin1());

        // Another user's file, in that user's home on the mounted file system.
        const QString home = mountPoint(type) + QStringLiteral("/home/jo");
        const QString path = home + QStringLiteral("/Downloads/report.exe");
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QVERIFY(::fchown(fd, 65534, 65534) == 0);
        QVERIFY(::ftruncate(fd, kClean.size()) == 0);
        void *mapped = ::mmap(nullptr, size_t(kClean.size()), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        QVERIFY(mapped != MAP_FAILED);
        auto *bytes = static_cast<char *>(mapped);
        std::memcpy(bytes, kClean.constData(), size_t(kClean.size()));
        // Past the moment a verdict could be remembered at all.
        QThread::msleep(VerdictCache::kSettleNs / 1000000 + 200);

        MainWindow window;
        Access::scanFolder(window, home);
        QCOMPARE(Access::ui(window)->threat_count->text(), QStringLiteral("0"));
        int exitCode = -1;
        QString out = consoleScan(home, &exitCode);
        QVERIFY2(exitCode == 0, qPrintable(out));

        const Times before = timesOf(fd);
        std::memcpy(bytes, kThreat.constData(), size_t(kThreat.size()));
        // What makes it an attack: the file still looks as the first scans saw it.
        // The kernel may write the page back between the scans and the write (a busy machine,
        // a sync elsewhere): then the write moves the times and there is no attack to show.
        if (!(timesOf(fd) == before))
            QSKIP("the page was written back before the write through the mapping: no attack this time");

        Access::scanFolder(window, home);
        QCOMPARE(Access::ui(window)->threat_count->text(), QStringLiteral("1"));
        out = consoleScan(home, &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(out.contains(path + QStringLiteral(": Test.Mapped FOUND")), qPrintable(out));

        ::munmap(mapped, size_t(kClean.size()));
        ::close(fd);
        qputenv("BREVALD_VERDICT_WINDOW_MS", "2000");
    }
};

QTEST_MAIN(FaultMapping)
#include "tst_fault_mapping.moc"
