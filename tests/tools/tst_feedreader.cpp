// The feed reader: which form a file is taken for, what it takes from it and what it skips.
#include "tools/feeds/feedreader.h"

#include "feedfixture.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QtTest>

#include <memory>

// Writes small feeds into a fresh sandbox and checks what Feeds::detect and Feeds::Reader make of
// them. A text row gives a file's name and bytes with the form, entries and counters expected; the
// file is detected first and, unless it is the tools' own list, read through readWith(), which
// turns callback and summary into strings to compare. The container rows start from a file built
// by sigtool and damage it in one way each. The metatype lets Feeds::Format travel through Qt
// Test's data tables.
Q_DECLARE_METATYPE(Feeds::Format)

namespace {

// Holds letters among its 32 hex digits, so that toUpper() gives a different input and the
// expected lowercase output shows that the digest was folded back.
const QByteArray kA = "0123456789abcdef0123456789abcdef";
const QByteArray kB = "fedcba9876543210fedcba9876543210";
const QByteArray kSha1 = QByteArray(40, 'b');
const QByteArray kSha256 = QByteArray(64, 'c');

// What one read gave. The entries belong to that read alone, while the counters come from the
// Reader and run on over everything it has read.
struct Outcome
{
    bool ok = false;
    QString error;
    QStringList taken; // "DIGEST NAME"
    QString counts; // "taken/duplicates/other hashes/wildcards/malformed"
};

Outcome readWith(Feeds::Reader &reader, const QString &path, Feeds::Format format)
{
    Outcome outcome;
    outcome.ok = reader.read(
        path, format,
        [&](const char *digest, const QByteArray &name) {
            // The digest comes as a bare pointer, so the length is given here: exactly 32
            // characters are copied, whether or not a zero byte follows them.
            outcome.taken << QString::fromLatin1(QByteArray(digest, 32) + ' ' + name);
            return true;
        },
        &outcome.error);
    const Feeds::Summary &s = reader.summary();
    outcome.counts = QStringLiteral("%1/%2/%3/%4/%5")
                         .arg(s.taken)
                         .arg(s.duplicates)
                         .arg(s.otherHashes)
                         .arg(s.wildcardSizes)
                         .arg(s.malformed);
    return outcome;
}

} // namespace

