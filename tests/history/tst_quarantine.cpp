// The quarantine store: what it keeps comes back exactly (bytes, mode, times, the very path),
// never over a file or through a link, nothing it holds can be read as the file it was, a
// damaged item is passed over, the limits hold, and a removal killed at any moment or cut
// short by a full disk never loses the file.
#include "sandbox.h"
#include "testfiles.h"
#include "writefailure.h"

#include "history/quarantine.h"
#include "history/safedelete.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using TestFiles::antiMalwareTestFile;
using TestFiles::exists;
using TestFiles::readAll;
using TestFiles::writeNative;

namespace {

// Without arguments the limits are 256 MiB per file (256 << 20 = 268,435,456 bytes) and 2 GiB in
// total. The qint64 casts matter: 2 << 30 does not fit a 32-bit int. Tests of the limits pass
// small numbers instead.
Quarantine::Limits testLimits(qint64 fileLimit = qint64(256) << 20, qint64 total = qint64(2) << 30)
{
    Quarantine::Limits l;
    l.fileLimit = fileLimit;
    l.totalLimit = total;
    l.maxAgeDays = 90;
    return l;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Opens the path by its raw bytes, since a round trip through QString can change a name that is
// not UTF-8. A file that cannot be opened gives an empty array, which equals no 64-digit hash, so
// the comparison in the caller fails.
QByteArray sha256Native(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray all;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, int(got));
    ::close(fd);
    return sha256(all);
}

// Uses lstat, so a link at the path is described itself and not its target. The result of the call
// is not checked; the struct starts zeroed so that a failure does not hand back uninitialised
// fields.
struct stat statOf(const QByteArray &path)
{
    struct stat st
    {
    };
    ::lstat(path.constData(), &st);
    return st;
}

// bounded(256) yields 0 to 255, so zero bytes and line breaks turn up in the content too. Size 0
// gives an empty array. The content differs on each run, so a failure cannot be replayed from its
// bytes.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Every byte the store holds, its files one after the other.
QByteArray storeBytes(const QString &appDir)
{
    QByteArray all;
    // QDir::Hidden is needed to count dot files as well. The order of the files is not defined, so
    // callers may only ask whether the result is empty or contains something.
    QDirIterator it(Quarantine::Store::folderIn(appDir), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        all += readAll(it.next());
    return all;
}

} // namespace

// Each test works in a Sandbox of its own with a store under its appDir(), so no item passes from
// one test or data row to the next. Expected error texts are matched by fragment: rewording a
// message in the store can break rows here.
class TestQuarantine : public QObject
{
    Q_OBJECT

private slots:
    void keepAndRestore_data();
    void keepAndRestore();
    void restoreRefuses_data();
    void restoreRefuses();
    void restoreTo();
    void nothingReadableAtRest();
    void damagedItemsSkipped_data();
    void damagedItemsSkipped();
    void limits();
    void purge();
    void fullDiskLeavesFile();
    void killedAtAnyMoment_data();
    void killedAtAnyMoment();
};

void TestQuarantine::keepAndRestore_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("mode");

    QTest::newRow("empty file") << QByteArray("empty.exe") << 0 << 0644;
    QTest::newRow("small, executable") << QByteArray("tool.exe") << 68 << 0755;
    // 700 * 1024 + 3 = 716,803 is odd, so the content cannot divide evenly into pieces of any even
    // size and the last piece is a partial one.
    QTest::newRow("several pieces, private") << QByteArray("big.bin") << 700 * 1024 + 3 << 0600;
    // The byte e9 followed by a line break is not valid UTF-8. The name also holds a line break
    // and "$@", so a record that stored it as plain text would not give the same path back.
    QTest::newRow("name that is not UTF-8") << QByteArray("caf\xe9\n$@.lnk") << 4096 << 0640;
}

