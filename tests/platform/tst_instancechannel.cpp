// The local channel through which later launches wake the running instance.
#include "platform/instancechannel.h"
#include "platform/userfolders.h"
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

// Checks the socket and the lock by which launches of the program find each other: who can reach
// the socket, what happens to leftovers of a killed launch, and what happens when the private
// folder cannot be used. Each test asks Platform for the server name, listens on it with a
// QLocalServer and connects as a later launch would. The lock tests hold or forge a lock for the
// same name. The last test leaves the sandbox's layout and redirects the environment instead, so
// that Platform has to choose a folder in the temporary folder.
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
    void sessionWithoutRuntimeFolder_data();
    void sessionWithoutRuntimeFolder();

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

namespace {
// Becomes the last part of the socket's path, after the runtime folder.
const QString kName = QStringLiteral("Morvath");

// Connecting to a listening local socket succeeds through the kernel's queue, so a server in this
// same thread need not have run its event loop first. The socket closes on return.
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
    // The path must leave room for its terminating zero, which the copy below includes. With the
    // 108 bytes Linux has here, a path of 107 bytes fits and one of 108 is refused.
    if (size_t(encoded.size()) >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    ::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()) + 1);
    // Binding creates the socket file and closing the descriptor does not remove it. As nothing
    // ever listened, a connection to it is refused.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}
