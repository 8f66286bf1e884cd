// Deleting the file of a threat row: only what still is that threat goes, whatever was put
// at its path since the scan, and whatever is swapped in while the file is being checked.
#include "sandbox.h"
#include "testfiles.h"

#include "history/quarantine.h"
#include "history/safedelete.h"
#include "platform/filestatus.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <numeric>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using SafeDelete::Outcome;

// QFETCH reads a column back through QVariant, so an enum used as a column type has to be
// registered as a metatype first.
Q_DECLARE_METATYPE(SafeDelete::Outcome)

namespace {

// Nothing in these bytes matters by itself: they count as a threat only because the predicates in
// the tests accept their md5.
const QByteArray kThreat = QByteArrayLiteral("threat content that only this test carries 7c1e");
const QByteArray kClean = QByteArrayLiteral("a clean document saved later under the same name");

using TestFiles::exists;
using TestFiles::md5;
using TestFiles::readAll;
using TestFiles::writeFile;

// What lies at the row's path when "Delete" is pressed.
enum class Setup {
    Threat,
    CleanFile,
    LinkToThreat,
    // Here the folder part of the row's path is the link, so the last component is still a regular
    // file with threat content. Looking only at the final name would miss it.
    FolderLinkToThreat,
    Folder,
    // Opening a FIFO for reading normally blocks until a writer appears, so code that opened it
    // like an ordinary file would hang rather than report an outcome.
    Pipe,
    Nothing,
    // A plain file sits where the path needs the folder dl, so the lookup fails with ENOTDIR
    // instead of ENOENT. The table expects Missing for both.
    FileAsFolder,
};

// What happens while the file is being judged.
enum class During {
    Nothing,
    CleanFileRenamedOver,
    ContentRewritten,
    FolderSwappedForLink,
};

} // namespace

// The macro specializes a Qt template and must stand at global scope, which is why it comes after
// the unnamed namespace that holds the enums.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(During)

class TestSafeDelete : public QObject
{
    Q_OBJECT

private slots:
    void deleteThreat_data();
    void deleteThreat();
    void relativePath();
    void batchOfMany();
    void contentTest_data();
    void contentTest();
};

// Each row pairs a starting state with an interference and lists what must survive and what must
// be gone. Rows with a non-regular file or a link expect an outcome reached without any digest
// being judged, which deleteThreat() checks through its judged list.
void TestSafeDelete::deleteThreat_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<During>("during");
    QTest::addColumn<Outcome>("expected");
    QTest::addColumn<QStringList>("kept"); // relative to the fixture folder, with their content
    // Also relative to the fixture folder. The row that swaps the folder names dl.old/row.exe
    // here, because the judged file has moved there by the time it is deleted.
    QTest::addColumn<QStringList>("gone");

    const QStringList none;
    QTest::newRow("threat") << Setup::Threat << During::Nothing << Outcome::Deleted << none
                            << QStringList {QStringLiteral("dl/row.exe")};
    QTest::newRow("clean file now") << Setup::CleanFile << During::Nothing << Outcome::NotAThreat
                                    << QStringList {QStringLiteral("dl/row.exe")} << none;
    QTest::newRow("link to a threat") << Setup::LinkToThreat << During::Nothing << Outcome::LinkInPath
                                      << QStringList {QStringLiteral("dl/row.exe"), QStringLiteral("elsewhere/row.exe")}
                                      << none;
    QTest::newRow("folder replaced by a link") << Setup::FolderLinkToThreat << During::Nothing << Outcome::LinkInPath
                                               << QStringList {QStringLiteral("elsewhere/row.exe")} << none;
    QTest::newRow("folder") << Setup::Folder << During::Nothing << Outcome::NotRegularFile
                            << QStringList {QStringLiteral("dl/row.exe")} << none;
    QTest::newRow("named pipe") << Setup::Pipe << During::Nothing << Outcome::NotRegularFile
                                << QStringList {QStringLiteral("dl/row.exe")} << none;
    QTest::newRow("gone") << Setup::Nothing << During::Nothing << Outcome::Missing << none << none;
    QTest::newRow("file where a folder was")
        << Setup::FileAsFolder << During::Nothing << Outcome::Missing << QStringList {QStringLiteral("dl")} << none;

    QTest::newRow("clean file renamed over it while checked")
        << Setup::Threat << During::CleanFileRenamedOver << Outcome::Replaced
        << QStringList {QStringLiteral("dl/row.exe")} << none;
    QTest::newRow("rewritten while checked") << Setup::Threat << During::ContentRewritten << Outcome::Replaced
                                             << QStringList {QStringLiteral("dl/row.exe")} << none;
    // The file that was judged goes, from the folder where it was judged; the link's target
    // is not touched.
    QTest::newRow("folder swapped for a link while checked")
        << Setup::Threat << During::FolderSwappedForLink << Outcome::Deleted
        << QStringList {QStringLiteral("elsewhere/row.exe")} << QStringList {QStringLiteral("dl.old/row.exe")};
}

