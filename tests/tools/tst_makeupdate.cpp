// The publishing tool: the list and the reply it writes, the key pair it makes and signs
// with, the feeds it reads, and what it refuses.
#include "settings/appconfig.h"
#include "update/updateformat.h"
#include "update/updatesignature.h"

#include "sandbox.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <memory>

namespace {
// The form in which the tool publishes digests. Tests that give it in upper case still expect this
// spelling in the list.
const QByteArray kEicar = "44d88612fea8a8f36de82e1278abb02f";
const QByteArray kOther = "0123456789abcdef0123456789abcdef";
} // namespace

// Runs the publishing tool as a separate process and judges it by its exit code, its output and
// the two files it leaves in out(). Each test has its own sandbox, so a file found there was
// written by that test. keygen() makes a key pair through the tool itself, and the replies are
// read back with the client's own parser, with openssl as an independent witness for keys and
// signatures.
class TestMakeUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void publishesListAndReply();
    void announcesALaterNumber();
    void withoutAKeyTheReplyIsNotSigned();
    void keysAndSignaturesAreStandardEd25519();
    void keygenNeverReplacesAKey();
    void feedsJoinTheList();
    void refusesBadInput_data();
    void refusesBadInput();

private:
    // Gives the tool's exit code, or -1 if it crashed, did not start or took too long. This keeps
    // a crash apart from a refusal, for which the tool returns 2.
    int run(const QStringList &arguments, QByteArray *errors = nullptr, QByteArray *output = nullptr);
    QString out() const { return m_sandbox->root() + QStringLiteral("/published"); }
    // A new key pair made by the tool; the private key's file.
    QString keygen(QString *publicKey);
    // Reads the file anew at each call, so it has to follow a successful run().
    UpdateFormat::VersionReply publishedReply() const
    {
        return UpdateFormat::parseVersionReply(TestFiles::readAll(out() + QStringLiteral("/version.php")));
    }
    QByteArray publishedList() const { return TestFiles::readAll(out() + QStringLiteral("/update.txt")); }

    std::unique_ptr<Sandbox> m_sandbox;
};

void TestMakeUpdate::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    // If this fails, QtTest does not run the test function, which would otherwise work without a
    // usable folder.
    QVERIFY(m_sandbox->isValid());
}

void TestMakeUpdate::cleanup()
{
    m_sandbox.reset();
}

