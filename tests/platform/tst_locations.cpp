// Where the program looks for the system's and the user's things. Under the sandbox every
// location must lie inside it, whatever the environment says, or a test could reach the
// machine it runs on.
#include "platform/appfolder.h"
#include "platform/systempaths.h"
#include "platform/userfolders.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using LocationFunction = QString (*)();
// Registers the function pointer type with Qt's meta-type system, so that addColumn() and QFETCH
// can carry the address of a Platform function in a data row. One test body can then check many
// locations.
Q_DECLARE_METATYPE(LocationFunction)

class TestLocations : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each run of a test function, and a function with a
    // _data partner runs once per row. What one row writes into its sandbox is therefore gone
    // before the next row starts.
    void init();
    void cleanup();

    void systemLocationsUnderTheSandbox_data();
    void systemLocationsUnderTheSandbox();
    void userFoldersFromTheDesktopSettings_data();
    void userFoldersFromTheDesktopSettings();
    void applicationFolderOrder();
    void applicationFolderFirstThatExists_data();
    void applicationFolderFirstThatExists();
    void installedCopyGivesEachUserAFolder_data();
    void installedCopyGivesEachUserAFolder();
    void installationIsNeverWritten();
    void spellingHelper_data();
    void spellingHelper();
    void runtimeFolderIsPrivate();
    void runtimeFolderOfSomeoneElseIsRefused();

private:
    // Made in init() and destroyed in cleanup(), so the test bodies use it without a null check.
    std::unique_ptr<Sandbox> m_sandbox;
};

void TestLocations::init()
{
    // The caller's own desktop would otherwise leak into the answers.
    qputenv("XDG_CONFIG_HOME", "/nonexistent/real-config");
    // None of these folders exists and none lies under the sandbox, so an answer taken from the
    // environment differs from the expected path and fails the comparison.
    qputenv("XDG_DATA_HOME", "/nonexistent/real-data");
    qputenv("XDG_DATA_DIRS", "/nonexistent/real-share");
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/real-run");
    // The sandbox is built after the variables are set, so the foreign values are already in place
    // when it and the Platform functions start work.
    m_sandbox = std::make_unique<Sandbox>(QStringLiteral("brevald-locations"), false);
    QVERIFY(m_sandbox->isValid());
}

void TestLocations::cleanup()
{
    // Without this the old sandbox would live until init() assigns the next one, and make_unique
    // builds the new object before the assignment destroys the old.
    m_sandbox.reset();
}

// Each row pairs a Platform function with the path it must return. The explicit LocationFunction
// conversion gives the streamed value the column's type, which Qt Test checks.
void TestLocations::systemLocationsUnderTheSandbox_data()
{
    QTest::addColumn<LocationFunction>("location");
    QTest::addColumn<QString>("expected"); // relative to the sandbox; ~ is the user's home
    QTest::newRow("home") << LocationFunction(&Platform::homeFolder) << QStringLiteral("~");
    QTest::newRow("users") << LocationFunction(&Platform::usersRoot) << QStringLiteral("/home");
    QTest::newRow("user app data") << LocationFunction(&Platform::userAppDataRoot) << QStringLiteral("~/.local");
    QTest::newRow("system programs") << LocationFunction(&Platform::systemProgramsFolder) << QStringLiteral("/usr/bin");
    QTest::newRow("hosts") << LocationFunction(&Platform::hostsFile) << QStringLiteral("/etc/hosts");
    // This row expects the folder under the user's home although init() has pointed
    // XDG_CONFIG_HOME elsewhere.
    QTest::newRow("startup") << LocationFunction(&Platform::startupFolder) << QStringLiteral("~/.config/autostart");
    QTest::newRow("temporary") << LocationFunction(&Platform::tempFolder) << QStringLiteral("/tmp");
    QTest::newRow("modprobe") << LocationFunction(&Platform::modprobeFolder) << QStringLiteral("/etc/modprobe.d");
    QTest::newRow("installation settings")
        << LocationFunction(&Platform::installationConfigFolder) << QStringLiteral("/etc/brevald");
    QTest::newRow("mount table") << LocationFunction(&Platform::mountTable) << QStringLiteral("/proc/self/mounts");
    // This test writes no user-dirs.dirs of its own, so these three rows expect the plain English
    // default names.
    QTest::newRow("desktop") << LocationFunction(&Platform::desktopFolder) << QStringLiteral("~/Desktop");
    QTest::newRow("downloads") << LocationFunction(&Platform::downloadsFolder) << QStringLiteral("~/Downloads");
    QTest::newRow("documents") << LocationFunction(&Platform::documentsFolder) << QStringLiteral("~/Documents");
}

