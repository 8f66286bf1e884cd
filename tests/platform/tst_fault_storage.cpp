#include "faultstores.h"
#include "sandbox.h"

#include "writefailure.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>

// Full disks and writers killed half-way, for every file the program rewrites: the history,
// the exclusion lists, the settings and the hosts file. The old content must survive whole.
class FaultStorage : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QString m_small; // a file system of 4 MiB, or empty when none could be mounted

    QStringList entries(const QString &folder) const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    static QByteArray bytesOf(const QString &file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Fills the file system of the folder until a write fails.
    static void fill(const QString &folder)
    {
        QFile filler(folder + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray chunk(4096, 'f');
        while (filler.write(chunk) == chunk.size() && filler.flush()) { }
    }

    // Each case has the small disk to itself.
    void removeCaseFolders() const
    {
        if (m_small.isEmpty())
            return;
        const QStringList folders = entries(m_small);
        for (const QString &name : folders)
            QDir(m_small + QLatin1Char('/') + name).removeRecursively();
    }

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox;
        QVERIFY(m_sandbox->isValid());
        // A mount namespace of our own: the small file system is seen by this process only
        // and goes with it, whatever becomes of the test.
        const QString mountPoint = m_sandbox->root() + QStringLiteral("/small");
        QDir().mkpath(mountPoint);
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=4m") == 0)
            m_small = mountPoint;
        else
            qInfo("no private tmpfs (%s): a file size limit stands in for the full disk", strerror(errno));
    }

    void cleanupTestCase()
    {
        if (!m_small.isEmpty())
            ::umount2(QFile::encodeName(m_small).constData(), MNT_DETACH);
        delete m_sandbox;
    }

    void cleanup()
    {
        if (!m_small.isEmpty())
            QFile::remove(m_small + QStringLiteral("/filler"));
    }

    void diskFullKeepsTheOldContent_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        // Small new content fits in the writer's buffer: the disk refuses it only when the
        // file is finished, which is where a writer must still notice.
        QTest::newRow("history, small") << QStringLiteral("history") << 0 << 2;
        QTest::newRow("history, large") << QStringLiteral("history") << 0 << 1;
        QTest::newRow("exclusions, small") << QStringLiteral("exclusions") << 0 << 2;
        QTest::newRow("exclusions, large") << QStringLiteral("exclusions") << 0 << 1;
        QTest::newRow("settings") << QStringLiteral("settings") << 0 << 1;
        QTest::newRow("hosts, block added") << QStringLiteral("hosts") << 0 << 1;
        QTest::newRow("hosts, block removed") << QStringLiteral("hosts") << 1 << 0;
    }

    void diskFullKeepsTheOldContent()
    {
        QFETCH(QString, kind);
        QFETCH(int, from);
        QFETCH(int, to);
        removeCaseFolders();
        const QString base = m_small.isEmpty() ? m_sandbox->root() + QStringLiteral("/disk") : m_small;
        const QString folder = base + QLatin1Char('/')
            + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        const QString outside = folder + QStringLiteral("-outside");
        QDir().mkpath(outside);
        QVERIFY(FaultStores::prepare(kind, folder, outside));
        QVERIFY(FaultStores::write(kind, folder, outside, from));
        QCOMPARE(FaultStores::generationOf(kind, folder), from);

        const QString file = FaultStores::filePath(kind, folder);
        const QString fileFolder = QFileInfo(file).absolutePath();
        const QByteArray before = bytesOf(file);
        QStringList beforeEntries = entries(fileFolder);
        {
            std::unique_ptr<FileSizeLimit> limit;
            if (m_small.isEmpty()) {
                // Without a small disk: every write past 16 bytes fails.
                limit = std::make_unique<FileSizeLimit>(16);
                QVERIFY(limit->isActive());
            } else {
                fill(m_small);
            }
            QVERIFY2(!FaultStores::write(kind, folder, outside, to), "a write that did not fit was reported as done");
        }
        QCOMPARE(bytesOf(file), before);
        QCOMPARE(FaultStores::generationOf(kind, folder), from);
        // Nothing half-written is left beside it either.
        QCOMPARE(entries(fileFolder).join(QLatin1Char(' ')), beforeEntries.join(QLatin1Char(' ')));

        cleanup();
        QVERIFY(FaultStores::write(kind, folder, outside, to));
        QCOMPARE(FaultStores::generationOf(kind, folder), to);
        removeCaseFolders();
    }

    // The operator's publishing tool on a full disk: it fails, and leaves no empty list or
    // reply that a server would hand out as an update.
    void publishingToolOnFullDisk()
    {
        if (m_small.isEmpty())
            QSKIP("no private tmpfs to fill");
        removeCaseFolders();
        const QString input = m_sandbox->writeFile(QStringLiteral("operator/signatures.txt"),
                                                   "Test.Threat@0123456789abcdef0123456789abcdef@1\n");
        const QString out = m_small + QStringLiteral("/published");
        QVERIFY(QDir().mkpath(out));
        fill(m_small);
        QProcess tool;
        tool.setProcessEnvironment(m_sandbox->environment());
        tool.start(QStringLiteral(MAKE_UPDATE_PROGRAM),
                   {QStringLiteral("--address"), QStringLiteral("https://update.example/files/update.txt"),
                    QStringLiteral("--out"), out, input});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() != 0, "publishing onto a full disk was reported as done");
        for (const QString &name : entries(out))
            QVERIFY2(QFileInfo(out + QLatin1Char('/') + name).size() > 0,
                     qPrintable(name + QStringLiteral(" was left empty")));
        cleanup();
        removeCaseFolders();
    }

    void killedWriterLeavesOldOrNew_data()
    {
        QTest::addColumn<QString>("kind");
        for (const QString &kind : FaultStores::kinds())
            QTest::newRow(qPrintable(kind)) << kind;
    }

    void killedWriterLeavesOldOrNew()
    {
        QFETCH(QString, kind);
        const QString folder = m_sandbox->root() + QStringLiteral("/killed-") + kind;
        QVERIFY(FaultStores::prepare(kind, folder, folder));
        const QString writer = QCoreApplication::applicationDirPath() + QStringLiteral("/fault-writer");
        QVERIFY(QFileInfo(writer).isExecutable());

        QRandomGenerator random(quint32(qHash(kind)));
        int seen[2] = {0, 0};
        for (int round = 0; round < 20; ++round) {
            QProcess process;
            process.setProcessEnvironment(m_sandbox->environment());
            process.start(writer, {kind, folder});
            QVERIFY(process.waitForStarted());
            // The settings class waits up to 30 s for a lock file that a killed writer left empty.
            QVERIFY2(process.waitForReadyRead(60000), "the writer never finished its first write");
            // Anywhere within the next writes: in the middle of one, or between two.
            QThread::msleep(random.bounded(400));
            process.kill();
            QVERIFY(process.waitForFinished());
            const int generation = FaultStores::generationOf(kind, folder);
            QVERIFY2(generation == 0 || generation == 1,
                     qPrintable(QStringLiteral("round %1: the file is neither the old nor the new one").arg(round)));
            ++seen[generation];
        }
        qInfo("%s: old %d times, new %d times", qPrintable(kind), seen[0], seen[1]);
    }
};

QTEST_GUILESS_MAIN(FaultStorage)
#include "tst_fault_storage.moc"
