// The folder walk against the directory iterator it stands in for, and the folders it must
// never enter.
#include "testfiles.h"

#include "scan/folderwalk.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using TestFiles::place;

// The entry a listing of the folder gives first: the one a walk enters before the others.
QString firstListed(const QString &folder)
{
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return QString();
    QString first;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] != '.') {
            first = QFile::decodeName(e->d_name);
            break;
        }
    }
    ::closedir(dir);
    return first;
}

// Folders n00..n09 in a folder, each holding file (none when empty).
void tenFolders(const QString &folder, QChar n, const QString &file)
{
    for (int i = 0; i < 10; ++i) {
        const QString sub = folder + QLatin1Char('/') + n + QString::number(i).rightJustified(2, QLatin1Char('0'));
        QDir().mkpath(sub);
        if (!file.isEmpty())
            place(sub + QLatin1Char('/') + file, "x");
    }
}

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

    // Deeper than the folders it keeps open, the walk closes those high up and opens them
    // again on its way back; one replaced meanwhile was never listed, so nothing of it (nor
    // below it) is returned, while the rest of the tree still is.
    void walkLeavesAFolderReplacedWhileClosed_data()
    {
        QTest::addColumn<bool>("root");
        QTest::newRow("the root") << true;
        QTest::newRow("a folder below it") << false;
    }
    void walkLeavesAFolderReplacedWhileClosed()
    {
        QFETCH(bool, root);
        QTemporaryDir dir;
        const QString top = dir.path() + QStringLiteral("/tree");
        // top/sNN/tNN/c/c/.../deep.exe, entered first at each level (the listing's first
        // entry), with keep.exe in every other sNN and tNN, still to come when it is reached.
        tenFolders(top, QLatin1Char('s'), QString());
        const QString head = top + QLatin1Char('/') + firstListed(top);
        tenFolders(head, QLatin1Char('t'), QString());
        const QString inner = head + QLatin1Char('/') + firstListed(head);
        for (int i = 0; i < 10; ++i) {
            const QString s = top + QStringLiteral("/s") + QString::number(i).rightJustified(2, QLatin1Char('0'));
            const QString t = head + QStringLiteral("/t") + QString::number(i).rightJustified(2, QLatin1Char('0'));
            if (s != head)
                place(s + QStringLiteral("/keep.exe"), "x");
            if (t != inner)
                place(t + QStringLiteral("/keep.exe"), "x");
        }
        QString chain = inner;
        for (int level = 0; level < FolderWalk::kMaxOpenFolders + 8; ++level)
            chain += QStringLiteral("/c");
        const QString deep = place(chain + QStringLiteral("/deep.exe"), "x");

        QStringList expected;
        if (!root) {
            for (int i = 0; i < 10; ++i) {
                const QString s = top + QStringLiteral("/s") + QString::number(i).rightJustified(2, QLatin1Char('0'));
                if (s != head)
                    expected << s + QStringLiteral("/keep.exe");
            }
        }
        FolderWalk walk(top);
        QStringList seen;
        while (seen.isEmpty() && walk.hasNext()) {
            if (walk.next().path == deep)
                seen << deep;
        }
        QCOMPARE(seen, QStringList {deep});
        // What takes the place of the one replaced holds the same names, each with a file
        // the walk must never return.
        const QString replaced = root ? top : head;
        QVERIFY(QDir().rename(replaced, replaced + QStringLiteral(".old")));
        tenFolders(replaced, root ? QLatin1Char('s') : QLatin1Char('t'), QStringLiteral("planted.exe"));
        if (root)
            tenFolders(head, QLatin1Char('t'), QStringLiteral("planted.exe"));
        seen.clear();
        while (walk.hasNext())
            seen << walk.next().path;
        seen.sort();
        expected.sort();
        QCOMPARE(seen, expected);
        QVERIFY(walk.failures().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFolderWalk)
#include "tst_folderwalk.moc"