void TestLocations::systemLocationsUnderTheSandbox()
{
    QFETCH(LocationFunction, location);
    QFETCH(QString, expected);
    // Built from the user name rather than from Platform::homeFolder(), because that function is
    // itself one of the rows under test.
    const QString home = QStringLiteral("/home/") + Platform::userName();
    // Only the tilde is cut off and the slash after it stays: for a user ann, "~/Desktop" becomes
    // "/home/ann/Desktop" and a bare "~" becomes "/home/ann".
    if (expected.startsWith(QLatin1Char('~')))
        expected = home + expected.mid(1);
    // With a sandbox at /tmp/s, the hosts row must give "/tmp/s/etc/hosts". A function that
    // forgets the root returns "/etc/hosts" and fails here.
    QCOMPARE(location(), m_sandbox->root() + expected);
    QCOMPARE(Platform::systemRoot(), m_sandbox->root());
}

// Each row is one line of the desktop's settings file and the documents folder it must lead to.
// The last two rows fall back to the default "/Documents".
void TestLocations::userFoldersFromTheDesktopSettings_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("documents"); // relative to the home folder
    // The quotes must be removed and $HOME replaced by the sandbox's home, not by the home of the
    // account that runs the test.
    QTest::newRow("quoted with $HOME") << QByteArray("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"")
                                       << QStringLiteral("/Dokumente");
    QTest::newRow("not ASCII") << QByteArray("XDG_DOCUMENTS_DIR=\"$HOME/Документы\"") << QStringLiteral("/Документы");
    // The value neither starts with $HOME nor is an absolute path, so it names no definite folder
    // and the default stands.
    QTest::newRow("relative, ignored") << QByteArray("XDG_DOCUMENTS_DIR=\"Papers\"") << QStringLiteral("/Documents");
    QTest::newRow("another folder only") << QByteArray("XDG_MUSIC_DIR=\"$HOME/Musik\"") << QStringLiteral("/Documents");
}

void TestLocations::userFoldersFromTheDesktopSettings()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, documents);
    // writeFile() is given paths relative to the sandbox root while home() is absolute, so
    // "/tmp/s/home/ann" is turned into "home/ann" first.
    const QString home = QDir(m_sandbox->root()).relativeFilePath(m_sandbox->home());
    // The comment line in front of the setting makes sure the reader passes over lines that are
    // not settings.
    m_sandbox->writeFile(home + QStringLiteral("/.config/user-dirs.dirs"),
                         "# written by xdg-user-dirs-update\n" + line + '\n');
    QCOMPARE(Platform::documentsFolder(), m_sandbox->home() + documents);
    // No row sets the desktop folder, so this also checks that a setting for one folder leaves the
    // others at their defaults.
    QCOMPARE(Platform::desktopFolder(), m_sandbox->home() + QStringLiteral("/Desktop"));
}