int TestMakeUpdate::run(const QStringList &arguments, QByteArray *errors, QByteArray *output)
{
    QProcess tool;
    tool.setProcessEnvironment(m_sandbox->environment());
    tool.start(QStringLiteral(MAKE_UPDATE_PROGRAM), arguments);
    if (!tool.waitForFinished(30000))
        return -1;
    // Either pointer may be null when the caller has no use for the text. After a time-out neither
    // is written to.
    if (errors)
        *errors = tool.readAllStandardError();
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

QString TestMakeUpdate::keygen(QString *publicKey)
{
    // A fixed path, so this works once per test: the tool refuses to write over a key that exists.
    const QString path = m_sandbox->root() + QStringLiteral("/keys/publisher.pem");
    QDir().mkpath(QFileInfo(path).path());
    // The tool prints the public key in base64 on standard output; the line break after it has to
    // go before the key can be compared or decoded.
    QByteArray printed;
    if (run({QStringLiteral("keygen"), path}, nullptr, &printed) != 0)
        return QString();
    *publicKey = QString::fromLatin1(printed.trimmed());
    return path;
}

void TestMakeUpdate::publishesListAndReply()
{
    QString publicKey;
    const QString key = keygen(&publicKey);
    QVERIFY(!key.isEmpty());
    // Written as a person might: Windows line ends, blanks around the fields and an upper-case
    // digest. Update 12 is given before update 3, so the right order in the result can come only
    // from sorting.
    const QString first = m_sandbox->writeFile(QStringLiteral("in/a.txt"),
                                               "# the newest first, on purpose\r\n"
                                               "  Eicar-Test-File @ 44D88612FEA8A8F36DE82E1278ABB02F @ 12 \r\n"
                                               "\n");
    const QString second = m_sandbox->writeFile(QStringLiteral("in/b.txt"), "Trojan.Old@" + kOther + "@3\n");
    const QString address = QStringLiteral("https://updates.example/brevald/update.txt");
    QByteArray errors;
    QCOMPARE(run({QStringLiteral("--address"), address, QStringLiteral("--out"), out(), QStringLiteral("--key"), key,
                  first, second},
                 &errors),
             0);
    // With a key there is nothing to warn about, in contrast to the run without one.
    QVERIFY2(errors.isEmpty(), errors.constData());

    QFile list(out() + QStringLiteral("/update.txt"));
    QVERIFY(list.open(QIODevice::ReadOnly));
    const QByteArray listBytes = list.readAll();
    // Update order, digests in the lower case clients match, no blanks.
    QCOMPARE(listBytes, "Trojan.Old@" + kOther + "@3\nEicar-Test-File@" + kEicar + "@12\n");

    QFile replyFile(out() + QStringLiteral("/version.php"));
    QVERIFY(replyFile.open(QIODevice::ReadOnly));
    const UpdateFormat::VersionReply reply = UpdateFormat::parseVersionReply(replyFile.readAll());
    // No --number was given, so the highest update of the two lists, 12 against 3, is announced.
    QCOMPARE(reply.number, QStringLiteral("12"));
    // The size in bytes of the list as written: 46 for the first line and 52 for the second, 98
    // together with their line breaks.
    QCOMPARE(UpdateFormat::number(reply.size), qint64(listBytes.size()));
    QCOMPARE(reply.address, address);
    // Number, size, address, digest of the list and signature. A reply without a signature has
    // four.
    QCOMPARE(reply.fieldCount, 5);
    QCOMPARE(reply.listDigest.toLatin1(), QCryptographicHash::hash(listBytes, QCryptographicHash::Sha256).toHex());
    // The signature covers number, size and digest joined by '@', here "12@98@" and 64 hexadecimal
    // digits. The address is not part of the signed text.
    QVERIFY(UpdateSignature::verify(AppConfig::decodePublicKey(publicKey),
                                    "12@" + QByteArray::number(listBytes.size()) + '@' + reply.listDigest.toLatin1(),
                                    reply.signature.toLatin1()));
    QString reason;
    // The same reply once more through the function that also takes the list file, so the file on
    // disk has to fit the signed size and digest.
    QVERIFY2(UpdateSignature::verifyList(reply, out() + QStringLiteral("/update.txt"), publicKey, &reason),
             qPrintable(reason));
}

void TestMakeUpdate::withoutAKeyTheReplyIsNotSigned()
{
    const QString input = m_sandbox->writeFile(QStringLiteral("in/a.txt"), "A@" + kEicar + "@4\n");
    QByteArray errors;
    // A missing key is not an error: the tool ends with 0 and says so on standard error.
    QCOMPARE(run({QStringLiteral("--address=https://h/update.txt"), QStringLiteral("--out"), out(), input}, &errors),
             0);
    QVERIFY(errors.contains("not signed"));
    const UpdateFormat::VersionReply reply = publishedReply();
    QCOMPARE(reply.fieldCount, 4);
    QCOMPARE(reply.listDigest.toLatin1(),
             QCryptographicHash::hash(publishedList(), QCryptographicHash::Sha256).toHex());
}

// Checked with the openssl command, not with the code that made them.
void TestMakeUpdate::keysAndSignaturesAreStandardEd25519()
{
    QString publicKey;
    const QString key = keygen(&publicKey);
    QVERIFY(!key.isEmpty());
    // Nobody but the owner may read the private key. Qt reports the owner's rights a second time
    // as those of the current user, hence four flags for two permissions.
    QCOMPARE(QFileInfo(key).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                   QStringLiteral("-outform"), QStringLiteral("DER")});
    QVERIFY(openssl.waitForFinished(30000));
    const QByteArray der = openssl.readAllStandardOutput();
    QCOMPARE(der.size(), 44); // the 12-byte Ed25519 prefix, then the raw key
    // An Ed25519 public key is 32 bytes long. What the tool printed must be exactly these bytes in
    // base64, without the DER prefix.
    QCOMPARE(der.right(32).toBase64(), publicKey.toLatin1());

    const QString input = m_sandbox->writeFile(QStringLiteral("in/a.txt"), "A@" + kEicar + "@4\n");
    QCOMPARE(run({QStringLiteral("--address=https://h/update.txt"), QStringLiteral("--out"), out(),
                  QStringLiteral("--key"), key, input}),
             0);
    const UpdateFormat::VersionReply reply = publishedReply();
    // The bytes exactly as signed. A line break added at the end would make the check fail.
    const QString message = m_sandbox->writeFile(QStringLiteral("check/message"), reply.signedPart);
    // The reply carries the signature in base64, while openssl expects the raw bytes.
    const QString signature
        = m_sandbox->writeFile(QStringLiteral("check/signature"), QByteArray::fromBase64(reply.signature.toLatin1()));
    const QString pub = m_sandbox->writeFile(QStringLiteral("check/public.der"), der);
    // -rawin hands over the message itself and not a hash of it, as Ed25519 needs. The QProcess
    // can be used again because its first run has finished and its output has been read.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                   QStringLiteral("-keyform"), QStringLiteral("DER"), QStringLiteral("-inkey"), pub,
                   QStringLiteral("-rawin"), QStringLiteral("-in"), message, QStringLiteral("-sigfile"), signature});
    QVERIFY(openssl.waitForFinished(30000));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());
    // The list is the single line "A@", 32 digits and "@4" with its line break, 37 bytes, so the
    // signed text begins with "4@37@".
    QCOMPARE(reply.signedPart, "4@" + QByteArray::number(publishedList().size()) + '@' + reply.listDigest.toLatin1());
}