void TestQuarantine::keepAndRestore()
{
    QFETCH(QByteArray, name);
    QFETCH(int, size);
    QFETCH(int, mode);

    Sandbox sandbox;
    // The path is put together as bytes, because the name in one of the rows has no exact QString
    // form.
    const QByteArray folder = QFile::encodeName(sandbox.root()) + "/stick/sub";
    QVERIFY(QDir().mkpath(QFile::decodeName(folder)));
    const QByteArray path = folder + '/' + name;
    const QByteArray bytes = randomBytes(size);
    QVERIFY(writeNative(path, bytes));
    // An explicit chmod, since the mode given when a file is created is cut down by the umask.
    // Setting the times has to come after the write, which would itself reset the modification
    // time.
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    // The first entry is the access time, the second the modification time. The 123456789
    // nanoseconds show whether a restore keeps the part below a second.
    const struct timespec times[2] = {{1600000000, 0}, {1500000000, 123456789}};
    QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    // Taken after the times are set, and used below in place of the constants: a file system with
    // coarser time stamps rounds them, and the restored file can only match what was really
    // stored.
    const struct stat before = statOf(path);

    Quarantine::Store store(sandbox.appDir(), testLimits());
    const Quarantine::Kept kept = store.moveIn({path, QStringLiteral("Test.Threat")});
    QVERIFY2(kept.ok, qPrintable(kept.error));
    QVERIFY(!TestFiles::existsNative(path));

    const Quarantine::Listing listing = store.list();
    QVERIFY(listing.damaged.isEmpty());
    QCOMPARE(listing.items.size(), 1);
    const Quarantine::Item &item = listing.items.first();
    QCOMPARE(item.id, kept.id);
    QCOMPARE(item.path, path);
    QCOMPARE(item.size, qint64(size));
    // The item holds the permission bits alone. A raw st_mode would carry the file type too,
    // 0100644 instead of 0644, and fail here.
    QCOMPARE(int(item.mode), mode);
    QCOMPARE(item.md5, TestFiles::md5(bytes));
    QCOMPARE(item.threat, QStringLiteral("Test.Threat"));

    // The store and its key are the user's alone.
    QCOMPARE(int(statOf(QFile::encodeName(Quarantine::Store::folderIn(sandbox.appDir()))).st_mode & 0777), 0700);
    QCOMPARE(int(statOf(QFile::encodeName(Quarantine::Store::keyFileIn(sandbox.appDir()))).st_mode & 0777), 0600);

    QString error;
    QString to;
    // An empty folder argument asks for the recorded path. The item is a reference into the
    // listing taken earlier, which stays valid although the restore removes the item from the
    // store.
    QVERIFY2(store.restore(item.id, QString(), &to, &error), qPrintable(error));
    const struct stat after = statOf(path);
    QCOMPARE(sha256Native(path), sha256(bytes));
    // The mask 07777 covers set-user-ID, set-group-ID and sticky as well, so a restore that added
    // one of them would fail.
    QCOMPARE(int(after.st_mode & 07777), mode);
    QCOMPARE(qint64(after.st_mtim.tv_sec), qint64(before.st_mtim.tv_sec));
    QCOMPARE(qint64(after.st_mtim.tv_nsec), qint64(before.st_mtim.tv_nsec));
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(store.list().items.size(), 0);
    // A restore takes the item out completely: neither its record nor its content, nor any
    // temporary file with bytes in it, may be left in the store folder.
    QCOMPARE(storeBytes(sandbox.appDir()), QByteArray());
    ::unlink(path.constData()); // a name the sandbox's own clean-up cannot spell
}

void TestQuarantine::restoreRefuses_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a file is there now") << QStringLiteral("file") << QStringLiteral("already exists");
    QTest::newRow("a link at the name") << QStringLiteral("link at name") << QStringLiteral("already exists");
    QTest::newRow("folder swapped for a link") << QStringLiteral("link folder") << QStringLiteral("symbolic link");
    QTest::newRow("folder gone") << QStringLiteral("no folder") << QStringLiteral("choose another folder");
}