// A session as a login without a runtime folder has it (XDG_RUNTIME_DIR unset), on the real
// layout rather than the sandbox's, with the home and the temporary folder moved into the
// sandbox: nothing outside it is reached.
class SessionWithoutRuntimeFolder
{
public:
    explicit SessionWithoutRuntimeFolder(const Sandbox &sandbox)
    {
        // All five variables are saved before the first one is changed, so the destructor can put
        // back exactly what was there.
        for (const char *name : {"BREVALD_SYSROOT", "HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        qunsetenv("BREVALD_SYSROOT");
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_STATE_HOME");
        qputenv("HOME", QFile::encodeName(sandbox.home()));
        qputenv("TMPDIR", QFile::encodeName(sandbox.root() + QStringLiteral("/tmp")));
    }
    // Restoring in the destructor also covers a test that returns early from a failed check.
    ~SessionWithoutRuntimeFolder()
    {
        for (const Saved &saved : qAsConst(m_saved)) {
            if (saved.set)
                qputenv(saved.name, saved.value);
            else
                qunsetenv(saved.name);
        }
    }

private:
    struct Saved
    {
        const char *name;
        // Kept apart from the value because qgetenv() gives an empty array both for an unset
        // variable and for an empty one.
        bool set;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

enum class Squat {
    None,
    FixedName, // another user made the fixed name in the shared temporary folder
    RecordedByLink, // the recorded folder gone, a link in its place
    RecordedByUser, // the recorded folder gone, another user's folder in its place
};

// Gives the folder to user and group 65534 and opens it to everyone. Changing the owner needs
// root, so the rows that get here set needsRoot. Each step runs only if the one before it
// succeeded.
bool ownedByOther(const QString &path)
{
    return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0
        && ::chmod(QFile::encodeName(path).constData(), 0777) == 0;
}

} // namespace

// Needed to carry a Squat through the test table, whose cells are stored by meta-type.
Q_DECLARE_METATYPE(Squat)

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
    struct stat info
    {
    };
    QVERIFY(::stat(QFile::encodeName(name).constData(), &info) == 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // The mask keeps the group and other bits: 0755 would leave 055 and fail, 0700 leaves 0.
    QCOMPARE(int(info.st_mode & 077), 0);
    QVERIFY(::stat(QFile::encodeName(Platform::runtimeFolder()).constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 0777), 0700);

    QSignalSpy woken(&server, &QLocalServer::newConnection);
    QVERIFY(connects(name));
    // The client can be connected before the server has noticed, so the signal is waited for while
    // events run.
    QTRY_COMPARE(woken.count(), 1);
}

void TestInstanceChannel::staleSocketIsReplaced()
{
    const QString name = Platform::instanceServerName(kName);
    QVERIFY(leaveStaleSocket(name));
    QVERIFY(QFileInfo::exists(name));
    // Shows that the file really is stale before the server has to replace it.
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
        // Gives up after 300 ms because the first lock is still held. The block destroys this
        // attempt before the first lock is released, so the third one meets neither.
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
    // QProcess reports the id 0 when no process is running, and 999999 is used in that case.
    const qint64 deadPid = dead.processId() > 0 ? dead.processId() : 999999;
    QFile lock(Platform::instanceServerName(kName) + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    // Process id, program name and host name, one to a line. The host must be this machine, since
    // a process id says nothing about processes on another one.
    lock.write(QByteArray::number(deadPid) + "\nbrevald\n" + QSysInfo::machineHostName().toUtf8() + '\n');
    lock.close();

    Platform::InstanceLock next(kName, 3000);
    QVERIFY(next.isLocked());
}

void TestInstanceChannel::noPrivateFolderNoChannel()
{
    const QString folder = Platform::runtimeFolder();
    QVERIFY(QDir(folder).removeRecursively());
    // The link leads to a folder that exists, so it is the link itself that has to be refused, not
    // a missing target.
    QVERIFY(QFile::link(m_sandbox->root() + QStringLiteral("/tmp"), folder));

    // An empty name is how the refusal shows; listening and locking must then fail as well.
    QCOMPARE(Platform::instanceServerName(kName), QString());
    QLocalServer server;
    QVERIFY(!Platform::listenForInstances(server, kName));
    QVERIFY(!server.isListening());
    Platform::InstanceLock lock(kName, 100);
    QVERIFY(!lock.isLocked());
    // Nothing may have been created through the link, neither a socket nor a lock file.
    QVERIFY(
        QDir(m_sandbox->root() + QStringLiteral("/tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

void TestInstanceChannel::sessionWithoutRuntimeFolder_data()
{
    QTest::addColumn<Squat>("squat");
    QTest::addColumn<bool>("needsRoot");
    QTest::newRow("nothing in the way") << Squat::None << false;
    QTest::newRow("the fixed name taken by another user") << Squat::FixedName << true;
    QTest::newRow("the recorded folder replaced by a link") << Squat::RecordedByLink << false;
    QTest::newRow("the recorded folder taken by another user") << Squat::RecordedByUser << true;
}

void TestInstanceChannel::sessionWithoutRuntimeFolder()
{
    QFETCH(Squat, squat);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("only root can make a folder that belongs to someone else");

    // Made after the skip above and destroyed on every way out of the test, which restores the
    // environment.
    SessionWithoutRuntimeFolder session(*m_sandbox);
    const QString temp = m_sandbox->root() + QStringLiteral("/tmp");
    const QString uid = QString::number(::geteuid());
    if (squat == Squat::FixedName)
        QVERIFY(ownedByOther(temp + QStringLiteral("/brevald-") + uid));

    QString earlier;
    if (squat == Squat::RecordedByLink || squat == Squat::RecordedByUser) {
        // This call makes the folder that the row then removes and replaces with a link or with
        // another user's folder.
        earlier = Platform::runtimeFolder();
        QVERIFY(!earlier.isEmpty());
        QVERIFY(QDir(earlier).removeRecursively());
        if (squat == Squat::RecordedByLink)
            QVERIFY(QFile::link(temp, earlier));
        else
            QVERIFY(ownedByOther(earlier));
    }

    // A folder of ours alone, in the temporary folder, of a name nobody could take first.
    const QString folder = Platform::runtimeFolder();
    // For user 1000 the name must begin with "brevald-1000-". The fixed name "brevald-1000" lacks
    // the last dash, so it cannot pass.
    QVERIFY(folder.startsWith(temp + QStringLiteral("/brevald-") + uid + QLatin1Char('-')));
    // In the rows that replace nothing, "earlier" is still empty and this holds trivially.
    QVERIFY(folder != earlier);
    struct stat info
    {
    };
    // lstat() does not follow a link, so a link to a folder would fail the next check.
    QVERIFY(::lstat(QFile::encodeName(folder).constData(), &info) == 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    QCOMPARE(int(info.st_mode & 0777), 0700);

    // Every later launch finds the same one, so "-q", "-d" and "-s" reach the instance.
    QLocalServer server;
    QVERIFY(Platform::listenForInstances(server, kName));
    // Asking again while the server listens must give the same folder, not a new one.
    QCOMPARE(Platform::runtimeFolder(), folder);
    QSignalSpy woken(&server, &QLocalServer::newConnection);
    QVERIFY(connects(Platform::instanceServerName(kName)));
    QTRY_COMPARE(woken.count(), 1);
}

// Runs on a QCoreApplication, which provides the event loop the sockets need without requiring a
// display.
QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
