// The members of archives judged by the file verdict: archives of every kind made here with
// libarchive's writer (a rar by hand, no free tool writes one), nested, damaged, encrypted
// and built to reach each limit; what is found, what is noted, and that nothing is written.
#include "scan/archivescan.h"
#include "scan/signatureset.h"

#include "archivefixture.h"
#include "testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using TestFiles::antiMalwareTestFile;

using ArchiveFixture::Entries;
using ArchiveFixture::file;
using ArchiveFixture::Format;
using ArchiveFixture::rarStored;
using ArchiveFixture::zeros;

namespace {

QByteArray archiveBytes(const Format &format, const Entries &entries, const QString &scratch)
{
    return ArchiveFixture::bytes(format, entries, scratch);
}

} // namespace

// Each row builds a file in memory, places it under a temporary root and passes it to
// ArchiveScan::judgeFile() with the shared signatures. The findings are flattened to text lines
// and compared in order, so the expected lists also fix the sequence in which members are read.
class TestArchiveScan : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    // Filled in initTestCase() and lent to the options by pointer, so it has to outlive each scan.
    SignatureSet m_signatures;
    QByteArray m_other; // a second threat, of another content
    QByteArray m_large; // a threat larger than one read of the reader

    // One level below the root, so that a member called ../x, if it were unpacked here, would land
    // where the snapshot of the root can see it.
    QString folder() const { return m_root.path() + QStringLiteral("/fixtures"); }

    // Each find as "MEMBER: FOUND xN" and each note as "MEMBER: TEXT", in order.
    static QStringList lines(const ArchiveScan::Findings &findings)
    {
        QStringList out;
        for (const ArchiveScan::Member &member : findings.members) {
            const QString path = QString::fromUtf8(member.path);
            // Whatever is not a find is printed as a note. A note about the file as a whole has an
            // empty path, which is why some expected lines start with a colon.
            if (member.kind == ArchiveScan::Member::Found)
                out << path + QStringLiteral(": FOUND x") + QString::number(member.matches);
            else
                out << path + QStringLiteral(": ") + member.noteText();
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_signatures.append(TestFiles::md5(antiMalwareTestFile()));
        // Its sum goes into the set twice, so a member with this content must count two matches,
        // not one.
        m_other = QByteArrayLiteral("another threat, listed twice");
        m_signatures.append(TestFiles::md5(m_other));
        m_signatures.append(TestFiles::md5(m_other));
        // The term i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern as
        // it goes on. Byte 251 is 1757 + 1 = 1758, which is 222 in eight bits.
        for (int i = 0; i < 200000; ++i)
            m_large.append(char(i * 7 + i / 251));
        m_signatures.append(TestFiles::md5(m_large));
        QVERIFY(QDir().mkpath(folder()));
    }

    // Each row gives a file name, the bytes and the lines expected from them; an empty list stands
    // for an archive with neither finds nor notes.
    void members_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expected");

        const QString scratch = m_root.path();
        const QByteArray eicar = antiMalwareTestFile();
        const Format zip {"zip"};
        // Stored members lie in the archive uncompressed, which takes another path through the
        // reader than deflated ones.
        const Format stored {"zip", nullptr, "zip:compression=store"};
        const Format sevenZip {"7zip"};
        const Format tarGz {"pax", "gzip"};

        QTest::newRow("zip, stored") << "stored.zip"
                                     << archiveBytes(stored, {file("a.txt", "clean"), file("eicar.com", eicar)},
                                                     scratch)
                                     << QStringList {QStringLiteral("eicar.com: FOUND x1")};
        QTest::newRow("zip, deflated, a signature listed twice")
            << "deflated.zip" << archiveBytes(zip, {file("dir/x.exe", eicar), file("dir/y.bin", m_other)}, scratch)
            << QStringList {QStringLiteral("dir/x.exe: FOUND x1"), QStringLiteral("dir/y.bin: FOUND x2")};
        // The clean member is the first 60000 bytes of the threat, so only a sum over the complete
        // content can tell the two apart.
        QTest::newRow("zip, stored members larger than a read")
            << "large.zip"
            << archiveBytes(stored, {file("clean.bin", m_large.left(60000)), file("big.bin", m_large)}, scratch)
            << QStringList {QStringLiteral("big.bin: FOUND x1")};
        // Includes a member of no bytes, which must not produce a note.
        QTest::newRow("clean zip") << "clean.zip" << archiveBytes(zip, {file("a", "a"), file("b", "")}, scratch)
                                   << QStringList();

        const QByteArray inner = archiveBytes(zip, {file("eicar.com", eicar)}, scratch);
        const QByteArray middle = archiveBytes(sevenZip, {file("notes.txt", "x"), file("inner.zip", inner)}, scratch);
        // The member "after" shows that reading goes on in the outer archive once the nested ones
        // are done, and that nested finds are listed at the place of their container.
        QTest::newRow("zip in 7z in tar.gz")
            << "outer.tar.gz" << archiveBytes(tarGz, {file("mid.7z", middle), file("after", eicar)}, scratch)
            << QStringList {QStringLiteral("mid.7z//inner.zip//eicar.com: FOUND x1"),
                            QStringLiteral("after: FOUND x1")};

        QTest::newRow("docx with an embedded program")
            << "report.docx"
            << archiveBytes(zip,
                            {file("[Content_Types].xml", "<Types/>"), file("word/document.xml", "<w:document/>"),
                             file("word/embeddings/setup.exe", eicar)},
                            scratch)
            << QStringList {QStringLiteral("word/embeddings/setup.exe: FOUND x1")};
        QTest::newRow("jar") << "tool.jar"
                             << archiveBytes(zip,
                                             {file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"),
                                              file("org/example/Main.class", eicar)},
                                             scratch)
                             << QStringList {QStringLiteral("org/example/Main.class: FOUND x1")};
        // The path is reported just as the archive has it, without resolving the dots.
        QTest::newRow("a member climbing out") << "climb.tar" << archiveBytes({"pax"}, {file("../x", eicar)}, scratch)
                                               << QStringList {QStringLiteral("../x: FOUND x1")};
        QTest::newRow("rar, stored") << "plain.rar" << rarStored({file("a.txt", "clean"), file("b.exe", eicar)})
                                     << QStringList {QStringLiteral("b.exe: FOUND x1")};
        QTest::newRow("ISO 9660 image") << "disc.iso" << archiveBytes({"iso9660"}, {file("setup.exe", eicar)}, scratch)
                                        << QStringList {QStringLiteral("setup.exe: FOUND x1")};
        QTest::newRow("tar.zst, tar.bz2 inside")
            << "x.tar.zst"
            << archiveBytes({"pax", "zstd"},
                            {file("in.tar.bz2", archiveBytes({"pax", "bzip2"}, {file("e", eicar)}, scratch))}, scratch)
            << QStringList {QStringLiteral("in.tar.bz2//e: FOUND x1")};
        // A bare compressed file has no member list, so libarchive calls its single entry "data";
        // the name given to the writer does not come back.
        QTest::newRow("xz of a plain file")
            << "eicar.xz" << archiveBytes({"raw", "xz"}, {file("eicar", eicar)}, scratch)
            << QStringList {QStringLiteral("data: FOUND x1")};

        // The content cannot be summed without the password, so the member is noted and not passed
        // over in silence.
        QTest::newRow("encrypted zip") << "secret.zip"
                                       << archiveBytes({"zip", nullptr, "zip:encryption=zipcrypt", "password"},
                                                       {file("eicar.com", eicar)}, scratch)
                                       << QStringList {QStringLiteral("eicar.com: encrypted")};
        const QByteArray whole
            = archiveBytes(tarGz, {file("a.bin", QByteArray(200000, 'a')), file("b", eicar)}, scratch);
        // The cut leaves the first member incomplete. The second one, a threat, is no longer
        // reached, so the damage note is the only line.
        QTest::newRow("truncated tar.gz")
            << "cut.tar.gz" << whole.left(whole.size() / 2) << QStringList {QStringLiteral("a.bin: damaged")};
        // Without its directory a zip is read from its members' own headers.
        const QByteArray wholeZip = archiveBytes(zip, {file("eicar.com", eicar)}, scratch);
        // The closing record of a zip takes at least 22 bytes, so dropping 30 removes it and part
        // of the directory before it, while the member's data stays whole.
        QTest::newRow("zip without its directory")
            << "cut.zip" << wholeZip.left(wholeZip.size() - 30) << QStringList {QStringLiteral("eicar.com: FOUND x1")};
        // Here the cut reaches the member itself, so there is no full content left to judge.
        QTest::newRow("zip cut in a member")
            << "cut2.zip" << wholeZip.left(wholeZip.size() / 2) << QStringList {QStringLiteral("eicar.com: damaged")};

        // Each limit: the find just inside it is made, the one past it is not.
        // The file itself and sixteen archives inside one another are read, no more.
        QByteArray nested = eicar;
        QByteArray seventeenDeep;
        // Wraps the result of the previous round once more. After 17 rounds the file holds 16
        // archives called n.zip inside one another with the test file in the innermost, which is
        // the deepest case still read; round 18 adds one too many.
        for (int zips = 1; zips <= 18; ++zips) {
            nested = archiveBytes(zip, {file(zips == 1 ? "eicar.com" : "n.zip", nested)}, scratch);
            if (zips == 17)
                seventeenDeep = nested;
        }
        QTest::newRow("seventeen zips deep")
            << "deep17.zip" << seventeenDeep
            << QStringList {QString::fromUtf8(QByteArray("n.zip//").repeated(16) + "eicar.com: FOUND x1")};
        // The seventeenth n.zip is named in the note but not opened, so the threat below it is not
        // found.
        QTest::newRow("eighteen zips deep")
            << "deep18.zip" << nested
            << QStringList {QString::fromUtf8(QByteArray("n.zip//").repeated(16) + "n.zip")
                            + QStringLiteral(": archive limit reached (nesting depth 16)")};
        Entries many;
        for (int i = 0; i < 10000; ++i)
            many << file("m" + QByteArray::number(i), QByteArray::number(i));
        // Replaces the member at index 9999, the ten-thousandth, and thus the last one that is
        // still judged. The threat added next is number 10,001.
        many.last() = file("last-inside", eicar);
        many << file("past-the-limit", eicar);
        QTest::newRow("10,001 members") << "many.zip" << archiveBytes(zip, many, scratch)
                                        << QStringList {QStringLiteral("last-inside: FOUND x1"),
                                                        QStringLiteral(": archive limit reached (10000 members)")};
        Entries bomb;
        // Five members of 90 MiB each stay below the limit of 100 MiB for one member, so only the
        // limit on the total can stop the scan.
        for (int i = 0; i < 5; ++i)
            bomb << zeros("z" + QByteArray::number(i), qint64(90) << 20);
        // Placed after four members, at 360 MiB expanded, and so inside the budget. The fifth
        // block of zeros would bring the total to 450 MiB and crosses 400, so the threat at the
        // end is not reached.
        bomb.insert(4, file("inside", eicar));
        bomb << file("past-the-budget", eicar);
        QTest::newRow("450 MiB expanded") << "bomb.zip" << archiveBytes(zip, bomb, scratch)
                                          << QStringList {QStringLiteral("inside: FOUND x1"),
                                                          QStringLiteral(": archive limit reached (400 MiB expanded)")};
        // A member that is too large costs only itself: it gets a note, and the members behind it
        // are still judged.
        QTest::newRow("zip, a threat after 300 MiB of zeros")
            << "padded.zip" << archiveBytes(zip, {zeros("pad", qint64(300) << 20), file("eicar.com", eicar)}, scratch)
            << QStringList {QStringLiteral("pad: archive limit reached (member above 100 MiB)"),
                            QStringLiteral("eicar.com: FOUND x1")};
        // The same expectation in a harder form: a gzip stream has no way to jump ahead, so the
        // padding must be decompressed to reach the threat behind it.
        QTest::newRow("tar.gz, a threat after 300 MiB of zeros")
            << "padded.tar.gz"
            << archiveBytes(tarGz, {zeros("pad", qint64(300) << 20), file("eicar.com", eicar)}, scratch)
            << QStringList {QStringLiteral("pad: archive limit reached (member above 100 MiB)"),
                            QStringLiteral("eicar.com: FOUND x1")};
    }

    void members()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        // Empty bytes would mean that the fixture could not build the archive; stopping here keeps
        // that apart from a wrong verdict.
        QVERIFY(!content.isEmpty());
        const QString path = TestFiles::place(folder() + QLatin1Char('/') + name, content);
        // Taken after the file is placed, so the file is part of both snapshots and whatever else
        // appears comes from the scan.
        const QStringList before = TestFiles::tree(m_root.path());

        ArchiveScan::Options options;
        options.signatures = &m_signatures;
        const ArchiveScan::Verdict verdict = ArchiveScan::judgeFile(QFile::encodeName(path), -1, options);
        QVERIFY(verdict.file.ok);
        // Holds for the damaged, encrypted and oversized rows too: a problem inside does not stop
        // the file from counting as an archive.
        QVERIFY(verdict.archive.archive);
        QCOMPARE(lines(verdict.archive), expected);

        // Nothing is expanded onto the disk, inside the test's folder or beside it.
        QCOMPARE(TestFiles::tree(m_root.path()), before);
        QVERIFY(!QFile::exists(m_root.path() + QStringLiteral("/x")));
        // Keeps large fixtures from piling up. A failed check returns earlier and leaves its file
        // until the temporary folder is removed.
        QFile::remove(path);
    }

    // Only the content tells an archive: a name says nothing, and a file that merely starts
    // like one is a damaged archive, never a threat.
    void contentDecides()
    {
        ArchiveScan::Options options;
        options.signatures = &m_signatures;
        const QString zipNamedText
            = TestFiles::place(folder() + QStringLiteral("/notes.txt"),
                               archiveBytes({"zip"}, {file("eicar.com", antiMalwareTestFile())}, m_root.path()));
        QCOMPARE(lines(ArchiveScan::judgeFile(QFile::encodeName(zipNamedText), -1, options).archive),
                 QStringList {QStringLiteral("eicar.com: FOUND x1")});
        const QString textNamedZip = TestFiles::place(folder() + QStringLiteral("/text.zip"), "just text");
        const ArchiveScan::Verdict text = ArchiveScan::judgeFile(QFile::encodeName(textNamedZip), -1, options);
        QVERIFY(text.file.ok);
        // The file is read without trouble, yet the extension .zip alone does not make it an
        // archive.
        QVERIFY(!text.archive.archive);
        const QString fake
            = TestFiles::place(folder() + QStringLiteral("/fake.bin"), QByteArray("PK\x03\x04", 4) + "junk");
        // Four bytes of a zip header make it count as an archive; with no readable member behind
        // them, the note has an empty path.
        QCOMPARE(lines(ArchiveScan::judgeFile(QFile::encodeName(fake), -1, options).archive),
                 QStringList {QStringLiteral(": damaged")});
    }

    // An installation's limits replace the defaults; other values keep them.
    void configuredLimits()
    {
        // The arguments are depth, members, total and member size, the last two in MiB: 1 becomes
        // 1 << 20 = 1048576 bytes.
        const ArchiveScan::Limits limits = ArchiveScan::Limits::configured(2, 5, 1, 1);
        QCOMPARE(limits.depth, 2);
        QCOMPARE(limits.members, 5);
        QCOMPARE(limits.expandedBytes, qint64(1) << 20);
        QCOMPARE(limits.memberBytes, qint64(1) << 20);
        // Zero and negative numbers both fall back to the default, each limit on its own account.
        const ArchiveScan::Limits defaults = ArchiveScan::Limits::configured(0, -3, 0, 0);
        QCOMPARE(defaults.depth, 16);
        QCOMPARE(defaults.members, 10000);
        QCOMPARE(defaults.expandedBytes, qint64(400) << 20);
        QCOMPARE(defaults.memberBytes, qint64(100) << 20);
        // Different limits must give different identities, since they can lead to different
        // verdicts on the same file.
        QVERIFY(limits.identity() != defaults.identity());

        ArchiveScan::Options options;
        options.signatures = &m_signatures;
        options.limits = limits;
        const QString small = TestFiles::place(
            folder() + QStringLiteral("/small.zip"),
            archiveBytes({"zip"}, {zeros("two-mib", qint64(2) << 20), file("eicar.com", antiMalwareTestFile())},
                         m_root.path()));
        // The 2 MiB member is above the 1 MiB limit, and the note names the configured figure, not
        // the default. As the total is also 1 MiB and the threat behind is still found, the
        // refused member cannot have been charged to it in full.
        QCOMPARE(lines(ArchiveScan::judgeFile(QFile::encodeName(small), -1, options).archive),
                 QStringList({QStringLiteral("two-mib: archive limit reached (member above 1 MiB)"),
                              QStringLiteral("eicar.com: FOUND x1")}));
    }
};

// These tests use no widgets or windows, so the application runs without a GUI.
QTEST_GUILESS_MAIN(TestArchiveScan)
#include "tst_archivescan.moc"