// The order is the rule being tested: the user's data, then the two machine-wide folders, then the
// executable's own folder and its data subfolder. The list comparison fails on a changed order as
// well as on a missing or extra entry.
void TestLocations::applicationFolderOrder()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    // The data folders carry the file name of the running program, so here they are named after
    // the test executable.
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // The last two entries have no sandbox root in front, since they follow the real place of the
    // running executable.
    const QStringList expected = {
        m_sandbox->home() + QStringLiteral("/.local/share/") + name,
        m_sandbox->root() + QStringLiteral("/usr/local/share/") + name,
        m_sandbox->root() + QStringLiteral("/usr/share/") + name,
        exeDir,
        exeDir + QStringLiteral("/data"),
    };
    QCOMPARE(Platform::appDataCandidates(), expected);
}

void TestLocations::applicationFolderFirstThatExists_data()
{
    // An entry beginning with "file:" is made as a plain file, the others as folders.
    QTest::addColumn<QStringList>("created"); // folders made before asking, relative to the sandbox
    QTest::addColumn<QString>("expected"); // "exe" for the executable's own folder
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString user = QStringLiteral("/home/") + Platform::userName() + QStringLiteral("/.local/share/") + name;
    const QString machine = QStringLiteral("/usr/share/") + name;
    // The executable's folder exists as long as the program does, so the search ends there at the
    // latest and the data subfolder after it is not reached.
    QTest::newRow("none: the executable's folder") << QStringList() << QStringLiteral("exe");
    QTest::newRow("machine data") << QStringList {machine} << machine;
    // The machine folder is created first, which shows that the order of the candidates decides
    // and not the order of creation.
    QTest::newRow("user data before machine data") << QStringList {machine, user} << user;
    QTest::newRow("a file of that name is no folder")
        << QStringList {QStringLiteral("file:") + user} << QStringLiteral("exe");
}