// Builds the starting state, runs one deletion whose predicate also performs the interference,
// then compares the outcome, the store, the judged digests and the files left on disk.
void TestSafeDelete::deleteThreat()
{
    QFETCH(Setup, setup);
    QFETCH(During, during);
    QFETCH(Outcome, expected);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, gone);

    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    const QString base = sandbox.root() + QStringLiteral("/fixture/");
    const QString rowPath = base + QStringLiteral("dl/row.exe");
    // The elsewhere folder exists in every row, although only the link rows need it as a target.
    QVERIFY(QDir().mkpath(base + QStringLiteral("elsewhere")));
    QVERIFY(writeFile(base + QStringLiteral("elsewhere/row.exe"), kThreat));

    // Keys are relative paths as in the kept column. Links, folders and pipes under dl/row.exe get
    // no entry, so the final loop checks only that they exist and doesn't try to read them;
    // reading the pipe would block.
    QMap<QString, QByteArray> content; // what every kept file must still hold
    content[QStringLiteral("elsewhere/row.exe")] = kThreat;
    switch (setup) {
    case Setup::Threat:
        // No mkpath comes first, so this relies on writeFile creating dl. The link and pipe cases
        // have to create what they need themselves.
        QVERIFY(writeFile(rowPath, kThreat));
        content[QStringLiteral("dl/row.exe")] = kThreat;
        break;
    case Setup::CleanFile:
        QVERIFY(writeFile(rowPath, kClean));
        content[QStringLiteral("dl/row.exe")] = kClean;
        break;
    case Setup::LinkToThreat:
        QVERIFY(QDir().mkpath(base + QStringLiteral("dl")));
        QVERIFY(QFile::link(base + QStringLiteral("elsewhere/row.exe"), rowPath));
        break;
    case Setup::FolderLinkToThreat:
        // The link itself takes the name dl, so that folder must not have been created before this
        // point.
        QVERIFY(QFile::link(base + QStringLiteral("elsewhere"), base + QStringLiteral("dl")));
        break;
    case Setup::Folder:
        QVERIFY(QDir().mkpath(rowPath));
        break;
    case Setup::Pipe:
        QVERIFY(QDir().mkpath(base + QStringLiteral("dl")));
        QCOMPARE(::mkfifo(QFile::encodeName(rowPath).constData(), 0600), 0);
        break;
    case Setup::Nothing:
        break;
    case Setup::FileAsFolder:
        QVERIFY(writeFile(base + QStringLiteral("dl"), kClean));
        content[QStringLiteral("dl")] = kClean;
        break;
    }

    // A list rather than a flag, so the comparison further down also fails if the same file is
    // judged twice.
    QStringList judged;
    // Runs inside SafeDelete::deleteThreat, after the digest was computed and before the file is
    // removed. Whatever it changes on disk therefore falls exactly between check and deletion.
    const auto isThreat = [&](const QString &digest) {
        judged << digest;
        switch (during) {
        case During::Nothing:
            break;
        case During::CleanFileRenamedOver:
            writeFile(base + QStringLiteral("dl/incoming.tmp"), kClean);
            // rename(2) replaces the old name in one step, as a program saving a file does.
            ::rename(QFile::encodeName(base + QStringLiteral("dl/incoming.tmp")).constData(),
                     QFile::encodeName(rowPath).constData());
            // The expectation follows the swap: the kept check must now find the clean bytes at
            // the row's path, not the threat written at setup.
            content[QStringLiteral("dl/row.exe")] = kClean;
            break;
        case During::ContentRewritten: {
            // Truncating and writing in place keeps the same inode, unlike the rename above, so
            // comparing file identity alone would not reveal this change. The length goes from 47
            // to 48 bytes. The braces matter: the file is flushed and closed when it leaves this
            // scope, before the predicate answers.
            QFile file(rowPath);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(kClean);
            content[QStringLiteral("dl/row.exe")] = kClean;
            break;
        }
        case During::FolderSwappedForLink:
            // Afterwards the row's path resolves to elsewhere/row.exe, which holds the same threat
            // bytes. A deletion that looked the path up again would remove the wrong file, and
            // comparing content would not notice.
            QFile::rename(base + QStringLiteral("dl"), base + QStringLiteral("dl.old"));
            QFile::link(base + QStringLiteral("elsewhere"), base + QStringLiteral("dl"));
            break;
        }
        // The answer depends only on the digest handed in, so it is still true after a swap. The
        // Replaced outcome has to come from the deletion noticing the change itself.
        return digest == md5(kThreat);
    };

    // Taken before the call because the predicate may overwrite this entry, while the digest it
    // receives is that of the earlier content.
    const QByteArray before = content.value(QStringLiteral("dl/row.exe"));
    Quarantine::Store store(sandbox.appDir());
    QCOMPARE(int(SafeDelete::deleteThreat(rowPath, isThreat, store, QStringLiteral("Row.Threat"))), int(expected));

    // What went is kept, and only that: a file left in place leaves nothing in the store.
    const Quarantine::Listing listing = store.list();
    QVERIFY2(listing.ok, qPrintable(listing.error));
    if (expected == Outcome::Deleted) {
        QCOMPARE(listing.items.size(), 1);
        // The recorded path is the row's own, even in the folder swap, where the deleted file last
        // lay under dl.old.
        QCOMPARE(listing.items.first().path, QFile::encodeName(rowPath));
        QCOMPARE(listing.items.first().threat, QStringLiteral("Row.Threat"));
        QCOMPARE(store.content(listing.items.first().id), kThreat);
    } else {
        QCOMPARE(listing.items.size(), 0);
    }

    // Only regular files are read and judged, and the digest is that of their content.
    if (setup == Setup::Threat || setup == Setup::CleanFile)
        QCOMPARE(judged, QStringList {md5(before)});
    else
        QVERIFY2(judged.isEmpty(), qPrintable(judged.join(QLatin1Char(' '))));

    for (const QString &rel : qAsConst(kept)) {
        QVERIFY2(exists(base + rel), qPrintable(rel));
        if (content.contains(rel) && QFileInfo(base + rel).isFile())
            QCOMPARE(readAll(base + rel), content.value(rel));
    }
    for (const QString &rel : qAsConst(gone))
        QVERIFY2(!exists(base + rel), qPrintable(rel));
}

