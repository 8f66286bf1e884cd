// The files a scan derives and keeps in the application folder (the signature index beside
// the database, the verdict memory): whoever may write that folder can put anything in
// their place. Nothing put there may hold a scan or change what it finds; what cannot be
// used is ignored, said in the log, and written whole again.
#include "scanfixture.h"

#include "dialogs.h"
#include "sandbox.h"

#include "scan/verdictcache.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Access = MainWindowTestAccess;

namespace {

const QByteArray kThreat = QByteArrayLiteral("a planted threat the fixture database lists");
constexpr int kBoundMs = 10000;

// After the bound, a writer that comes and goes on each pipe lets a blocked open or read
// go, so that a failing scan still ends and the test can say how long it took.
class PipeWatchdog
{
public:
    explicit PipeWatchdog(QStringList pipes)
        : m_pipes(std::move(pipes))
        , m_thread([this] { run(); })
    { }
    ~PipeWatchdog()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_stop) {
            if (clock.elapsed() > kBoundMs) {
                for (const QString &pipe : qAsConst(m_pipes)) {
                    const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const QStringList m_pipes;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

class FaultDerivedFiles : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_sandbox;

    QString dbFile() const { return SignatureDatabase::fileIn(m_sandbox->appDir()); }
    QString tree() const { return m_sandbox->root() + QStringLiteral("/tree"); }
    QString threat() const { return tree() + QStringLiteral("/threat.exe"); }
    // The index beside the one database both use; the memory of each in its own folder
    // (the console scanner keeps the window program's, this test's window its own).
    QString derived(const QString &which, bool console = true) const
    {
        if (which == QLatin1String("index"))
            return SignatureDatabase(dbFile(), QString()).indexFile();
        return VerdictCache::fileIn(console ? QFileInfo(m_sandbox->appDir()).path() + QStringLiteral("/brevald")
                                            : m_sandbox->appDir());
    }

    // The console scanner on the tree, its log of the scan category included.
    QString consoleScan(int *exitCode, qint64 *ms) const
    {
        QProcess scan;
        QProcessEnvironment environment = m_sandbox->environment();
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("brevald.scan.info=true"));
        scan.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        scan.start(Sandbox::buildAppDir() + QStringLiteral("/brevald-scan"),
                   {QStringLiteral("--database"), dbFile(), tree()});
        if (!scan.waitForFinished(kBoundMs)) {
            scan.kill();
            scan.waitForFinished();
        }
        *ms = clock.elapsed();
        *exitCode = scan.exitStatus() == QProcess::NormalExit ? scan.exitCode() : -1;
        return QString::fromUtf8(scan.readAllStandardOutput() + scan.readAllStandardError());
    }

private slots:
    void initTestCase()
    {
        m_sandbox = std::make_unique<Sandbox>();
        QVERIFY(m_sandbox->isValid());
        Dialogs::setRecording(true);
        Notifications::setRecording(true);
        QVERIFY(ScanFixture::writeSignatureDb(dbFile(), {{QStringLiteral("Test.Planted"), ScanFixture::md5(kThreat)}}));
        ScanFixture::place(threat(), kThreat);
        for (int i = 0; i < 20; ++i)
            ScanFixture::place(tree() + QStringLiteral("/clean%1.exe").arg(i),
                               QByteArray("clean ") + QByteArray::number(i));
    }
    void cleanupTestCase() { m_sandbox.reset(); }

    void unusableDerivedFile_data()
    {
        QTest::addColumn<QString>("which"); // "index" or "memory"
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged"); // what the log says of it
        for (const char *which : {"index", "memory"}) {
            const QString what = QLatin1String(which) == QLatin1String("index") ? QStringLiteral("signature index")
                                                                                : QStringLiteral("verdict memory");
            QTest::newRow(QByteArray(QByteArray(which) + ": named pipe").constData())
                << which << "pipe"
                << what + QStringLiteral(" not read (it is a named pipe, not a regular file), rebuilt");
            QTest::newRow(QByteArray(QByteArray(which) + ": link to a pipe").constData())
                << which << "link"
                << what + QStringLiteral(" not read (it is a symbolic link, not a regular file), rebuilt");
            QTest::newRow(QByteArray(QByteArray(which) + ": one byte changed").constData())
                << which << "damaged" << what;
        }
    }
    void unusableDerivedFile()
    {
        QFETCH(QString, which);
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        const QString file = derived(which);
        const QString pipe = m_sandbox->root() + QStringLiteral("/elsewhere.fifo");
        QStringList pipes = {file};
        int exitCode = -1;
        qint64 ms = 0;
        QFile::remove(derived(QStringLiteral("index")));
        QFile::remove(derived(QStringLiteral("memory")));
        QFile::remove(derived(QStringLiteral("memory"), false));
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        if (kind == QLatin1String("damaged") && which == QLatin1String("index")) {
            consoleScan(&exitCode, &ms); // makes the index
            QCOMPARE(exitCode, 1);
            QByteArray bytes = TestFiles::readAll(file);
            QVERIFY(bytes.size() > 136);
            bytes[bytes.size() - 8] = char(bytes.at(bytes.size() - 8) ^ 0x20); // a digest
            TestFiles::writeAll(file, bytes);
        } else if (kind == QLatin1String("damaged")) {
            TestFiles::writeAll(file, QByteArray("[General]\nnot=ours\n").repeated(20));
        } else if (kind == QLatin1String("pipe")) {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else {
            QFile::remove(pipe);
            QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
            QVERIFY(QFile::link(pipe, file));
            pipes << pipe;
        }

        QString out;
        {
            PipeWatchdog watchdog(pipes);
            out = consoleScan(&exitCode, &ms);
        }
        QVERIFY2(ms < kBoundMs, qPrintable(QStringLiteral("brevald-scan took %1 ms").arg(ms)));
        QCOMPARE(exitCode, 1);
        QVERIFY2(out.contains(threat() + QStringLiteral(": Test.Planted FOUND")), qPrintable(out));
        QVERIFY2(out.contains(logged), qPrintable(out));
        QVERIFY2(isRegularFile(file), "written whole again");

        // The window, in this process: a pipe in the same place once more.
        const QString own = derived(which, false);
        QFile::remove(own);
        QCOMPARE(::mkfifo(QFile::encodeName(own).constData(), 0600), 0);
        MainWindow window;
        QElapsedTimer clock;
        clock.start();
        {
            PipeWatchdog watchdog({own});
            Access::scanFolder(window, tree());
        }
        QVERIFY2(clock.elapsed() < kBoundMs, qPrintable(QStringLiteral("the window took %1 ms").arg(clock.elapsed())));
        QCOMPARE(Access::ui(window)->threat_count->text(), QStringLiteral("1"));
        QVERIFY2(isRegularFile(own), "written whole again");
    }
};

QTEST_MAIN(FaultDerivedFiles)
#include "tst_fault_derivedfiles.moc"
