// The in-memory signature index against the plain substring rule it stands in for: every
// entry that contains the digest counts once, plain digests and odd entries alike.
#include "scan/signatureset.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// The rule the index must reproduce: every entry that contains the text counts once.
int bruteForceCount(const QStringList &entries, const QString &text)
{
    int count = 0;
    for (const QString &entry : entries) {
        if (entry.contains(text))
            ++count;
    }
    return count;
}

QString randomDigest(QRandomGenerator &random)
{
    QByteArray bytes(16, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(random.bounded(256));
    // A few digests share their first bytes, so probe runs and clusters are exercised.
    if (random.bounded(4) == 0)
        bytes[0] = bytes[1] = 0;
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

class TestSignatureSet : public QObject
{
    Q_OBJECT

private slots:
    void indexAgreesWithSubstringRule()
    {
        QRandomGenerator random(20240611);
        for (int round = 0; round < 6; ++round) {
            QStringList pool;
            for (int i = 0; i < 400; ++i)
                pool << randomDigest(random);
            pool << QString(32, QLatin1Char('0')); // the digest the index keeps apart

            QStringList entries;
            SignatureSet set;
            const int count = 2000 + round * 1500; // several foldings of the tail on the way
            // A loader's way: collected, then sorted once, then a few more one by one.
            const bool loaded = round % 2 == 1;
            if (loaded)
                set.reserve(count);
            for (int i = 0; i < count; ++i) {
                const QString digest = pool.at(random.bounded(pool.size()));
                QString entry;
                switch (random.bounded(12)) {
                case 0:
                    entry = digest + QLatin1Char(' ');
                    break; // trailing blank
                case 1:
                    entry = digest.toUpper();
                    break; // never matches
                case 2:
                    entry = QLatin1String("x") + digest;
                    break;
                case 3:
                    entry = digest.left(20);
                    break; // too short
                case 4:
                    entry = digest + pool.at(random.bounded(pool.size()));
                    break; // two in one
                case 5:
                    entry = QString();
                    break;
                default:
                    entry = digest;
                    break; // plain, often repeated
                }
                entries << entry;
                set.append(entry);
                if (loaded && i == count - 20)
                    set.seal();
            }
            QCOMPARE(set.size(), qsizetype(entries.size()));

            QStringList queries = pool;
            for (int i = 0; i < 50; ++i)
                queries << randomDigest(random); // absent
            queries << pool.first().toUpper() << pool.first().left(7) << pool.at(3).mid(5, 11) << QString()
                    << pool.first() + QLatin1Char(' ') << QStringLiteral("0000");
            for (const QString &query : qAsConst(queries)) {
                const int expected = bruteForceCount(entries, query);
                QCOMPARE(set.matchCount(query), expected);
                unsigned char raw[16];
                if (SignatureSet::parsePlainDigest(query, raw))
                    QCOMPARE(set.matchCount(raw, query), expected);
            }
        }
    }

    void plainEntriesStayOutOfTheTextList()
    {
        SignatureSet set;
        set.append(QStringLiteral("0123456789abcdef0123456789abcdef"));
        set.append(QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        set.append(QStringLiteral("0123456789abcdef0123456789abcdef "));
        QCOMPARE(set.size(), qsizetype(3));
        QCOMPARE(set.oddEntries(),
                 QStringList({QStringLiteral("0123456789ABCDEF0123456789ABCDEF"),
                              QStringLiteral("0123456789abcdef0123456789abcdef ")}));
        set.clear();
        QVERIFY(set.isEmpty());
        QCOMPARE(set.matchCount(QStringLiteral("0123456789abcdef0123456789abcdef")), 0);
    }
};

QTEST_GUILESS_MAIN(TestSignatureSet)
#include "tst_signatureset.moc"