// A path relative to the current folder, with a redundant "." component, must still lead to the
// file and not be refused.
void TestSafeDelete::relativePath()
{
    Sandbox sandbox;
    const QString folder = sandbox.root() + QStringLiteral("/cwd");
    QVERIFY(writeFile(folder + QStringLiteral("/sub/t.bin"), kThreat));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder));
    Quarantine::Store store(sandbox.appDir());
    const Outcome outcome = SafeDelete::deleteThreat(
        QStringLiteral("sub/./t.bin"), [](const QString &digest) { return digest == md5(kThreat); }, store, QString());
    // Restored before the checks, since a failing QCOMPARE returns at once and would leave later
    // tests running in the sandbox folder.
    QDir::setCurrent(previous);
    QCOMPARE(outcome, Outcome::Deleted);
    QVERIFY(!exists(folder + QStringLiteral("/sub/t.bin")));
}

// More files than one flush takes and than there are workers, threats, clean files and gone
// ones mixed: each file's outcome reaches its own callback, on the caller's thread and in the
// order of adding, and exactly the threats went, each kept with its own content.
void TestSafeDelete::batchOfMany()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    const int count = SafeDelete::Batch::kFlushEvery + 2 * SafeDelete::Batch::kWorkers + 3;
    const auto kind = [](int i) {
        // For example, 0, 2 and 4 are threats, 1 and 7 are clean, and 3 and 8 are never written,
        // because the test for Missing comes before the one for odd numbers.
        return i % 5 == 3 ? Outcome::Missing : i % 2 ? Outcome::NotAThreat : Outcome::Deleted;
    };
    // The appended index gives every file its own digest, so the size of the threats set equals
    // the number of deletions expected, and mixed-up contents show.
    const auto contentOf = [](int i) -> QByteArray { return (i % 2 ? kClean : kThreat) + QByteArray::number(i); };
    QSet<QString> threats;
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths << sandbox.root() + QStringLiteral("/dl/f%1.exe").arg(i);
        if (kind(i) != Outcome::Missing)
            QVERIFY(writeFile(paths.last(), contentOf(i)));
        if (kind(i) == Outcome::Deleted)
            threats.insert(md5(contentOf(i)));
    }

    // Atomic because the predicate may run on several workers at once; the threats set is only
    // read while the batch exists.
    std::atomic<int> judged {0};
    const auto isThreat = [&threats, &judged](const QString &digest) {
        ++judged;
        return threats.contains(digest);
    };
    Quarantine::Store store(sandbox.appDir());
    QVector<int> order;
    {
        // The inner block ends the batch before anything is checked. No flush is called here, so
        // the destructor has to deliver the outcomes still pending.
        SafeDelete::Batch batch(store, isThreat);
        for (int i = 0; i < count; ++i) {
            batch.add(QFile::encodeName(paths.at(i)), QStringLiteral("T%1").arg(i),
                      [&order, i, &kind](Outcome outcome, const QString &) {
                          QCOMPARE(QThread::currentThread(), qApp->thread());
                          QCOMPARE(int(outcome), int(kind(i)));
                          order << i;
                      });
        }
    }
    QVector<int> expectedOrder(count);
    std::iota(expectedOrder.begin(), expectedOrder.end(), 0);
    QCOMPARE(order, expectedOrder);

    const Quarantine::Listing listing = store.list();
    QVERIFY2(listing.ok && listing.damaged.isEmpty(),
             qPrintable(listing.error + listing.damaged.join(QLatin1Char(' '))));
    QCOMPARE(listing.items.size(), threats.size());
    for (const Quarantine::Item &item : listing.items) {
        // The threat name carries the index, "T12" giving 12, so the check doesn't depend on the
        // order in which the store lists its items.
        const int i = item.threat.mid(1).toInt();
        QCOMPARE(item.path, QFile::encodeName(paths.at(i)));
        QCOMPARE(store.content(item.id), contentOf(i));
    }
    for (int i = 0; i < count; ++i) {
        // Both threats and missing files must be absent, the first because they were removed and
        // the second because they never existed.
        QCOMPARE(exists(paths.at(i)), kind(i) == Outcome::NotAThreat);
        if (kind(i) == Outcome::NotAThreat)
            QCOMPARE(readAll(paths.at(i)), contentOf(i));
    }
    // Every file that exists is judged exactly once. The subtraction counts the indexes with
    // remainder 3: with 14 files these are 3, 8 and 13, which is 14 / 5 = 2 plus 1 for the
    // remainder of 4, leaving 11.
    QCOMPARE(judged.load(), count - count / 5 - (count % 5 > 3 ? 1 : 0));
}