class TestFeedReader : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each row of a table too, so a row never meets files left by the
    // one before.
    void init() { m_sandbox = std::make_unique<Sandbox>(); }
    void cleanup() { m_sandbox.reset(); }

    void textFeeds_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Feeds::Format>("format");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("counts");

        const QString a = QString::fromLatin1(kA);
        const QString b = QString::fromLatin1(kB);
        // Line by line: A and B are taken (2), the second A is a duplicate (1), the lines of 40
        // and 64 digits are other hashes (2), the words and the 31 digits are malformed (2). The
        // comment and the blank line count nowhere.
        QTest::newRow("plain digests: case, blanks, comments, other hashes, junk, a duplicate")
            << "bazaar.txt"
            << QByteArray("# full dump\r\n" + kA.toUpper() + "\r\n\r\n  " + kB + "  \n" + kSha1 + "\n" + kSha256
                          + "\nnot a digest\n" + kA + "\n" + kA.left(31) + "\n")
            << Feeds::Format::PlainDigests << QStringList {a + QStringLiteral(" bazaar"), b + QStringLiteral(" bazaar")}
            << "2/1/2/0/2";
        // The name goes into "NAME@DIGEST@UPDATE" lines: no separator may come with it.
        QTest::newRow("a feed file name the list could not carry")
            << "full@dump.txt" << QByteArray(kA + "\n") << Feeds::Format::PlainDigests
            << QStringList {a + QStringLiteral(" full_dump")} << "1/0/0/0/0";
        // A leading backslash is how md5sum marks an escaped file name, so it must be passed over
        // to reach the digest. The listed paths are dropped: entries are named after the feed
        // file, sums.md5 giving "sums".
        QTest::newRow("md5sum output, escaped and binary names")
            << "sums.md5"
            << QByteArray(kA + "  dir/file one.exe\n\\" + kB + "  dir/new\\nline\n" + kA + " *again.bin\n")
            << Feeds::Format::Md5Sum << QStringList {a + QStringLiteral(" sums"), b + QStringLiteral(" sums")}
            << "2/1/0/0/0";
        QTest::newRow("md5deep output, no line break at the end")
            << "deep.out" << QByteArray(kB.toUpper() + "  /samples/x.bin\n" + kA + "  /samples/y.bin")
            << Feeds::Format::Md5Sum << QStringList {b + QStringLiteral(" deep"), a + QStringLiteral(" deep")}
            << "2/0/0/0/0";
        // Four lines are well formed: A taken, B with size * a wildcard, B taken, A a duplicate.
        // The wildcard line must not mark B as seen, or the next line would be dropped. The other
        // six are malformed, and those that repeat B count as malformed rather than duplicate, so
        // a line's form is judged first.
        QTest::newRow("ClamAV hdb: names, wildcard, extra fields, damaged lines")
            << "main.hdb"
            << QByteArray(kA.toUpper() + ":68:Eicar-Test-Signature\r\n" + kB + ":*:Wild.Size\n" + kB
                          + ":12:Win.Trojan.A:73\n" + kA + ":12:Again\n" + kB + "1:12:Long.Hash\n" + kA.left(30)
                          + "zz:12:Not.Hex\n" + kB + ":twelve:Bad.Size\n" + kB + ":12:\n" + kB + ":12:With@At\n" + kB
                          + "\n")
            << Feeds::Format::ClamHashes
            << QStringList {a + QStringLiteral(" Eicar-Test-Signature"), b + QStringLiteral(" Win.Trojan.A")}
            << "2/1/0/1/6";
        // The SHA-1 entry has the size * too, yet counts as another hash and not as a wildcard:
        // the kind of hash is judged before the size.
        QTest::newRow("ClamAV hsb: MD5 among SHA-1 and SHA-256")
            << "daily.hsb" << QByteArray(kSha256 + ":10:Sha256.Sig\n" + kSha1 + ":*:Sha1.Sig\n" + kA + ":10:Md5.Sig\n")
            << Feeds::Format::ClamHashes << QStringList {a + QStringLiteral(" Md5.Sig")} << "1/0/2/0/0";
        QTest::newRow("the content decides, not the name")
            << "list.txt" << QByteArray(kA + ":10:Named.In.Feed\n") << Feeds::Format::ClamHashes
            << QStringList {a + QStringLiteral(" Named.In.Feed")} << "1/0/0/0/0";
        QTest::newRow("a hash database whose first line is damaged")
            << "odd.hdb" << QByteArray("garbage first line\n" + kA + ":10:Second\n") << Feeds::Format::ClamHashes
            << QStringList {a + QStringLiteral(" Second")} << "1/0/0/0/1";
        // 3 << 20 is 3 MiB of valid hex digits. They must count as one malformed line, not
        // several, and the reader must find the next line's start again to take B.
        QTest::newRow("a line longer than any feed line")
            << "long.txt" << QByteArray(kA + "\n" + QByteArray(3 << 20, 'f') + "\n" + kB + "\n")
            << Feeds::Format::PlainDigests << QStringList {a + QStringLiteral(" long"), b + QStringLiteral(" long")}
            << "2/0/0/0/1";
        QTest::newRow("the tools' own list is no feed")
            << "signatures.txt" << QByteArray(kA + " EICAR-Test-File\n") << Feeds::Format::List << QStringList() << "";
        QTest::newRow("nor is the update list")
            << "update.txt" << QByteArray("Name@" + kA + "@3\n") << Feeds::Format::List << QStringList() << "";
    }

    void textFeeds()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(Feeds::Format, format);
        QFETCH(QStringList, taken);
        QFETCH(QString, counts);
        const QString path = m_sandbox->writeFile(QStringLiteral("feeds/") + fileName, content);

        // Starts as List, so that for the feed forms a detect() that never sets it cannot pass.
        Feeds::Format detected = Feeds::Format::List;
        QString error;
        QVERIFY2(Feeds::detect(path, &detected, &error), qPrintable(error));
        QCOMPARE(detected, format);
        if (format == Feeds::Format::List)
            return;
        Feeds::Reader reader;
        const Outcome outcome = readWith(reader, path, format);
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(outcome.taken, taken);
        QCOMPARE(outcome.counts, counts);
    }

    // One Reader over several feeds (and the tool's own entries) keeps each digest once.
    void duplicatesAcrossFeeds()
    {
        const QString first = m_sandbox->writeFile(QStringLiteral("feeds/first.txt"), kA + "\n");
        const QString second = m_sandbox->writeFile(
            QStringLiteral("feeds/second.hdb"), kA + ":1:Again\n" + kB + ":1:New\n" + QByteArray(32, 'e') + ":1:Own\n");
        Feeds::Reader reader;
        // True the first time a digest is marked, false after that. Marking adds nothing to the
        // counters.
        QVERIFY(reader.markSeen(QByteArray(32, 'e').constData()));
        QVERIFY(!reader.markSeen(QByteArray(32, 'e').constData()));
        QCOMPARE(readWith(reader, first, Feeds::Format::PlainDigests).taken,
                 QStringList {QString::fromLatin1(kA) + QStringLiteral(" first")});
        const Outcome outcome = readWith(reader, second, Feeds::Format::ClamHashes);
        QCOMPARE(outcome.taken, QStringList {QString::fromLatin1(kB) + QStringLiteral(" New")});
        // Totals over both reads: A and B taken, then A again and the marked digest as duplicates.
        // The second markSeen() above is not counted, or this would read 2/3.
        QCOMPARE(outcome.counts, QStringLiteral("2/2/0/0/0"));
    }

    void containers_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("as sigtool made it") << "";
        QTest::newRow("one byte of the archive changed") << "byte";
        QTest::newRow("cut short") << "cut";
        QTest::newRow("header only") << "header";
        QTest::newRow("header of another kind") << "magic";
        QTest::newRow("header without digest") << "no digest";
        QTest::newRow("header without digest, unchecked accepted") << "no digest, accepted";
        QTest::newRow("one byte changed, unchecked accepted") << "byte, accepted";
    }

    // Containers made by ClamAV's sigtool from an .hdb and an .hsb of files made here.
    void containers()
    {
        QFETCH(QString, damage);
        if (!FeedFixture::hasProgram(QStringLiteral("sigtool")))
            QSKIP("ClamAV's sigtool is not installed");
        const QString folder = m_sandbox->root() + QStringLiteral("/build");
        TestFiles::writeAll(folder + QStringLiteral("/one.bin"), "first sample\n");
        TestFiles::writeAll(folder + QStringLiteral("/two.bin"), "second sample\n");
        TestFiles::writeAll(folder + QStringLiteral("/eicar.com"), TestFiles::antiMalwareTestFile());
        QString error;
        const QByteArray hdb = FeedFixture::run(
            QStringLiteral("sigtool"),
            {QStringLiteral("--md5"), QStringLiteral("one.bin"), QStringLiteral("eicar.com")}, folder, &error);
        QVERIFY2(!hdb.isNull(), qPrintable(error));
        // One file by SHA-256 and another by MD5, so that the .hsb is only partly usable: the
        // first entry must be skipped and counted, the second taken.
        const QByteArray hsb = FeedFixture::run(QStringLiteral("sigtool"),
                                                {QStringLiteral("--sha256"), QStringLiteral("one.bin")}, folder, &error)
            + FeedFixture::run(QStringLiteral("sigtool"), {QStringLiteral("--md5"), QStringLiteral("two.bin")}, folder,
                               &error);
        TestFiles::writeAll(folder + QStringLiteral("/custom.hdb"), hdb);
        TestFiles::writeAll(folder + QStringLiteral("/custom.hsb"), hsb);
        const QString container = FeedFixture::buildContainer(folder, QStringLiteral("custom"), &error);
        QVERIFY2(!container.isEmpty(), qPrintable(error));

        QByteArray bytes = TestFiles::readAll(container);
        if (damage == QLatin1String("cut"))
            bytes.chop(bytes.size() / 4);
        else if (damage == QLatin1String("header"))
            bytes.truncate(512);
        else if (damage == QLatin1String("magic"))
            bytes.replace(0, 6, "XlamAV");
        else if (damage.startsWith(QLatin1String("byte")))
            bytes[bytes.size() - 20] = char(bytes.at(bytes.size() - 20) ^ 0x01);
        if (damage.startsWith(QLatin1String("no digest"))) {
            QList<QByteArray> header = bytes.left(512).split(':');
            QCOMPARE(header.value(5).size(), 32);
            header[5].clear();
            // Clearing the digest shortens the header from 512 to 480 bytes. The 32 blanks added
            // here keep the archive behind it at offset 512.
            bytes.replace(0, 512, header.join(':').leftJustified(512, ' '));
        }
        // Named like any file: the header says what it is.
        const QString path = m_sandbox->writeFile(QStringLiteral("feeds/download.bin"), bytes);

        Feeds::Format format = Feeds::Format::List;
        QVERIFY(Feeds::detect(path, &format, &error));
        if (damage == QLatin1String("magic")) {
            QCOMPARE(format, Feeds::Format::List);
            return;
        }
        // Detection looks at the header, so a cut or changed container still gets this far and its
        // damage has to come out in the read.
        QCOMPARE(format, Feeds::Format::ClamContainer);
        Feeds::Reader reader;
        reader.acceptUncheckedContainers(damage.endsWith(QLatin1String(", accepted")));
        const Outcome outcome = readWith(reader, path, format);
        // Accepting unchecked containers excuses only a missing digest. In "byte, accepted" the
        // header still names one, so the changed archive must be refused all the same.
        if (!damage.isEmpty() && damage != QLatin1String("no digest, accepted")) {
            QVERIFY(!outcome.ok);
            QVERIFY(!outcome.error.isEmpty());
            return;
        }
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        // The .hdb entries come before the .hsb one, under the names their own lines give and not
        // after download.bin.
        QCOMPARE(outcome.taken,
                 (QStringList {TestFiles::md5("first sample\n") + QStringLiteral(" one.bin"),
                               TestFiles::md5(TestFiles::antiMalwareTestFile()) + QStringLiteral(" eicar.com"),
                               TestFiles::md5("second sample\n") + QStringLiteral(" two.bin")}));
        QCOMPARE(outcome.counts, QStringLiteral("3/0/1/0/0"));
    }

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

QTEST_GUILESS_MAIN(TestFeedReader)
#include "tst_feedreader.moc"
