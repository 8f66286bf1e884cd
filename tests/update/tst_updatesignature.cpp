// The check between the download of a list and its installation: what a configured key, a
// signature and the list digest of the version reply let through.
#include "update/updateformat.h"
#include "update/updatesignature.h"

#include "sandbox.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QtTest>

#include <memory>

namespace {
// The line must keep its ending: verifyList() turns "10\n" into "11\n" to get a changed list of
// the same length, and without a match both lists would be equal.
const QByteArray kList = "Trojan.A@0123456789abcdef0123456789abcdef@10\n";
}

// Both key pairs are made once, in initTestCase(). Each row of verifyList() then signs a reply,
// alters one thing at most, writes the list to the sandbox and checks both the verdict and the
// text of the refusal.
class TestUpdateSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verifyList_data();
    void verifyList();

private:
    std::unique_ptr<Sandbox> m_sandbox;
    // The signing half of the pair, passed to sign(). The public half below is a QString because
    // verifyList() takes it in the form of a configured key.
    QByteArray m_publisherKey; // PEM
    QString m_publisherPublic;
    QByteArray m_otherKey;
    QString m_otherPublic;
};

void TestUpdateSignature::initTestCase()
{
    m_sandbox = std::make_unique<Sandbox>();
    QString error;
    QVERIFY2(UpdateSignature::generateKey(&m_publisherKey, &m_publisherPublic, &error), qPrintable(error));
    QVERIFY2(UpdateSignature::generateKey(&m_otherKey, &m_otherPublic, &error), qPrintable(error));
    // With equal pairs the rows about another key would be accepted, and their failure would point
    // at the wrong cause.
    QVERIFY(m_publisherPublic != m_otherPublic);
}

void TestUpdateSignature::verifyList_data()
{
    QTest::addColumn<QString>("key"); // configured: "none", "publisher", "other"
    QTest::addColumn<QString>("reply"); // "signed", "digest only", "three fields"
    QTest::addColumn<QString>("change"); // what happened on the way
    QTest::addColumn<QString>("reason"); // empty: installed

    // The texts are compared in full, so a row also proves which check refused the list, not
    // merely that one did.
    const QString missing = QStringLiteral("Update refused: the signature is missing");
    const QString forged = QStringLiteral("Update refused: the signature does not verify");
    const QString mismatch = QStringLiteral("Update refused: the list does not match its digest");
    QTest::newRow("signed, key configured") << "publisher"
                                            << "signed"
                                            << ""
                                            << "";
    // Without a key the signature has nothing to be checked against and the list passes. The
    // digest still counts, as the row "signed, no key, list changed" shows.
    QTest::newRow("signed, no key configured") << "none"
                                               << "signed"
                                               << ""
                                               << "";
    QTest::newRow("three fields, no key: installed") << "none"
                                                     << "three fields"
                                                     << ""
                                                     << "";
    // Neither a digest nor a key is there to compare with, so the change goes unnoticed and the
    // list is accepted.
    QTest::newRow("three fields, no key, list changed: installed") << "none"
                                                                   << "three fields"
                                                                   << "list"
                                                                   << "";
    QTest::newRow("digest only, no key") << "none"
                                         << "digest only"
                                         << ""
                                         << "";
    QTest::newRow("digest only, no key, list changed") << "none"
                                                       << "digest only"
                                                       << "list" << mismatch;
    QTest::newRow("signed, no key, list changed") << "none"
                                                  << "signed"
                                                  << "list" << mismatch;
    // A configured key makes the signature compulsory: a reply without one is refused even though
    // the list itself is unchanged.
    QTest::newRow("three fields, key configured") << "publisher"
                                                  << "three fields"
                                                  << "" << missing;
    QTest::newRow("digest only, key configured") << "publisher"
                                                 << "digest only"
                                                 << "" << missing;
    // Number, size and digest are as signed, so the signature verifies; it is the comparison of
    // the file with the digest that refuses.
    QTest::newRow("list changed by one byte") << "publisher"
                                              << "signed"
                                              << "list" << mismatch;
    QTest::newRow("another key configured") << "other"
                                            << "signed"
                                            << "" << forged;
    QTest::newRow("signed by another key") << "publisher"
                                           << "signed"
                                           << "signer" << forged;
    QTest::newRow("number changed") << "publisher"
                                    << "signed"
                                    << "number" << forged;
    QTest::newRow("size changed") << "publisher"
                                  << "signed"
                                  << "size" << forged;
    // The file no longer matches this digest either, yet the reason is the signature. That fixes
    // the order: signature first, then digest.
    QTest::newRow("digest of another list, old signature") << "publisher"
                                                           << "signed"
                                                           << "digest" << forged;
    QTest::newRow("signature not Base64") << "publisher"
                                          << "signed"
                                          << "garbled" << forged;
    // Four characters are one whole Base64 group, so this is a shorter signature, whereas the '*'
    // of the row before lies outside the Base64 alphabet.
    QTest::newRow("signature cut short") << "publisher"
                                         << "signed"
                                         << "short" << forged;
    QTest::newRow("address changed: not covered, the name rule guards it") << "publisher"
                                                                           << "signed"
                                                                           << "address"
                                                                           << "";
}