void TestSafeDelete::contentTest_data()
{
    QTest::addColumn<bool>("holds");
    QTest::addColumn<Outcome>("expected");
    QTest::newRow("a member is a threat") << true << Outcome::Deleted;
    QTest::newRow("no member is") << false << Outcome::NotAThreat;
}

// A file found through its members is no threat by its own digest: the content test decides,
// and it is handed the very file opened at the row's path, with that file's size.
void TestSafeDelete::contentTest()
{
    QFETCH(bool, holds);
    QFETCH(Outcome, expected);
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    const QString path = sandbox.root() + QStringLiteral("/dl/bundle.zip");
    QVERIFY(writeFile(path, kClean));
    // Recorded without following links before the batch starts, so its id is that of the entry at
    // the path itself and can be compared with the handle passed later.
    const Platform::FileStatus atPath = Platform::statusOf(path, Platform::Links::NoFollow);
    QVERIFY(atPath.isRegular());

    int asked = 0;
    bool sawTheFile = true;
    const auto holdsThreat = [&](Platform::FileHandle file, qint64 size) {
        ++asked;
        const Platform::FileStatus seen = Platform::statusOf(file);
        // Accumulates over all calls, so one wrong handle or size is enough to fail. The number of
        // calls is left open; the test only requires at least one.
        sawTheFile = sawTheFile && seen.isRegular() && seen.id == atPath.id && size == kClean.size();
        return holds;
    };
    Quarantine::Store store(sandbox.appDir());
    // Starts as a value neither row expects, so a callback that never runs fails the comparison.
    Outcome outcome = Outcome::Failed;
    {
        // The digest predicate rejects everything, which leaves the content test as the only
        // possible reason for a deletion.
        SafeDelete::Batch batch(
            store, [](const QString &) { return false; }, holdsThreat);
        batch.add(QFile::encodeName(path), QStringLiteral("Archive.Member"),
                  [&outcome](Outcome done, const QString &) { outcome = done; });
    }
    QVERIFY(asked > 0);
    QVERIFY(sawTheFile);
    QCOMPARE(int(outcome), int(expected));
    QCOMPARE(exists(path), !holds);
    const Quarantine::Listing listing = store.list();
    QCOMPARE(listing.items.size(), holds ? 1 : 0);
    if (holds)
        QCOMPARE(store.content(listing.items.first().id), kClean);
}

// Creates a QCoreApplication, which needs no display and provides the qApp whose thread
// batchOfMany() compares against.
QTEST_GUILESS_MAIN(TestSafeDelete)
#include "tst_safedelete.moc"