void TestLocations::applicationFolderFirstThatExists()
{
    QFETCH(QStringList, created);
    QFETCH(QString, expected);
    for (const QString &entry : qAsConst(created)) {
        // The prefix "file:" is five characters long, so mid(5) leaves just the path.
        if (entry.startsWith(QLatin1String("file:")))
            m_sandbox->writeFile(entry.mid(5), "x");
        else
            QVERIFY(QDir().mkpath(m_sandbox->root() + entry));
    }
    const QString location = Platform::appLocation();
    // appLocation() ends its answer with a slash, unlike the entries of appDataCandidates(), so
    // the slash is added to both expected values.
    if (expected == QLatin1String("exe"))
        QCOMPARE(location, QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    else
        QCOMPARE(location, m_sandbox->root() + expected + QLatin1Char('/'));
}

namespace {

// Runs Platform::appLocation() in a child with the rights of another user and returns its
// answer ("<failed>" when the child could not become that user).
QString appLocationAs(uid_t uid, gid_t gid)
{
    // The answer comes back through a pipe because the child is a separate process: a value it
    // stores in memory does not reach the parent.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return QStringLiteral("<failed>");
    // A child is used because giving up root for good cannot be undone, and the test process still
    // needs root afterwards. The child inherits a copy of the memory and environment, and so works
    // with the same sandbox.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The order matters: once the user id is changed, the process lacks the right to change
        // its groups. Root's extra groups go first, as they could still grant access. Real,
        // effective and saved ids are all set, so the child cannot switch back.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        const QByteArray answer = Platform::appLocation().toUtf8();
        // A short or failed write becomes a non-zero exit status. _exit() ends the child without
        // running the exit handlers or flushing the buffers copied from the test program, which
        // would otherwise print output twice.
        const bool written = ::write(pipeFds[1], answer.constData(), size_t(answer.size())) == answer.size();
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    QByteArray answer;
    char buffer[4096];
    ssize_t got = 0;
    // read() returns 0 only when no write end is left open, which is why the parent has closed its
    // own copy above. With that copy open this loop would wait for ever.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, int(got));
    ::close(pipeFds[0]);
    // The child is collected after the pipe has been drained, so it cannot hang on a full pipe
    // while the parent waits for it.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status of its own, so WIFEXITED is asked before
    // WEXITSTATUS.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("<failed>");
    return QString::fromUtf8(answer);
}

using TestFiles::contentOf;

} // namespace

// Both flags true is not a row: with a writable installation the test expects that no user folder
// exists at all.
void TestLocations::installedCopyGivesEachUserAFolder_data()
{
    QTest::addColumn<bool>("installedWritable"); // the installed folder belongs to the user
    QTest::addColumn<bool>("userHasOwnVersion"); // the user's folder already holds a version file
    QTest::newRow("first start of an installed copy") << false << false;
    QTest::newRow("the user's own files are kept") << false << true;
    QTest::newRow("a folder the user can write is used as it is") << true << false;
}

// An installed copy lies in a folder only root can write: each user gets a data folder of
// their own, filled with the installed defaults, while the programs stay where they are.
void TestLocations::installedCopyGivesEachUserAFolder()
{
    QFETCH(bool, installedWritable);
    QFETCH(bool, userHasOwnVersion);
    // Changing to another user and handing files over with chown both need root, so the test is
    // skipped for ordinary accounts.
    if (::geteuid() != 0)
        QSKIP("needs root to act as a second user");
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString installed = m_sandbox->root() + QStringLiteral("/usr/share/") + name;
    // These files are the installed defaults. Two lie at the top and one in a subfolder, so the
    // copy must also create config.
    m_sandbox->writeFile(QStringLiteral("usr/share/") + name + QStringLiteral("/version.ini"), "[Version]\nNumber=7\n");
    m_sandbox->writeFile(QStringLiteral("usr/share/") + name + QStringLiteral("/hosts.txt"), "0.0.0.0 bad.example\n");
    m_sandbox->writeFile(QStringLiteral("usr/share/") + name + QStringLiteral("/config/signature.db"), "installed db");
    const QString program
        = m_sandbox->writeFile(QStringLiteral("usr/share/") + name + QStringLiteral("/process.exe"), "#!/bin/sh\n");
    // The program gets execute permission for its owner and for others, as an installed program
    // would have.
    QVERIFY(
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner | QFileDevice::ExeOther));

    // The user's home is placed under the sandbox by account name; the home folder in the
    // account's own record is not used.
    const QString home = m_sandbox->root() + QStringLiteral("/home/") + QFile::decodeName(nobody->pw_name);
    const QString userFolder = home + QStringLiteral("/.local/share/") + name;
    QVERIFY(QDir().mkpath(home));
    // Written before the chown below, so that this file and the folders above it pass to the user
    // together with the home.
    if (userHasOwnVersion)
        m_sandbox->writeFile(QDir(m_sandbox->root()).relativeFilePath(userFolder) + QStringLiteral("/version.ini"),
                             "mine");
    // Every folder the other user must pass through, and what the user owns.
    QVERIFY(::chmod(QFile::encodeName(m_sandbox->root()).constData(), 0755) == 0);
    QProcess chown;
    // In the first two rows the installed folder is left out and stays with root, who wrote it.
    // That difference in ownership is what the rows test.
    QStringList owned {home};
    if (installedWritable)
        owned << installed;
    chown.start(QStringLiteral("chown"),
                QStringList {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(uid).arg(gid)} + owned);
    // waitForFinished() also returns false when the command could not be started, so the test does
    // not go on with the wrong owners.
    QVERIFY(chown.waitForFinished(10000) && chown.exitCode() == 0);

    // Asked from the child because root can write nearly everywhere, and the question whether the
    // folder is writable would get root's answer.
    const QString location = appLocationAs(uid, gid);
    if (installedWritable) {
        QCOMPARE(location, installed + QLatin1Char('/'));
        // A folder that is used in place must not leave a second, unused copy in the home.
        QVERIFY(!QFileInfo::exists(userFolder));
        return;
    }
    QCOMPARE(location, userFolder + QLatin1Char('/'));
    QVERIFY(QFileInfo(userFolder + QStringLiteral("/config")).isDir());
    // Only where the test has not made the folder itself does its mode tell how appLocation()
    // creates it. In the other row writeFile() made it beforehand.
    if (!userHasOwnVersion) {
        struct stat info
        {
        };
        QVERIFY(::stat(QFile::encodeName(userFolder).constData(), &info) == 0);
        // The mask drops the file type bits that st_mode also holds and leaves the permissions:
        // full access for the owner, none for group and others.
        QCOMPARE(int(info.st_mode & 0777), 0700);
    }
    // An existing file wins over the installed one: the user's "mine" must survive, while an empty
    // folder receives the installed text.
    QCOMPARE(contentOf(userFolder + QStringLiteral("/version.ini")),
             userHasOwnVersion ? QByteArray("mine") : QByteArray("[Version]\nNumber=7\n"));
    // Checked in both remaining rows: a version file that is already there must not stop the other
    // defaults from being filled in.
    QCOMPARE(contentOf(userFolder + QStringLiteral("/hosts.txt")), QByteArray("0.0.0.0 bad.example\n"));
    QCOMPARE(contentOf(userFolder + QStringLiteral("/config/signature.db")), QByteArray("installed db"));
    // The copies are the user's to change (an update replaces them).
    QCOMPARE(QFileInfo(userFolder + QStringLiteral("/config/signature.db")).ownerId(), uid);
    // Programs are run from where they are installed, never from a copy.
    QVERIFY(!QFileInfo::exists(userFolder + QStringLiteral("/process.exe")));
}

