// The watch of single files with real kernel notifications in a temporary folder: what is
// reported, and which names stay watched, after each kind of change.
#include "platform/filewatcher.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <unistd.h>

// Makes one kind of change to a watched file per table row, then compares the names FileWatcher
// reported and the names it still watches with the row. The enum picks the change:
// reportsAndKeeps() sets up the files and watches, performs the change in its switch, and then
// writes to a marker file that is watched as well. Once the marker's signal arrives, the reports
// for the change are taken as complete, so no row has to wait out a fixed time to show that
// nothing was reported.
enum Change {
    Written,
    StatusChanged,
    Removed,
    RenamedAway,
    OtherLinkWritten,
    OneLinkUnwatched,
    AddedTwiceRemovedOnce,
    UnwatchedWritten,
    WatchedAgainAfterItWent
};
Q_DECLARE_METATYPE(Change)

class FileWatcherTest : public QObject
{
    Q_OBJECT

private slots:
    void reportsAndKeeps_data();
    void reportsAndKeeps();
};

namespace {

using TestFiles::writeAll;

void append(const QString &path)
{
    // Opened for appending, so the old content is not truncated. The byte reaches the kernel at
    // the latest when the QFile closes on return.
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write("+"), qint64(1));
}

} // namespace

void FileWatcherTest::reportsAndKeeps_data()
{
    // What the watcher reported once the change had reached it, and which of "a", "link"
    // (a hard link of "a") and "c" it watches then.
    QTest::addColumn<Change>("change");
    // Both lists are in alphabetical order, because the test sorts the reported names and looks up
    // the watched ones in that order.
    QTest::addColumn<QStringList>("reported");
    QTest::addColumn<QStringList>("watched");
    const QStringList all {QStringLiteral("a"), QStringLiteral("c")};
    QTest::newRow("written to") << Written << QStringList {QStringLiteral("a")} << all;
    QTest::newRow("its status changed") << StatusChanged << QStringList {QStringLiteral("a")} << all;
    QTest::newRow("removed") << Removed << QStringList {QStringLiteral("a")} << QStringList {QStringLiteral("c")};
    QTest::newRow("renamed away") << RenamedAway << QStringList {QStringLiteral("a")}
                                  << QStringList {QStringLiteral("c")};
    // Both names lead to one inode, so a write through either must be reported for each watched
    // name.
    QTest::newRow("written through its other name")
        << OtherLinkWritten << QStringList {QStringLiteral("a"), QStringLiteral("link")}
        << QStringList {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("link")};
    QTest::newRow("one of two names no longer watched") << OneLinkUnwatched << QStringList {QStringLiteral("link")}
                                                        << QStringList {QStringLiteral("c"), QStringLiteral("link")};
    // Watches are not counted: the second add answers AlreadyWatched, and a single removal ends
    // the watch.
    QTest::newRow("added twice, removed once")
        << AddedTwiceRemovedOnce << QStringList {} << QStringList {QStringLiteral("c")};
    QTest::newRow("a file not watched") << UnwatchedWritten << QStringList {} << QStringList {QStringLiteral("a")};
    QTest::newRow("watched again after it went") << WatchedAgainAfterItWent << QStringList {QStringLiteral("a")} << all;
}

void FileWatcherTest::reportsAndKeeps()
{
    QFETCH(Change, change);
    QFETCH(QStringList, reported);
    QFETCH(QStringList, watched);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString a = dir.filePath(QStringLiteral("a"));
    const QString link = dir.filePath(QStringLiteral("link"));
    const QString c = dir.filePath(QStringLiteral("c"));
    const QString marker = dir.filePath(QStringLiteral("marker"));
    writeAll(a, "a");
    writeAll(c, "c");
    writeAll(marker, "m");

    FileWatcher watcher;
    QCOMPARE(watcher.addFile(a), FileWatcher::Result::Watched);
    QCOMPARE(watcher.addFile(marker), FileWatcher::Result::Watched);
    if (change != UnwatchedWritten)
        QCOMPARE(watcher.addFile(c), FileWatcher::Result::Watched);
    if (change == OtherLinkWritten || change == OneLinkUnwatched) {
        QCOMPARE(::link(QFile::encodeName(a).constData(), QFile::encodeName(link).constData()), 0);
        QCOMPARE(watcher.addFile(link), FileWatcher::Result::Watched);
    }
    // A missing file must not leave an entry either; the count at the end would be one too high.
    QCOMPARE(watcher.addFile(QStringLiteral("%1/nothing").arg(dir.path())), FileWatcher::Result::Missing);
    // The spy starts after the setup, so it records nothing that was signalled before this point.
    QSignalSpy spy(&watcher, &FileWatcher::fileChanged);

    switch (change) {
    case Written:
        append(a);
        break;
    case StatusChanged:
        QVERIFY(QFile::setPermissions(a, QFileDevice::ReadOwner));
        break;
    case Removed:
        QVERIFY(QFile::remove(a));
        break;
    case RenamedAway:
        QVERIFY(QFile::rename(a, dir.filePath(QStringLiteral("moved"))));
        break;
    case OtherLinkWritten:
        append(link);
        break;
    case OneLinkUnwatched:
        // Dropping one name must not end the watch of the inode, which "link" still needs.
        watcher.removeFile(a);
        append(link);
        break;
    case AddedTwiceRemovedOnce:
        QCOMPARE(watcher.addFile(a), FileWatcher::Result::AlreadyWatched);
        watcher.removeFile(a);
        append(a);
        break;
    case UnwatchedWritten:
        append(c);
        break;
    case WatchedAgainAfterItWent:
        QVERIFY(QFile::remove(a));
        // The watcher learns of the removal through the event loop. Adding the file again before
        // that could find the old entry still there.
        QTRY_VERIFY(!watcher.isWatched(a));
        // Forgets the report of the removal, so that the "a" expected by this row has to come from
        // the new file.
        spy.clear();
        writeAll(a, "again");
        QCOMPARE(watcher.addFile(a), FileWatcher::Result::Watched);
        append(a);
        break;
    }

    // The kernel reports in order: once the marker's change is in, so is everything before.
    append(marker);
    QStringList names;
    // QTRY_VERIFY evaluates this repeatedly while events are processed. Each pass moves the new
    // signals into names, which lives outside the lambda and so keeps what earlier passes found;
    // clearing the spy stops a signal from being taken twice.
    QTRY_VERIFY([&] {
        for (const QList<QVariant> &signal : qAsConst(spy))
            names << QFileInfo(signal.at(0).toString()).fileName();
        spy.clear();
        return names.contains(QStringLiteral("marker"));
    }());
    names.removeAll(QStringLiteral("marker"));
    // One change may be signalled more than once; only which names were reported matters.
    names.removeDuplicates();
    names.sort();
    QCOMPARE(names, reported);

    QStringList nowWatched;
    for (const QString &path : {a, c, link})
        if (watcher.isWatched(path))
            nowWatched << QFileInfo(path).fileName();
    QCOMPARE(nowWatched, watched);
    // With "a" and "c" watched, for example, the count is 2 + 1 = 3.
    QCOMPARE(watcher.count(), watched.size() + 1); // and the marker
}

QTEST_GUILESS_MAIN(FileWatcherTest)
#include "tst_filewatcher.moc"
