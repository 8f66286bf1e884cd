// The one reading of a file's identity and times: what a name leads to, with and without
// following links, and what an open file holds once its name has moved on.
#include "platform/filestatus.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Compares what Platform::statusOf() and statusOfNative() report with files whose state is known,
// with the kernel's own stat() and with an open descriptor. Each test starts from the same small
// folder that init() builds: a ten-byte file, a hard link and a symbolic link to it, a dangling
// link and a subfolder. The table-driven test checks names and errors; the others change the file
// and check which fields, ids or stamps move. Cleanup drops the whole sandbox, so a change made by
// one test is not seen by the next.
class TestFileStatus : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void names_data();
    void names();
    void agreesWithTheKernel();
    void openFileKeepsItsFile();
    void stampSeesARewrite();
    void rawByteName();

private:
    QString path(const char *name) const { return m_dir + QLatin1Char('/') + QLatin1String(name); }

    Sandbox *m_sandbox = nullptr;
    QString m_dir;
};

void TestFileStatus::init()
{
    // Qt Test calls init() before each test function and each data row, so every row gets a fresh
    // sandbox.
    m_sandbox = new Sandbox;
    QVERIFY(m_sandbox->isValid());
    m_dir = m_sandbox->root() + QStringLiteral("/files");
    QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/folder")));
    QFile file(path("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("0123456789"), qint64(10));
    file.close();
    QVERIFY(QFile::link(path("file"), path("link")));
    // The target "gone" is never created, which is what makes this link dangle.
    QVERIFY(QFile::link(path("gone"), path("dangling")));
    // QFile::link() makes symbolic links on Unix, so the hard link needs the system call.
    QCOMPARE(::link(QFile::encodeName(path("file")).constData(), QFile::encodeName(path("hard")).constData()), 0);
}

void TestFileStatus::cleanup()
{
    delete m_sandbox;
    m_sandbox = nullptr;
}

void TestFileStatus::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("errorCode"); // 0: ok
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("isTheFile"); // the id and size of "file"

    const int regular = int(Platform::FileType::Regular);
    const int link = int(Platform::FileType::Link);
    QTest::newRow("file") << QStringLiteral("file") << true << 0 << regular << true;
    QTest::newRow("hard link is the same file") << QStringLiteral("hard") << false << 0 << regular << true;
    QTest::newRow("link followed") << QStringLiteral("link") << true << 0 << regular << true;
    QTest::newRow("link itself") << QStringLiteral("link") << false << 0 << link << false;
    QTest::newRow("folder") << QStringLiteral("folder") << true << 0 << int(Platform::FileType::Folder) << false;
    QTest::newRow("dangling link itself") << QStringLiteral("dangling") << false << 0 << link << false;
    // The type given in rows with an error is a filler: names() returns before it compares types.
    QTest::newRow("dangling link followed") << QStringLiteral("dangling") << true << ENOENT << 0 << false;
    QTest::newRow("missing") << QStringLiteral("missing") << false << ENOENT << 0 << false;
    // "file" is a regular file used as a folder in the path, so the kernel answers ENOTDIR rather
    // than ENOENT.
    QTest::newRow("below a file") << QStringLiteral("file/below") << true << ENOTDIR << 0 << false;
}

void TestFileStatus::names()
{
    QFETCH(QString, name);
    QFETCH(bool, follow);
    QFETCH(int, errorCode);
    QFETCH(int, type);
    QFETCH(bool, isTheFile);

    const Platform::FileStatus file = Platform::statusOf(path("file"));
    QVERIFY(file.isRegular());
    const Platform::FileStatus status = Platform::statusOf(
        m_dir + QLatin1Char('/') + name, follow ? Platform::Links::Follow : Platform::Links::NoFollow);
    QCOMPARE(status.ok, errorCode == 0);
    QCOMPARE(status.errorCode, errorCode);
    QCOMPARE(status.error.isEmpty(), errorCode == 0);
    if (!status.ok)
        return;
    QCOMPARE(int(status.type), type);
    // A symbolic link has an inode of its own, so its id must differ from the file's when it is
    // not followed, while a hard link shares the id.
    QCOMPARE(status.id == file.id, isTheFile);
    if (isTheFile)
        QCOMPARE(status.size, qint64(10));
}

// The numbers are the kernel's own, so an id read here matches one read by any other part.
void TestFileStatus::agreesWithTheKernel()
{
    // Owner read and write give 0600 and group read adds 0040, hence the 0640 expected below,
    // without file type bits. This comes before stat() because changing permissions moves the
    // change time.
    QVERIFY(
        QFile(path("file")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path("file")).constData(), &st), 0);
    const Platform::FileStatus status = Platform::statusOf(path("file"));
    QCOMPARE(status.id.device, quint64(st.st_dev));
    QCOMPARE(status.id.inode, quint64(st.st_ino));
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005.
    QCOMPARE(status.modifiedNs, qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    QCOMPARE(status.changedNs, qint64(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec);
    QCOMPARE(status.mode, quint32(0640));
    QCOMPARE(status.owner, quint32(::getuid()));
    QCOMPARE(status.group, quint32(st.st_gid));
    QCOMPARE(status.modifiedNs / 1000000, QFileInfo(path("file")).lastModified().toMSecsSinceEpoch());
}

// A file replaced under its name: the open file still describes what it reads.
void TestFileStatus::openFileKeepsItsFile()
{
    QFile closed(path("file"));
    // The name exists, but the QFile was not opened: this overload must fail rather than fall back
    // to the name.
    QVERIFY(!Platform::statusOf(closed).ok);

    QFile opened(path("file"));
    QVERIFY(opened.open(QIODevice::ReadOnly));
    const Platform::FileStatus before = Platform::statusOf(opened);
    QVERIFY(before.isRegular());
    QCOMPARE(before.id, Platform::statusOf(path("file")).id);

    // Removing the name leaves the inode alive while "opened" holds it. Its number therefore
    // cannot be reused for the replacement, and the ids compared at the end are sure to differ.
    QVERIFY(QFile::remove(path("file")));
    QFile replacement(path("file"));
    QVERIFY(replacement.open(QIODevice::WriteOnly));
    QCOMPARE(replacement.write("abc"), qint64(3));
    replacement.close();

    const Platform::FileStatus held = Platform::statusOf(opened);
    QVERIFY(held.isRegular());
    QCOMPARE(held.id, before.id);
    // Ten bytes is the old file's size; the replacement under the same name has three.
    QCOMPARE(held.size, qint64(10));
    QVERIFY(Platform::statusOf(path("file")).id != before.id);
}

// The deletion and the verdict memory trust a stamp only while nothing wrote the file: a
// write of the same size whose content time is set back still moves the change time.
void TestFileStatus::stampSeesARewrite()
{
    const Platform::FileStatus before = Platform::statusOf(path("file"));
    QVERIFY(Platform::sameStamp(before, Platform::statusOf(path("hard"))));
    // A default-constructed status must not match that of a real file.
    QVERIFY(!Platform::sameStamp(before, Platform::FileStatus()));

    // File times advance in coarse kernel ticks. Without a pause the rewrite could get the same
    // change time as the creation, and the last check would fail.
    QTest::qWait(20);
    QFile file(path("file"));
    // ReadWrite does not truncate, so the ten bytes are overwritten in place and inode and size
    // stay the same.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write("9876543210"), qint64(10));
    // Flushed before the time is set: bytes still in the buffer would be written at close and move
    // the content time again.
    QVERIFY(file.flush());
    // The access time is left as it is. The content time is split back into its parts, so
    // 2000000005 becomes 2 s and 5 ns.
    const struct timespec times[2]
        = {{0, UTIME_OMIT}, {time_t(before.modifiedNs / 1000000000), long(before.modifiedNs % 1000000000)}};
    QCOMPARE(::futimens(file.handle(), times), 0);
    file.close();

    const Platform::FileStatus after = Platform::statusOf(path("file"));
    QCOMPARE(after.size, before.size);
    QCOMPARE(after.modifiedNs, before.modifiedNs);
    // Size and content time are equal by now, so only the change time can tell the two apart;
    // futimens() cannot set it and moves it itself.
    QVERIFY(!Platform::sameStamp(before, after));
}

void TestFileStatus::rawByteName()
{
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so this name is passed as raw bytes and
    // not through a QString.
    const QByteArray name = QFile::encodeName(m_dir) + "/raw\xff\xfe";
    {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "xy", 2), ssize_t(2));
        ::close(fd);
    }
    const Platform::FileStatus status = Platform::statusOfNative(name);
    // The sandbox's removal goes by QString names and would miss this one.
    QCOMPARE(::unlink(name.constData()), 0);
    // Checked only after the unlink, because a failing QVERIFY returns at once and would leave the
    // file behind.
    QVERIFY(status.isRegular());
    QCOMPARE(status.size, qint64(2));
}

QTEST_GUILESS_MAIN(TestFileStatus)
#include "tst_filestatus.moc"
