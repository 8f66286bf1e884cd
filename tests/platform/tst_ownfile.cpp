// Reading the program's own files: what is read, what is refused, and why.
#include "platform/ownfile.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Puts one object per data row at a fixed name in a fresh temporary folder, has
// Platform::readOwnFile read it, and compares the success flag, the content and the error text
// with the row. The "reason" column picks the branch: when it is empty the read must succeed,
// otherwise its text must turn up in the error. The read runs under
// TestFiles::returnsWithoutBlocking, so a read that hangs fails the check.
class TestOwnFile : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
};

void TestOwnFile::reads_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the name: "file", "link", "folder", "pipe"
    QTest::addColumn<int>("size"); // of the file (or of the file the link leads to)
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("reason"); // empty: read

    QTest::newRow("file, no bound") << "file" << 100000 << false << -1 << "";
    QTest::newRow("file at the bound") << "file" << 4096 << false << 4096 << "";
    QTest::newRow("file one byte above the bound") << "file" << 4097 << false << 4096 << "larger than 4096 bytes";
    // Zero is a real bound and only -1 means none: 0 bytes are not more than 0, so the read
    // succeeds with empty content.
    QTest::newRow("empty file") << "file" << 0 << false << 0 << "";
    QTest::newRow("link, followed") << "link" << 10 << true << -1 << "";
    QTest::newRow("link, refused") << "link" << 10 << false << -1 << "symbolic link";
    QTest::newRow("folder") << "folder" << 0 << true << -1 << "a folder, not a regular file";
    // A blocking open of a pipe for reading waits until some writer opens it, and here none ever
    // does.
    QTest::newRow("named pipe") << "pipe" << 0 << true << -1 << "a named pipe, not a regular file";
    // No branch in reads() matches this kind, so nothing is created at the name. ENOENT is a
    // marker that reads() swaps for the system's message.
    QTest::newRow("missing") << "missing" << 0 << true << -1 << "ENOENT";
}

void TestOwnFile::reads()
{
    QFETCH(QString, kind);
    QFETCH(int, size);
    QFETCH(bool, follow);
    QFETCH(int, maxBytes);
    QFETCH(QString, reason);
    if (reason == QLatin1String("ENOENT"))
        reason = QString::fromLocal8Bit(std::strerror(ENOENT)); // the system's words, in its language

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("own.txt"));
    const QByteArray bytes(size, 'x');
    if (kind == QLatin1String("file")) {
        TestFiles::writeAll(path, bytes);
    } else if (kind == QLatin1String("link")) {
        TestFiles::writeAll(dir.filePath(QStringLiteral("target")), bytes);
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("target")), path));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }

    // Starts filled so that the checks below prove it was replaced: with the file's bytes on
    // success, with nothing on failure. Starting empty, the "empty file" row could pass without
    // any read.
    QByteArray content("stale");
    QString error;
    bool ok = false;
    QVERIFY2(TestFiles::returnsWithoutBlocking(
                 [&] {
                     ok = Platform::readOwnFile(
                         path, &content, &error,
                         follow ? Platform::OwnFileLinks::Follow : Platform::OwnFileLinks::Refuse, maxBytes);
                 },
                 {path}),
             "the read blocked");
    QCOMPARE(ok, reason.isEmpty());
    if (ok) {
        QCOMPARE(content, bytes);
    } else {
        // Only a part of the message is compared, so the error may also say more, such as the
        // file's name.
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(content.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestOwnFile)
#include "tst_ownfile.moc"