// Root can write an installation, yet keeps its data in its home like anyone: a folder the
// install rules marked is never the application folder, only the source of the shipped
// data its marker lists. What else lies there (the installation's settings, read where
// they lie; what an earlier version kept there for root) is never copied.
void TestLocations::installationIsNeverWritten()
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString installed = QStringLiteral("usr/share/") + name;
    // The marker holds a comment, two entries to copy and one that climbs out of the folder with
    // "..", which must not be followed.
    m_sandbox->writeFile(installed + QLatin1Char('/') + Platform::installationMarkerName(),
                         "# shipped\nversion.ini\nconfig/signature.db\n../outside\n");
    m_sandbox->writeFile(installed + QStringLiteral("/version.ini"), "[T1]\nVersion=7\n");
    m_sandbox->writeFile(installed + QStringLiteral("/config/signature.db"), "installed db");
    // This file and config/data.txt are not listed in the marker, so they must stay behind, even
    // though config itself is created for the signature file.
    m_sandbox->writeFile(installed + QStringLiteral("/brevald.conf"), "[Config]\nUpdateServer=https://a.example/\n");
    m_sandbox->writeFile(installed + QStringLiteral("/config/data.txt"), "Root.Threat$@/root/x$@1\n");
    // The marker's "../outside" resolves to this file. Because it exists, a missing copy later
    // means the entry was refused and not merely that there was nothing to copy.
    m_sandbox->writeFile(QStringLiteral("usr/share/outside"), "not shipped");
    // Taken before the first call to appLocation(), so that the last comparison can show an entry
    // added or removed in the installation.
    const QStringList before = TestFiles::tree(m_sandbox->root() + QLatin1Char('/') + installed);

    const QString userFolder = m_sandbox->home() + QStringLiteral("/.local/share/") + name;
    // No second user is needed here: the account running the test wrote the installed folder, so
    // the marker must turn the choice to the home.
    QCOMPARE(Platform::appLocation(), userFolder + QLatin1Char('/'));
    // The whole tree is compared, so an extra file such as the marker itself or brevald.conf would
    // fail the test too.
    QCOMPARE(
        TestFiles::tree(userFolder),
        QStringList({QStringLiteral("config"), QStringLiteral("config/signature.db"), QStringLiteral("version.ini")}));
    QCOMPARE(contentOf(userFolder + QStringLiteral("/version.ini")), QByteArray("[T1]\nVersion=7\n"));
    QCOMPARE(contentOf(userFolder + QStringLiteral("/config/signature.db")), QByteArray("installed db"));
    // If "../outside" were joined to the user's folder as it stands, the copy would land here, one
    // level above it.
    QVERIFY(!TestFiles::exists(m_sandbox->home() + QStringLiteral("/.local/share/outside")));
    QCOMPARE(TestFiles::tree(m_sandbox->root() + QLatin1Char('/') + installed), before);
}