// The file is moved in first and the obstacle set up afterwards, since the name is only free once
// the original is gone. The restore must then fail with the expected reason and change nothing on
// disk.
void TestQuarantine::restoreRefuses()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, reason);

    Sandbox sandbox;
    const QString dl = sandbox.root() + QStringLiteral("/dl");
    const QString path = TestFiles::place(dl + QStringLiteral("/setup.exe"), antiMalwareTestFile());
    const QString elsewhere = sandbox.root() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    Quarantine::Store store(sandbox.appDir(), testLimits());
    const Quarantine::Kept kept = store.moveIn({QFile::encodeName(path), QString()});
    QVERIFY2(kept.ok, qPrintable(kept.error));

    if (obstacle == QLatin1String("file")) {
        TestFiles::writeAll(path, "the user's new file");
    } else if (obstacle == QLatin1String("link at name")) {
        // The target does not exist, so this link dangles. A check that follows links would take
        // the name for free, and writing through it would create elsewhere/target, which the
        // comparison of the trees would show.
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/target"), path));
    } else if (obstacle == QLatin1String("link folder")) {
        // The real folder has to go before a link can take its name. A restore that followed the
        // link would write elsewhere/setup.exe.
        QVERIFY(QDir(dl).removeRecursively());
        QVERIFY(QFile::link(elsewhere, dl));
    } else {
        QVERIFY(QDir(dl).removeRecursively());
    }
    // Both snapshots are taken after the obstacle is in place and before the restore, so any
    // difference later comes from the restore alone.
    const QStringList before = TestFiles::tree(sandbox.root() + QStringLiteral("/elsewhere"));
    const QByteArray there = TestFiles::contentOf(path);

    QString error;
    QVERIFY(!store.restore(kept.id, QString(), nullptr, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Nothing was written anywhere, and the item is still there to be restored elsewhere.
    QCOMPARE(TestFiles::tree(elsewhere), before);
    QCOMPARE(TestFiles::contentOf(path), there);
    // A refused restore must not use up the item, or the only copy would be lost.
    QCOMPARE(store.list().items.size(), 1);
}

// A restore into a chosen folder does not depend on the recorded path, which is occupied here.
// Unlike a link in the recorded path, a link the user picked is followed.
void TestQuarantine::restoreTo()
{
    Sandbox sandbox;
    const QString path = TestFiles::place(sandbox.root() + QStringLiteral("/dl/setup.exe"), "installer");
    Quarantine::Store store(sandbox.appDir(), testLimits());
    const Quarantine::Kept kept = store.moveIn({QFile::encodeName(path), QString()});
    QVERIFY2(kept.ok, qPrintable(kept.error));
    TestFiles::writeAll(path, "another file under the name");
    const QString other = sandbox.root() + QStringLiteral("/other");
    QVERIFY(QDir().mkpath(other));
    // Chosen through a link of the user's own (a Desktop that is a link, say).
    const QString chosen = sandbox.root() + QStringLiteral("/chosen");
    QVERIFY(QFile::link(other, chosen));
    QString to;
    QString error;
    QVERIFY2(store.restore(kept.id, chosen, &to, &error), qPrintable(error));
    // The item keeps its own file name, and the reported path is the resolved one:
    // other/setup.exe, not chosen/setup.exe.
    QCOMPARE(to, other + QStringLiteral("/setup.exe"));
    QCOMPARE(readAll(to), QByteArray("installer"));
    QCOMPARE(readAll(path), QByteArray("another file under the name"));
}

void TestQuarantine::nothingReadableAtRest()
{
    Sandbox sandbox;
    const QByteArray eicar = antiMalwareTestFile();
    // Guards the searches below: if the sample did not contain the word, its absence from the
    // store would prove nothing.
    QVERIFY(eicar.contains("EICAR"));
    Quarantine::Store store(sandbox.appDir(), testLimits());
    // The same content twice: its copies must not even look alike.
    for (const char *name : {"/a/eicar.com", "/b/eicar.com"}) {
        const QString path = TestFiles::place(sandbox.root() + QLatin1String(name), eicar);
        QVERIFY(store.moveIn({QFile::encodeName(path), QStringLiteral("Eicar-Test-Signature")}).ok);
    }
    const QByteArray all = storeBytes(sandbox.appDir());
    QVERIFY(!all.isEmpty());
    // The search is case-sensitive. The file name eicar.com and the threat name
    // Eicar-Test-Signature do not match it, so only the content itself could. Spelling either in
    // capitals above could make this fail for the wrong reason.
    QVERIFY(!all.contains("EICAR"));
    QVERIFY(!all.contains(eicar.mid(10, 16)));
    QProcess grep;
    // With -a grep searches binary files as text. It exits with 0 on a match, 1 on none and 2 on
    // an error, so the expected 1 also rules out a folder that could not be read.
    grep.start(QStringLiteral("grep"),
               {QStringLiteral("-r"), QStringLiteral("-a"), QStringLiteral("-l"), QStringLiteral("EICAR"),
                Quarantine::Store::folderIn(sandbox.appDir())});
    QVERIFY(grep.waitForFinished());
    QCOMPARE(grep.exitCode(), 1); // nothing found
    const QVector<Quarantine::Item> items = store.list().items;
    QCOMPARE(items.size(), 2);
    // The other half of the check: both items still decode to the exact sample, so the unreadable
    // bytes are not simply lost ones.
    for (const Quarantine::Item &item : items)
        QCOMPARE(store.content(item.id), eicar);
}

void TestQuarantine::damagedItemsSkipped_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");

    QTest::newRow("record cut short") << QStringLiteral("cut record") << QStringLiteral("record of");
    QTest::newRow("record of garbage") << QStringLiteral("garbage record") << QStringLiteral("record of");
    QTest::newRow("record lacks the MD5") << QStringLiteral("no md5") << QStringLiteral("lacks md5");
    QTest::newRow("content file gone") << QStringLiteral("no content") << QStringLiteral("content file");
    QTest::newRow("content file shortened") << QStringLiteral("short content") << QStringLiteral("content file");
}

