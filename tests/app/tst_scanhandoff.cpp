// "-s" and "-d" handed from a later launch to the running instance: two real processes of
// the application in one sandbox, the shipped database, the history file as the witness.
#include "platform/handoff.h"
#include "platform/instancechannel.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>

namespace {

using TestFiles::antiMalwareTestFile;

using TestFiles::place;

QString program()
{
    return Sandbox::buildAppDir() + QStringLiteral("/brevald");
}

// A file the walk reads whole and then waits on for a moment (it is over the large-file
// size), without taking room on the disk: the way to keep a scan running for a while.
void writeSparse(const QString &path)
{
    TestFiles::placeSparse(path, 3 * 1024 * 1024);
}

// Wakes the running instance the way a launch does, without starting one.
bool wake()
{
    QLocalSocket socket;
    socket.connectToServer(Platform::instanceServerName(QStringLiteral("Morvath")));
    if (!socket.waitForConnected(1000))
        return false;
    socket.close();
    return true;
}

} // namespace

class TestHandOff : public QObject
{
    Q_OBJECT

private:
    Sandbox *m_sandbox = nullptr;
    QProcess m_instance;

    QString history() const
    {
        QFile file(m_sandbox->appDir() + QStringLiteral("/config/data.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    int rowsOf(const QString &path) const
    {
        return history().count(QStringLiteral("$@") + path + QStringLiteral("$@1\n"));
    }

    // Returns once the instance has handled every wake-up made before: wake-ups are handled
    // in turn, and this one's request leaves the store when it is handled.
    void handledSoFar()
    {
        QVERIFY(HandOff::store(QStringLiteral("-h"), QString()));
        QVERIFY(wake());
        QTRY_COMPARE_WITH_TIMEOUT(HandOff::readStored(), HandOff::Request(), 20000);
    }

    // A later launch: it hands its request over and ends with 0.
    void launch(const QStringList &arguments, const QString &workingFolder = QString())
    {
        QProcess later;
        later.setWorkingDirectory(workingFolder);
        later.setProcessEnvironment(m_sandbox->environment());
        later.start(program(), arguments);
        QVERIFY(later.waitForFinished(30000));
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox(QStringLiteral("brevald"));
        m_instance.setProcessEnvironment(m_sandbox->environment());
        m_instance.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_instance.start(program(), QStringList());
        QVERIFY(m_instance.waitForStarted(10000));
        const QString socket = Platform::instanceServerName(QStringLiteral("Morvath"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 20000);
    }
    void cleanupTestCase()
    {
        if (m_instance.state() != QProcess::NotRunning) {
            m_instance.kill();
            m_instance.waitForFinished(5000);
        }
        delete m_sandbox;
    }

    void fileHandOff()
    {
        const QString infected = place(m_sandbox->root() + QStringLiteral("/in/report.txt"), antiMalwareTestFile());
        place(m_sandbox->root() + QStringLiteral("/in/clean.txt"), "clean");
        launch({QStringLiteral("-s"), m_sandbox->root() + QStringLiteral("/in/clean.txt")});
        launch({QStringLiteral("-s"), infected});
        QTRY_VERIFY_WITH_TIMEOUT(
            history().contains(QStringLiteral("EICAR-Test-File$@") + infected + QStringLiteral("$@1")), 20000);
        QVERIFY(!history().contains(QLatin1String("clean.txt")));
    }

    void folderHandOff()
    {
        const QString root = m_sandbox->root() + QStringLiteral("/tree");
        const QString a = place(root + QStringLiteral("/a.exe"), antiMalwareTestFile() + '\n');
        const QString b = place(root + QStringLiteral("/deep/b.doc"), antiMalwareTestFile() + "\r\n");
        place(root + QStringLiteral("/deep/c.txt"), antiMalwareTestFile()); // not a scanned kind
        launch({QStringLiteral("-d"), root});
        QTRY_VERIFY_WITH_TIMEOUT(
            history().contains(b + QStringLiteral("$@1")) && history().contains(a + QStringLiteral("$@1")), 20000);
        QVERIFY(!history().contains(QLatin1String("c.txt")));
    }

    void relativePath_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("argument");
        QTest::newRow("-s") << QStringLiteral("-s") << QStringLiteral("sub/rel.exe");
        QTest::newRow("-d") << QStringLiteral("-d") << QStringLiteral("sub");
        QTest::newRow("-d, the folder itself") << QStringLiteral("-d") << QStringLiteral(".");
    }

    void relativePath()
    {
        QFETCH(QString, flag);
        QFETCH(QString, argument);
        // The launch's working folder, which the running instance does not share.
        const QString here = m_sandbox->root() + QStringLiteral("/rel-")
            + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag())));
        place(here + QStringLiteral("/sub/rel.exe"), antiMalwareTestFile());
        QVERIFY(QDir::currentPath() != here);
        launch({flag, argument}, here);
        const QString threat = QDir(here).canonicalPath() + QStringLiteral("/sub/rel.exe");
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(threat), 1, 20000);
    }

    void folderSpelling_data()
    {
        QTest::addColumn<QString>("folder"); // made under the sandbox
        QTest::addColumn<QString>("argument"); // what follows "-d", after the sandbox
        QTest::newRow("a backslash in a Linux name")
            << QStringLiteral("/back\\slash") << QStringLiteral("/back\\slash");
        QTest::newRow("a Windows spelling") << QStringLiteral("/win/tree") << QStringLiteral("\\win\\tree");
    }

    void folderSpelling()
    {
        QFETCH(QString, folder);
        QFETCH(QString, argument);
        const QString threat = place(m_sandbox->root() + folder + QStringLiteral("/t.exe"), antiMalwareTestFile());
        launch({QStringLiteral("-d"), m_sandbox->root() + argument});
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(threat), 1, 20000);
    }

    void handOffsDuringAScanWaitForIt()
    {
        // A folder that keeps the scan busy for a while, then three requests arriving in it.
        const QString busy = m_sandbox->root() + QStringLiteral("/busy");
        for (int i = 0; i < 150; ++i)
            writeSparse(busy + QStringLiteral("/large%1.exe").arg(i));
        const QString first = place(busy + QStringLiteral("/first.exe"), antiMalwareTestFile());
        const QString queued = place(m_sandbox->root() + QStringLiteral("/queued/q.exe"), antiMalwareTestFile());
        const QString judged = place(m_sandbox->root() + QStringLiteral("/judged.exe"), antiMalwareTestFile());

        QVERIFY(HandOff::store(QStringLiteral("-d"), busy));
        QVERIFY(wake());
        // Each request is in the store until the instance has taken it.
        const QList<QStringList> requests {{QStringLiteral("-d"), QFileInfo(queued).absolutePath()},
                                           {QStringLiteral("-d"), QFileInfo(queued).absolutePath()},
                                           {QStringLiteral("-s"), judged}};
        for (const QStringList &request : requests) {
            QTRY_COMPARE_WITH_TIMEOUT(HandOff::readStored(), HandOff::Request(), 20000);
            QVERIFY(HandOff::store(request.at(0), request.at(1)));
            QVERIFY(wake());
        }
        QTRY_VERIFY_WITH_TIMEOUT(rowsOf(judged) == 1 && rowsOf(queued) == 1 && rowsOf(first) == 1, 30000);
        // The same folder asked for twice while it waited is scanned once; nothing ran inside
        // the busy scan, so its find was saved before the others'.
        QVERIFY(history().indexOf(first) < history().indexOf(queued));
        QVERIFY(history().indexOf(first) < history().indexOf(judged));
        handledSoFar();
        QCOMPARE(rowsOf(queued), 1);
        QCOMPARE(m_instance.state(), QProcess::Running);
    }

    void floodOfWakeUpsWithAStoredFolder()
    {
        const QString folder = m_sandbox->root() + QStringLiteral("/flood");
        for (int i = 0; i < 20; ++i)
            writeSparse(folder + QStringLiteral("/large%1.exe").arg(i));
        const QString threat = place(folder + QStringLiteral("/f.exe"), antiMalwareTestFile());
        QVERIFY(HandOff::store(QStringLiteral("-d"), folder));

        // About 5,000 wake-ups, as fast as they go; bounded in time on a slow machine.
        QDeadlineTimer deadline(20000);
        int woken = 0;
        for (int i = 0; i < 5000 && !deadline.hasExpired(); ++i)
            woken += wake() ? 1 : 0;
        QVERIFY(woken > 0);
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(threat), 1, 30000);
        handledSoFar();
        QCOMPARE(m_instance.state(), QProcess::Running);
        QCOMPARE(rowsOf(threat), 1);
    }

    void quitEndsTheInstance()
    {
        launch({QStringLiteral("-q")});
        QVERIFY(m_instance.waitForFinished(20000));
        QCOMPARE(m_instance.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_instance.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHandOff)
#include "tst_scanhandoff.moc"