void TestUpdateSignature::verifyList()
{
    QFETCH(QString, key);
    QFETCH(QString, reply);
    QFETCH(QString, change);
    QFETCH(QString, reason);

    QByteArray number = "10";
    // The list is 45 bytes long, so "45" is signed and the "size" change sends "44".
    QByteArray size = QByteArray::number(kList.size());
    QByteArray address = "https://h/update.txt";
    // Works on a copy, since replace() changes the array it is called on.
    const QByteArray changedList = QByteArray(kList).replace("10\n", "11\n");
    QByteArray digest = QCryptographicHash::hash(kList, QCryptographicHash::Sha256).toHex();
    QByteArray signature;
    QString error;
    // Signs the unaltered values. Only "signer" takes effect here, by choosing the other private
    // key.
    QVERIFY(UpdateSignature::sign(change == QLatin1String("signer") ? m_otherKey : m_publisherKey,
                                  UpdateFormat::signedPart(number, size, digest), &signature, &error));
    // These changes must come after the signing: the signature then still covers "10" while the
    // reply says "11". Made earlier, they would be signed too and nothing would be refused. "list"
    // is handled further down, where the file is written.
    if (change == QLatin1String("number"))
        number = "11";
    else if (change == QLatin1String("size"))
        size = QByteArray::number(kList.size() - 1);
    else if (change == QLatin1String("digest"))
        digest = QCryptographicHash::hash(changedList, QCryptographicHash::Sha256).toHex();
    else if (change == QLatin1String("garbled"))
        signature[3] = '*';
    else if (change == QLatin1String("short"))
        signature.chop(4);
    else if (change == QLatin1String("address"))
        address = "https://elsewhere/update.txt";

    QByteArray body = number + '@' + size + '@' + address;
    // Digest before signature, because the parser takes them by position as the fourth and fifth
    // field. "digest only" stops after the first.
    if (reply != QLatin1String("three fields"))
        body += '@' + digest;
    if (reply == QLatin1String("signed"))
        body += '@' + signature;
    // All rows share this path, so the list is written anew each time; a changed one left from an
    // earlier row would spoil the next.
    const QString listPath = m_sandbox->root() + QStringLiteral("/update.txt");
    TestFiles::writeAll(listPath, change == QLatin1String("list") ? changedList : kList);
    // "none" ends in an empty QString, which stands for no configured key.
    const QString configured = key == QLatin1String("publisher") ? m_publisherPublic
        : key == QLatin1String("other")                          ? m_otherPublic
                                                                 : QString();

    QString refused;
    const bool ok = UpdateSignature::verifyList(UpdateFormat::parseVersionReply(body), listPath, configured, &refused);
    // An empty reason means accepted. The comparison after it then also demands that refused was
    // left empty on success.
    QCOMPARE(ok, reason.isEmpty());
    QCOMPARE(refused, reason);
}

QTEST_GUILESS_MAIN(TestUpdateSignature)
#include "tst_updatesignature.moc"
