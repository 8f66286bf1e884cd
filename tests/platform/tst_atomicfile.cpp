// Replacing one of the program's files: a link planted in its place redirects nothing, the
// content is on disk before it takes the old one's place, and a crashed writer's temporary
// file does not stay for ever.
#include "writefailure.h"
#include "sandbox.h"
#include "testfiles.h"

#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

using TestFiles::readAll;
using TestFiles::writeAll;

namespace {

// A process id that no running process has: that of a child that has ended.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

QStringList hiddenEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class TestAtomicFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void plantedLinkIsReplacedNotFollowed();
    void staleTemporariesRemoved();
    void failedWriteLeavesNoTemporary();
    void contentAndFolderFlushedAroundTheRename_data();
    void contentAndFolderFlushedAroundTheRename();

private:
    std::unique_ptr<Sandbox> m_sandbox;
    QString m_folder;
    QString m_file;
};

void TestAtomicFile::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_folder = m_sandbox->root() + QStringLiteral("/config");
    QVERIFY(QDir().mkpath(m_folder));
    m_file = m_folder + QStringLiteral("/data.txt");
}

void TestAtomicFile::plantedLinkIsReplacedNotFollowed()
{
    const QString precious = m_sandbox->root() + QStringLiteral("/outside/precious.txt");
    writeAll(precious, "the user's own file\n");
    QVERIFY(QFile::link(precious, m_file));

    QString message;
    QVERIFY2(Platform::writeFileAtomically(m_file, "rows\n", &message), qPrintable(message));

    QCOMPARE(readAll(precious), QByteArray("the user's own file\n"));
    QVERIFY(!QFileInfo(m_file).isSymLink());
    QCOMPARE(readAll(m_file), QByteArray("rows\n"));
}

void TestAtomicFile::staleTemporariesRemoved()
{
    const QByteArray ended = QByteArray::number(endedProcess());
    const QByteArray running = QByteArray::number(::getppid());
    const QString stale = QStringLiteral(".data.txt.tmp-%1-abc").arg(QString::fromLatin1(ended));
    const QString busy = QStringLiteral(".data.txt.tmp-%1-abc").arg(QString::fromLatin1(running));
    const QString otherFile = QStringLiteral(".other.txt.tmp-%1-abc").arg(QString::fromLatin1(ended));
    for (const QString &name : {stale, busy, otherFile})
        writeAll(m_folder + QLatin1Char('/') + name, "half a file");

    QVERIFY(Platform::writeFileAtomically(m_file, "rows\n"));

    // Only the leftover of a writer that no longer runs goes, and only for this file.
    QCOMPARE(hiddenEntries(m_folder), (QStringList {busy, otherFile, QStringLiteral("data.txt")}));
}

void TestAtomicFile::failedWriteLeavesNoTemporary()
{
    writeAll(m_file, "old\n");
    {
        FileSizeLimit limit(4096);
        QVERIFY(limit.isActive());
        QString message;
        QVERIFY(!Platform::writeFileAtomically(m_file, QByteArray(64 * 1024, 'x'), &message));
        QVERIFY(!message.isEmpty());
    }
    QCOMPARE(readAll(m_file), QByteArray("old\n"));
    QCOMPARE(hiddenEntries(m_folder), QStringList {QStringLiteral("data.txt")});
}

void TestAtomicFile::contentAndFolderFlushedAroundTheRename_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("content written here") << QStringLiteral("--write") << QByteArray(".data.txt.tmp-");
    QTest::newRow("file written beside it") << QStringLiteral("--move") << QByteArray("data.txt.partial");
}

void TestAtomicFile::contentAndFolderFlushedAroundTheRename()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, written);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    const QString log = m_sandbox->root() + QStringLiteral("/trace.log");
    QProcess writer;
    // LeakSanitizer cannot run under ptrace, and this child has nothing to leak-check.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) + QStringLiteral("detect_leaks=0"));
    writer.setProcessEnvironment(environment);
    writer.start(strace,
                 {QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-e"),
                  QStringLiteral("trace=openat,fsync,fdatasync,rename,renameat,renameat2"), QStringLiteral("-o"), log,
                  QCoreApplication::applicationFilePath(), how, m_file});
    QVERIFY(writer.waitForFinished(30000));
    if (writer.exitCode() != 0 && readAll(log).isEmpty())
        QSKIP("strace cannot trace here");
    QCOMPARE(writer.exitCode(), 0);
    QCOMPARE(readAll(m_file), QByteArray("written under trace\n"));

    // The rename of the new file over data.txt, an fsync of that new file before it and one
    // of the folder's after it.
    const QList<QByteArray> calls = readAll(log).split('\n');
    int rename = -1;
    for (int i = 0; i < calls.size() && rename < 0; ++i) {
        if (calls.at(i).contains("rename") && calls.at(i).contains("data.txt\""))
            rename = i;
    }
    QVERIFY2(rename >= 0, readAll(log).constData());
    // strace -y names each descriptor's file: "fsync(3</folder/data.txt.partial>)".
    const QByteArray folder = QFile::encodeName(QFileInfo(m_folder).canonicalFilePath());
    bool contentFlushed = false;
    for (int i = 0; i < rename; ++i)
        contentFlushed = contentFlushed || (calls.at(i).contains("sync(") && calls.at(i).contains(written));
    bool folderFlushed = false;
    for (int i = rename + 1; i < calls.size(); ++i)
        folderFlushed = folderFlushed || (calls.at(i).contains("fsync(") && calls.at(i).contains("<" + folder + ">)"));
    QVERIFY2(contentFlushed, readAll(log).constData());
    QVERIFY2(folderFlushed, readAll(log).constData());
}

// Started as "--write FILE" by the test above: one write, for strace to watch.
int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--write") == 0)
        return Platform::writeFileAtomically(QString::fromLocal8Bit(argv[2]), "written under trace\n") ? 0 : 1;
    if (argc == 3 && qstrcmp(argv[1], "--move") == 0) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        const QString written = path + QStringLiteral(".partial");
        TestFiles::writeAll(written, "written under trace\n");
        return Platform::moveIntoPlace(written, path) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestAtomicFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_atomicfile.moc"