void TestLocations::spellingHelper_data()
{
    QTest::addColumn<QString>("spelled");
    QTest::addColumn<QString>("reached");
    // Only the backslash is replaced, one character for one. The slash before it stays, so the
    // result has two slashes in a row and is not tidied.
    QTest::newRow("companion") << QStringLiteral("/opt/brevald/\\process.exe")
                               << QStringLiteral("/opt/brevald//process.exe");
    QTest::newRow("folder and name") << QStringLiteral("/media/usb\\autorun.inf")
                                     << QStringLiteral("/media/usb/autorun.inf");
    QTest::newRow("already forward") << QStringLiteral("/home/ann/a.txt") << QStringLiteral("/home/ann/a.txt");
    // An empty path stays empty and does not turn into a folder such as "/" or ".".
    QTest::newRow("empty") << QString() << QString();
}

void TestLocations::spellingHelper()
{
    QFETCH(QString, spelled);
    QFETCH(QString, reached);
    QCOMPARE(Platform::nativePath(spelled), reached);
}

void TestLocations::runtimeFolderIsPrivate()
{
    // The test has created nothing at this point, so the call itself must make the folder, with
    // the parents it lacks.
    const QString folder = Platform::runtimeFolder();
    // The folder is named by the effective user id, so user 1000 gets "/run/user/1000" below the
    // sandbox root, whatever XDG_RUNTIME_DIR says.
    QCOMPARE(folder, m_sandbox->root() + QStringLiteral("/run/user/") + QString::number(::geteuid()));
    QVERIFY(QFileInfo(folder).isDir());
    // Loosened by someone: tightened again.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    // The second call is what repairs the mode: finding the folder already there is no reason to
    // skip the check of its permissions.
    QCOMPARE(Platform::runtimeFolder(), folder);
    struct stat info
    {
    };
    QVERIFY(::stat(QFile::encodeName(folder).constData(), &info) == 0);
    QCOMPARE(int(info.st_mode & 0777), 0700);
}

void TestLocations::runtimeFolderOfSomeoneElseIsRefused()
{
    // Spelled out here because asking runtimeFolder() for the path would create the folder and
    // take the name the link needs.
    const QString folder = m_sandbox->root() + QStringLiteral("/run/user/") + QString::number(::geteuid());
    QVERIFY(QDir().mkpath(m_sandbox->root() + QStringLiteral("/run/user")));
    // A link planted where the folder should be.
    QVERIFY(QDir().mkpath(m_sandbox->root() + QStringLiteral("/elsewhere")));
    // The target is a real folder of the same user, so a check that follows the link would find
    // nothing wrong. The link itself must be the reason to refuse.
    QVERIFY(QFile::link(m_sandbox->root() + QStringLiteral("/elsewhere"), folder));
    // Refusal is reported as an empty string, which callers have to tell apart from a path.
    QCOMPARE(Platform::runtimeFolder(), QString());
    // Removes the link and not its target, which frees the name for the real folder below.
    QVERIFY(QFile::remove(folder));

    // The skip comes after the link test, so that half also runs for ordinary users.
    if (::geteuid() != 0)
        QSKIP("only root can make a folder that belongs to someone else");
    QVERIFY(QDir().mkpath(folder));
    // The folder now belongs to an id other than the caller's 0. Root could still use it, so only
    // a comparison of owners can refuse it.
    QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    QCOMPARE(Platform::runtimeFolder(), QString());
}

// Creates a QCoreApplication without a display. The tests need that object, since they ask it for
// the executable's path.
QTEST_GUILESS_MAIN(TestLocations)
#include "tst_locations.moc"