void TestMakeUpdate::keygenNeverReplacesAKey()
{
    // The content is no key at all, which shows that the file's mere existence is enough for a
    // refusal.
    const QString existing = m_sandbox->writeFile(QStringLiteral("keys/publisher.pem"), "the key in use");
    const QString publicFile = m_sandbox->root() + QStringLiteral("/keys/publisher.pub");
    QByteArray errors;
    QCOMPARE(run({QStringLiteral("keygen"), existing, publicFile}, &errors), 2);
    QVERIFY(!errors.isEmpty());
    QCOMPARE(TestFiles::readAll(existing), QByteArray("the key in use"));
    // The public file must not appear either: it would belong to a private key that was never
    // saved.
    QVERIFY(!QFile::exists(publicFile));
    // Nor is a file that is no Ed25519 key taken to sign with.
    const QString input = m_sandbox->writeFile(QStringLiteral("in/a.txt"), "A@" + kEicar + "@4\n");
    QCOMPARE(run({QStringLiteral("--address=https://h/update.txt"), QStringLiteral("--out"), out(),
                  QStringLiteral("--key"), existing, input}),
             2);
    // The tool must not fall back to an unsigned reply when the key it was given cannot be used.
    QVERIFY(!QFile::exists(out() + QStringLiteral("/version.php")));
}

void TestMakeUpdate::feedsJoinTheList()
{
    // The own list's numbered lines around the feeds' update; a digest listed twice is kept once.
    const QString own = m_sandbox->writeFile(QStringLiteral("in/own.txt"),
                                             "Early@" + kOther + "@3\nLate@" + QByteArray(32, 'c') + "@9\n");
    // Brings one new digest, in upper case, and kOther, which the own list already has under the
    // name Early.
    const QString plain
        = m_sandbox->writeFile(QStringLiteral("in/bazaar.txt"), QByteArray(32, 'A') + "\n" + kOther + "\n");
    // Of three entries one is new: the 'a' digest is the one bazaar.txt gave in upper case, and
    // the 64 digit one is a SHA-256.
    const QString hdb = m_sandbox->writeFile(QStringLiteral("in/custom.hdb"),
                                             kEicar + ":68:Eicar-Signature\n" + QByteArray(32, 'a') + ":5:Again\n"
                                                 + QByteArray(64, 'b') + ":5:Sha256.Entry\n");
    QByteArray output;
    // --feed-update gives the feeds' entries the number 5, as feeds carry none; it may not be
    // above the announced 9.
    QCOMPARE(run({QStringLiteral("--address=https://h/update.txt"), QStringLiteral("--out"), out(),
                  QStringLiteral("--number=9"), QStringLiteral("--feed-update=5"), own, plain, hdb},
                 nullptr, &output),
             0);
    // Sorted by update, 3, 5, 5, 9. Entries with the same update stay in the order in which the
    // feeds were read, and a digest found twice keeps its first name.
    QCOMPARE(publishedList(),
             "Early@" + kOther
                 + "@3\n"
                   "bazaar@"
                 + QByteArray(32, 'a')
                 + "@5\n"
                   "Eicar-Signature@"
                 + kEicar
                 + "@5\n"
                   "Late@"
                 + QByteArray(32, 'c') + "@9\n");
    // The summary covers the feeds alone: the two entries of the own list are not among those
    // taken, though one of them causes a duplicate.
    QVERIFY2(output.contains("2 MD5 signatures taken; skipped: 2 duplicates, 1 SHA-1/SHA-256 entries"),
             output.constData());
    QCOMPARE(publishedReply().number, QStringLiteral("9"));
}

