// The folder walk against the directory iterator it stands in for, and the folders it must
// never enter.
#include "testfiles.h"

#include "scan/folderwalk.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using TestFiles::place;

} // namespace

class TestFolderWalk : public QObject
{
    Q_OBJECT

private slots:
    // The walk must return exactly what the recursive directory iterator with the twelve
    // name filters and the default entry filter returns, in the same order.
    void walkMatchesDirectoryIterator()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QStringList files = {QStringLiteral("a.exe"),
                                   QStringLiteral("Report.DOCX"),
                                   QStringLiteral("setup.exe.txt"),
                                   QStringLiteral("x.Js"),
                                   QStringLiteral("noext"),
                                   QStringLiteral(".hidden.exe"),
                                   QStringLiteral("b.tmp"),
                                   QStringLiteral("sub/c.dll"),
                                   QStringLiteral("sub/deeper/d.bin"),
                                   QStringLiteral("sub/deeper/e.XLS"),
                                   QStringLiteral("sub/deeper/f.xlsx.bak"),
                                   QStringLiteral(".hiddendir/g.exe"),
                                   QStringLiteral("tools.exe/h.vbs"),
                                   QStringLiteral("tools.exe/inner.bat"),
                                   QStringLiteral("weird name \u00e9.JAR"),
                                   QStringLiteral("sub/.x/y.doc"),
                                   QStringLiteral("exe"),
                                   QStringLiteral("z.docx")};
        for (const QString &file : files)
            place(root + QLatin1Char('/') + file, "x");
        QDir().mkpath(root + QStringLiteral("/empty.bin"));
        QVERIFY(QFile::link(root + QStringLiteral("/a.exe"), root + QStringLiteral("/link-to-file.exe")));
        QVERIFY(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/link-to-dir.dll")));
        QVERIFY(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/link-to-dir")));
        QVERIFY(QFile::link(root + QStringLiteral("/gone"), root + QStringLiteral("/dangling.exe")));
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe.exe")).constData(), 0600), 0);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(root + QStringLiteral("/s.bin"));
        if (socketPath.size() < int(sizeof address.sun_path)) {
            std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
            QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        }

        QStringList expected;
        QDirIterator it(root, FolderWalk::nameFilters(), QDir::NoFilter, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            expected << it.fileInfo().absoluteFilePath()
                    + (it.fileInfo().isDir() ? QStringLiteral(" [dir]") : QString()) + QStringLiteral(" in ")
                    + it.fileInfo().absolutePath();
        }
        QStringList seen;
        FolderWalk walk(root);
        while (walk.hasNext()) {
            QVERIFY(walk.hasNext()); // asking again does not skip an entry
            const FolderWalk::Entry entry = walk.next();
            seen << entry.path + (entry.isDir ? QStringLiteral(" [dir]") : QString()) + QStringLiteral(" in ")
                    + entry.folder;
            QCOMPARE(QFile::encodeName(entry.path), entry.nativePath);
            QCOMPARE(entry.name, QFileInfo(entry.path).fileName());
        }
        ::close(sock);
        QCOMPARE(seen, expected);
        QVERIFY(seen.contains(root + QStringLiteral("/tools.exe [dir] in ") + root));
        QVERIFY(!seen.join(QLatin1Char('\n')).contains(QLatin1String("pipe.exe")));
    }

    void walkNeverEntersPrunedFolders()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        place(root + QStringLiteral("/keep/a.exe"), "x");
        place(root + QStringLiteral("/virtual/b.exe"), "x");
        place(root + QStringLiteral("/virtual/deep/c.exe"), "x");
        QStringList seen;
        FolderWalk walk(root, {root + QStringLiteral("/virtual")});
        while (walk.hasNext())
            seen << walk.next().path;
        QCOMPARE(seen, QStringList {root + QStringLiteral("/keep/a.exe")});

        // Below a pruned folder only what lies further down is pruned.
        FolderWalk inside(root + QStringLiteral("/virtual/deep"), {root + QStringLiteral("/virtual")});
        QVERIFY(inside.hasNext());
        QCOMPARE(inside.next().path, root + QStringLiteral("/virtual/deep/c.exe"));
        FolderWalk refused(root + QStringLiteral("/keep"), {}, false);
        QVERIFY(!refused.hasNext());
        FolderWalk missing(root + QStringLiteral("/nothing-here"));
        QVERIFY(!missing.hasNext());
    }
};

QTEST_GUILESS_MAIN(TestFolderWalk)
#include "tst_folderwalk.moc"
