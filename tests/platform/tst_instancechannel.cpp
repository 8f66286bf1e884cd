// The local channel through which later launches wake the running instance.
#include "platform/instancechannel.h"
#include "platform/locations.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

class TestInstanceChannel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void serverIsReachableByTheUserOnly();
    void staleSocketIsReplaced();
    void launchesTakeTurns();
    void lockOfADeadLaunchIsTakenOver();
    void noPrivateFolderNoChannel();

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

namespace {
const QString kName = QStringLiteral("Morvath");

bool connects(const QString &name)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    return socket.waitForConnected(1000);
}

// What an instance that was killed leaves behind: a socket file nobody listens on.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (size_t(encoded.size()) >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    ::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()) + 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}
} // namespace

void TestInstanceChannel::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
}

void TestInstanceChannel::cleanup()
{
    m_sandbox.reset();
}

void TestInstanceChannel::serverIsReachableByTheUserOnly()
{
    const QString name = Platform::instanceServerName(kName);
    QCOMPARE(name, Platform::runtimeFolder() + QStringLiteral("/Morvath"));
    QVERIFY(name.startsWith(m_sandbox->root() + QLatin1Char('/')));

    QLocalServer server;
    QVERIFY(Platform::listenForInstances(server, kName));
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(name).constData(), &info) == 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(int(info.st_mode & 077), 0);
    QVERIFY(::stat(QFile::encodeName(Platform::runtimeFolder()).constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 0777), 0700);

    QSignalSpy woken(&server, &QLocalServer::newConnection);
    QVERIFY(connects(name));
    QTRY_COMPARE(woken.count(), 1);
}

void TestInstanceChannel::staleSocketIsReplaced()
{
    const QString name = Platform::instanceServerName(kName);
    QVERIFY(leaveStaleSocket(name));
    QVERIFY(QFileInfo::exists(name));
    QVERIFY(!connects(name));

    QLocalServer server;
    QVERIFY(Platform::listenForInstances(server, kName));
    QSignalSpy woken(&server, &QLocalServer::newConnection);
    QVERIFY(connects(name));
    QTRY_COMPARE(woken.count(), 1);
}

void TestInstanceChannel::launchesTakeTurns()
{
    Platform::InstanceLock first(kName);
    QVERIFY(first.isLocked());
    {
        Platform::InstanceLock second(kName, 300);
        QVERIFY(!second.isLocked());
    }
    first.release();
    Platform::InstanceLock third(kName, 300);
    QVERIFY(third.isLocked());
}

void TestInstanceChannel::lockOfADeadLaunchIsTakenOver()
{
    // A launch that was killed between its connection attempt and its listening.
    QProcess dead;
    dead.start(QStringLiteral("/bin/true"), QStringList());
    QVERIFY(dead.waitForFinished(10000));
    const qint64 deadPid = dead.processId() > 0 ? dead.processId() : 999999;
    QFile lock(Platform::instanceServerName(kName) + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(deadPid) + "\nbrevald\n" + QSysInfo::machineHostName().toUtf8() + '\n');
    lock.close();

    Platform::InstanceLock next(kName, 3000);
    QVERIFY(next.isLocked());
}

void TestInstanceChannel::noPrivateFolderNoChannel()
{
    const QString folder = Platform::runtimeFolder();
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QFile::link(m_sandbox->root() + QStringLiteral("/tmp"), folder));

    QCOMPARE(Platform::instanceServerName(kName), QString());
    QLocalServer server;
    QVERIFY(!Platform::listenForInstances(server, kName));
    QVERIFY(!server.isListening());
    Platform::InstanceLock lock(kName, 100);
    QVERIFY(!lock.isLocked());
    QVERIFY(QDir(m_sandbox->root() + QStringLiteral("/tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