void TestMakeUpdate::announcesALaterNumber()
{
    const QString input = m_sandbox->writeFile(QStringLiteral("in/a.txt"), "A@" + kEicar + "@4\n");
    // The newest entry is update 4, and the reply may announce a higher number than that.
    QCOMPARE(run({QStringLiteral("--address"), QStringLiteral("https://h/update.txt"), QStringLiteral("--out"), out(),
                  QStringLiteral("--number"), QStringLiteral("7"), input}),
             0);
    QFile replyFile(out() + QStringLiteral("/version.php"));
    QVERIFY(replyFile.open(QIODevice::ReadOnly));
    QCOMPARE(UpdateFormat::parseVersionReply(replyFile.readAll()).number, QStringLiteral("7"));
}

void TestMakeUpdate::refusesBadInput_data()
{
    // The text of the input file; extra holds further arguments, and an address in it takes the
    // place of the usual one.
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("extra");

    const QByteArray good = "A@" + kEicar + "@4\n";
    const QString http = QStringLiteral("--address=http://h/update.txt");
    QTest::newRow("digest too short") << QByteArray("A@44d88612@4\n") << QStringList();
    // The right length of 32 characters, so the two letters 'z' are the sole reason for the
    // refusal.
    QTest::newRow("digest not hexadecimal") << QByteArray("A@zzd88612fea8a8f36de82e1278abb02f@4\n") << QStringList();
    QTest::newRow("empty name") << QByteArray("@" + kEicar + "@4\n") << QStringList();
    QTest::newRow("update 0") << QByteArray("A@" + kEicar + "@0\n") << QStringList();
    QTest::newRow("update not a number") << QByteArray("A@" + kEicar + "@four\n") << QStringList();
    // This row and the next enclose the rule from both sides: a line has exactly three fields.
    QTest::newRow("missing field") << QByteArray("A@" + kEicar + "\n") << QStringList();
    QTest::newRow("extra field") << QByteArray("A@" + kEicar + "@4@x\n") << QStringList();
    // Unlike a repeat in a feed, which is skipped, a repeat in a numbered list is an error. Upper
    // case does not hide it, nor do another name and update.
    QTest::newRow("digest listed twice") << QByteArray(good + "B@" + kEicar.toUpper() + "@5\n") << QStringList();
    QTest::newRow("nothing to publish") << QByteArray("# empty\n") << QStringList();
    QTest::newRow("plain http address") << good << QStringList {http};
    // The address must be https and must end in the name of the list the tool writes.
    QTest::newRow("address names another file")
        << good << QStringList {QStringLiteral("--address=https://h/signature.db")};
    // The list holds update 4, so announcing 3 would leave an entry above the number in the reply.
    QTest::newRow("number below the newest update") << good << QStringList {QStringLiteral("--number=3")};
    // The number 4 suits the list by itself; the feed update 5 above it is what gets refused, even
    // though the input is no feed.
    QTest::newRow("feed update above the number")
        << good << QStringList {QStringLiteral("--number=4"), QStringLiteral("--feed-update=5")};
    QTest::newRow("key file missing") << good << QStringList {QStringLiteral("--key=/nonexistent/key.pem")};
    // A valid feed line, but a SHA-1 entry is skipped, which leaves nothing to publish.
    QTest::newRow("feed without an MD5 entry") << QByteArray(QByteArray(40, 'e') + ":5:Sha1.Only\n") << QStringList();
}

void TestMakeUpdate::refusesBadInput()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, extra);
    const QString input = m_sandbox->writeFile(QStringLiteral("in/list.txt"), list);
    QStringList arguments {QStringLiteral("--out"), out()};
    // A correct address is added unless the row brings its own. Otherwise each row would be
    // refused for the missing address and would prove nothing about its own mistake.
    if (std::none_of(extra.begin(), extra.end(),
                     [](const QString &a) { return a.startsWith(QLatin1String("--address")); }))
        arguments << QStringLiteral("--address=https://h/update.txt");
    arguments << extra << input;
    QByteArray errors;
    // Exactly 2, since run() gives -1 for a crash or a time-out and neither counts as a refusal.
    QCOMPARE(run(arguments, &errors), 2);
    QVERIFY(!errors.isEmpty());
    // A refusal leaves neither file behind, so there is never a list without its reply or the
    // reverse.
    QVERIFY(!QFile::exists(out() + QStringLiteral("/update.txt")));
    QVERIFY(!QFile::exists(out() + QStringLiteral("/version.php")));
}

QTEST_GUILESS_MAIN(TestMakeUpdate)
#include "tst_makeupdate.moc"