// Two items are kept and only the first is damaged. The listing must succeed, return the second,
// and name the first among the damaged; restoring must then fail for the first and still work for
// the second.
void TestQuarantine::damagedItemsSkipped()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);

    Sandbox sandbox;
    Quarantine::Store store(sandbox.appDir(), testLimits());
    QStringList ids;
    for (const char *name : {"/one.exe", "/two.exe"}) {
        const QString path = TestFiles::place(sandbox.root() + QLatin1String(name), QByteArray(name) + " content");
        const Quarantine::Kept kept = store.moveIn({QFile::encodeName(path), QString()});
        QVERIFY(kept.ok);
        ids << kept.id;
    }
    // An item is a pair of files named after its id: the .rec file is the record, the .bin file
    // the content.
    const QString base = Quarantine::Store::folderIn(sandbox.appDir()) + QLatin1Char('/') + ids.first();
    const QString rec = base + QStringLiteral(".rec");
    const QString bin = base + QStringLiteral(".bin");
    // Each branch damages one file of the pair. Turning "\nmd5 " into "\nmd6 " keeps the length of
    // the record and changes only a field name; the leading line break ties the match to the start
    // of a line.
    if (damage == QLatin1String("cut record"))
        TestFiles::writeAll(rec, readAll(rec).left(40));
    else if (damage == QLatin1String("garbage record"))
        TestFiles::writeAll(rec, QByteArray(300, '\xff'));
    else if (damage == QLatin1String("no md5"))
        TestFiles::writeAll(rec, readAll(rec).replace("\nmd5 ", "\nmd6 "));
    else if (damage == QLatin1String("no content"))
        QVERIFY(QFile::remove(bin));
    else
        TestFiles::writeAll(bin, readAll(bin).left(20));

    const Quarantine::Listing listing = store.list();
    QVERIFY(listing.ok);
    QCOMPARE(listing.items.size(), 1);
    QCOMPARE(listing.items.first().id, ids.last());
    QCOMPARE(listing.damaged.size(), 1);
    QVERIFY2(listing.damaged.first().contains(message), qPrintable(listing.damaged.first()));
    QString error;
    QVERIFY(!store.restore(ids.first(), QString(), nullptr, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY2(store.restore(ids.last(), QString(), nullptr, &error), qPrintable(error));
}

void TestQuarantine::limits()
{
    Sandbox sandbox;
    // Room for two items of 1,000 bytes; a file over 1,500 is not kept at all.
    Quarantine::Store store(sandbox.appDir(), testLimits(1500, 2000));
    // One byte over the limit of 1,500. The refusal has to be flagged as tooLarge, not just as
    // failed, and the file must stay untouched.
    const QString large = TestFiles::place(sandbox.root() + QStringLiteral("/large.exe"), QByteArray(1501, 'x'));
    const Quarantine::Kept refused = store.moveIn({QFile::encodeName(large), QString()});
    QVERIFY(!refused.ok);
    QVERIFY(refused.tooLarge);
    QVERIFY2(refused.error.contains(QStringLiteral("per file")), qPrintable(refused.error));
    QCOMPARE(readAll(large), QByteArray(1501, 'x'));

    QStringList ids;
    // Two items make 2,000 bytes, exactly the total, and both fit. The third would make 3,000, so
    // the first is dropped and the ids at 1 and 2 remain.
    for (int i = 0; i < 3; ++i) {
        const QString path
            = TestFiles::place(sandbox.root() + QStringLiteral("/f%1.exe").arg(i), QByteArray(1000, char('a' + i)));
        const Quarantine::Kept kept = store.moveIn({QFile::encodeName(path), QString()});
        QVERIFY2(kept.ok, qPrintable(kept.error));
        ids << kept.id;
        QTest::qWait(5); // distinct dates
    }
    // Only the oldest went, to make room for the newest.
    QStringList left;
    for (const Quarantine::Item &item : store.list().items)
        left << item.id;
    // Compares the order as well: the listing has to return the older item first.
    QCOMPARE(left, ids.mid(1));

    // A batch whose files alone exceed the total: none of its items goes for good before its
    // files are unlinked, so every file is in place or kept, never in neither.
    QStringList paths;
    // Four files of 1,000 bytes against a total of 2,000, on top of the two items already kept.
    for (int i = 0; i < 4; ++i)
        paths << TestFiles::place(sandbox.root() + QStringLiteral("/b%1.exe").arg(i), QByteArray(1000, char('k' + i)));
    {
        // The block destroys the batch before the store is listed, so whatever it leaves to its
        // destructor is done by then.
        SafeDelete::Batch batch(store, [](const QString &) { return true; });
        for (const QString &path : qAsConst(paths))
            batch.add(QFile::encodeName(path), QStringLiteral("Threat"), SafeDelete::Batch::Done());
    }
    const Quarantine::Listing listing = store.list();
    // How many files end up kept is deliberately left open; being both in place and kept passes
    // too. Only a file found in neither fails.
    for (int i = 0; i < paths.size(); ++i) {
        bool kept = false;
        for (const Quarantine::Item &item : listing.items)
            kept = kept || item.path == QFile::encodeName(paths.at(i));
        QVERIFY2(kept || exists(paths.at(i)),
                 qPrintable(paths.at(i) + QStringLiteral(" is neither in place nor kept")));
    }
}

void TestQuarantine::purge()
{
    Sandbox sandbox;
    Quarantine::Store store(sandbox.appDir(), testLimits());
    const QString path = TestFiles::place(sandbox.root() + QStringLiteral("/old.exe"), "old");
    const Quarantine::Kept old = store.moveIn({QFile::encodeName(path), QString()});
    QVERIFY(old.ok);
    // Its record dated 91 days back, as if kept then.
    const QString rec
        = Quarantine::Store::folderIn(sandbox.appDir()) + QLatin1Char('/') + old.id + QStringLiteral(".rec");
    Quarantine::Item item;
    // The record goes through parseRecord and recordText, so the date is the only field that
    // changes.
    QVERIFY(Quarantine::parseRecord(readAll(rec), &item));
    item.quarantined = QDateTime::currentDateTimeUtc().addDays(-91);
    TestFiles::writeAll(rec, Quarantine::recordText(item));
    const QString fresh = TestFiles::place(sandbox.root() + QStringLiteral("/new.exe"), "new");
    QVERIFY(store.moveIn({QFile::encodeName(fresh), QString()}).ok);

    // The item dated 91 days back exceeds 90 and goes; the one kept a moment ago stays.
    QCOMPARE(store.purgeOlderThan(90), 1);
    QCOMPARE(store.list().items.size(), 1);
    QVERIFY(!exists(rec));
    // An age of 0 removes even an item kept just now. killedAtAnyMoment relies on this to empty
    // the store between its runs.
    QCOMPARE(store.purgeOlderThan(0), 1);
    QCOMPARE(store.list().items.size(), 0);
}

void TestQuarantine::fullDiskLeavesFile()
{
    Sandbox sandbox;
    const QByteArray content = randomBytes(64 * 1024);
    const QString path = TestFiles::place(sandbox.root() + QStringLiteral("/dl/found.exe"), content);
    Quarantine::Store store(sandbox.appDir(), testLimits());
    QVERIFY(store.prepare()); // the key exists; only the item's writes hit the full disk
    // Declared outside the block so that the result can be checked once the limit is lifted. The
    // content of 65,536 bytes cannot fit under the 4,096 allowed, so the write breaks off partway.
    Quarantine::Kept kept;
    {
        FileSizeLimit full(4096);
        QVERIFY(full.isActive());
        kept = store.moveIn({QFile::encodeName(path), QString()});
    }
    QVERIFY(!kept.ok);
    QVERIFY2(kept.error.contains(QStringLiteral("could not be kept")), qPrintable(kept.error));
    QCOMPARE(readAll(path), content);
    QCOMPARE(store.list().items.size(), 0);
    // Nothing half-written stays behind either.
    QCOMPARE(QDir(Quarantine::Store::folderIn(sandbox.appDir())).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestQuarantine::killedAtAnyMoment_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("runs");
    QTest::newRow("one file, kept and unlinked (a cleaning)") << 1 << 300;
    // A flush of the whole file system takes long on a busy disk: fewer runs.
    QTest::newRow("a batch of six, one flush (Delete All)") << 6 << 150;
}

// A child process removes the files and is killed after a random delay; the parent then opens the
// store afresh and checks that each file is whole in place, whole in the store, or both. One
// undisturbed removal is timed first to set the range of the delays.
void TestQuarantine::killedAtAnyMoment()
{
    QFETCH(int, files);
    QFETCH(int, runs);
    Sandbox sandbox;
    QVector<QByteArray> contents;
    QStringList paths;
    for (int i = 0; i < files; ++i) {
        contents << randomBytes(files == 1 ? 256 * 1024 : 64 * 1024);
        paths << sandbox.root() + QStringLiteral("/dl/found%1.exe").arg(i);
    }
    {
        Quarantine::Store warm(sandbox.appDir(), testLimits());
        QVERIFY(warm.prepare()); // the key is made once, outside the runs
    }
    // The parent writes the files before it forks, so a kill cannot catch a source file half
    // written.
    const auto startRemoval = [&] {
        for (int i = 0; i < files; ++i)
            TestFiles::writeAll(paths.at(i), contents.at(i));
        const pid_t child = ::fork();
        if (child == 0) {
            // The child makes its own Store after the fork and leaves through _exit, which keeps
            // it from running on into the rest of the test or flushing output buffers copied from
            // the parent.
            Quarantine::Store store(sandbox.appDir(), testLimits());
            if (files == 1) {
                store.moveIn({QFile::encodeName(paths.first()), QString()});
            } else {
                // _exit runs no destructors, so the batch must go out of scope before it is
                // reached. Moving the batch out of this block would skip the work its destructor
                // does.
                SafeDelete::Batch batch(store, [](const QString &) { return true; });
                for (const QString &path : qAsConst(paths))
                    batch.add(QFile::encodeName(path), QStringLiteral("Threat"), SafeDelete::Batch::Done());
            }
            ::_exit(0);
        }
        return child;
    };
    // The kills fall anywhere from the start to a little after the end of a whole removal.
    QElapsedTimer clock;
    clock.start();
    const pid_t whole = startRemoval();
    QVERIFY(whole > 0);
    QCOMPARE(::waitpid(whole, nullptr, 0), whole);
    // Nanoseconds become microseconds, at least 500, plus a quarter: 8,000,000 ns gives 8,000 and
    // a span of 10,000; the smallest span is 625. The measured time includes writing the files,
    // which the later delays do not, so it stretches the range a little further.
    const int span = int(qMax<qint64>(clock.nsecsElapsed() / 1000, 500) * 5 / 4);
    for (const QString &path : qAsConst(paths))
        QVERIFY(!exists(path));
    Quarantine::Store(sandbox.appDir(), testLimits()).purgeOlderThan(0);

    int inPlace = 0;
    int inStore = 0;
    for (int run = 0; run < runs; ++run) {
        const pid_t child = startRemoval();
        // Must stay ahead of the kill: after a failed fork child is -1, and kill(-1, SIGKILL)
        // signals every process the user may signal.
        QVERIFY(child > 0);
        ::usleep(useconds_t(QRandomGenerator::global()->bounded(span)));
        ::kill(child, SIGKILL);
        // The status is not examined, as the child may have finished before the signal came.
        // Waiting matters, though: the child must be gone before the store is read.
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);

        Quarantine::Store store(sandbox.appDir(), testLimits());
        const Quarantine::Listing listing = store.list();
        // An interrupted removal may leave an item absent or complete, but not one that the
        // listing reports as damaged.
        QVERIFY(listing.damaged.isEmpty());
        for (int i = 0; i < files; ++i) {
            const bool there = exists(paths.at(i));
            // A file still in place must be whole, not merely present.
            if (there)
                QCOMPARE(readAll(paths.at(i)), contents.at(i));
            bool kept = false;
            for (const Quarantine::Item &item : listing.items) {
                if (item.path != QFile::encodeName(paths.at(i)))
                    continue;
                QCOMPARE(store.content(item.id), contents.at(i));
                kept = true;
            }
            QVERIFY2(there || kept,
                     qPrintable(QStringLiteral("run %1: file %2 is neither in place nor kept").arg(run).arg(i)));
            inPlace += there;
            // Counts only files that had left their place. A kill between keeping and unlinking
            // leaves both copies, and such a file counts as in place.
            inStore += kept && !there;
            // Clears what the kill left behind, so that a file or item from this run cannot
            // satisfy the check in the next.
            QFile::remove(paths.at(i));
        }
        store.purgeOlderThan(0);
    }
    qInfo("killed removals within %d us: %d files were left in place, %d had moved into the store", span, inPlace,
          inStore);
    // If no kill came late enough for a file to leave its place, the runs would have shown nothing
    // about the store. The count of files left in place is only reported, since it depends on
    // timing.
    QVERIFY(inStore > 0);
}

QTEST_GUILESS_MAIN(TestQuarantine)
#include "tst_quarantine.moc"
