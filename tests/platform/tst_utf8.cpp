// The one test of UTF-8: names kept as their bytes and the console scanner's printed paths
// both take a byte for text only when it starts a sequence this accepts.
#include "platform/nativename.h"
#include "platform/utf8.h"

#include <QtTest>

// Checks the length test for UTF-8 sequences and the conversion of file names from bytes to text
// and back. The first table covers the borders of valid UTF-8, with 0 as the answer for bytes that
// start no valid sequence. The second sends whole names through nameFromBytes() and nameToBytes()
// and requires the same bytes again, since a name that changes on the way would no longer lead to
// its file.
class TestUtf8 : public QObject
{
    Q_OBJECT

private slots:
    void sequenceLength_data();
    void sequenceLength();
    // A name's bytes come back from its text exactly, whatever they hold.
    void nameBytesRoundTrip_data();
    void nameBytesRoundTrip();
};

void TestUtf8::sequenceLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");
    QTest::newRow("ascii") << QByteArray("a") << 1;
    QTest::newRow("two bytes") << QByteArray("\xc3\xa9") << 2;
    QTest::newRow("three bytes") << QByteArray("\xe2\x82\xac") << 3;
    QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x98\x80") << 4;
    // These bytes encode U+10FFFF, the last code point; the next row would be U+110000.
    QTest::newRow("largest value") << QByteArray("\xf4\x8f\xbf\xbf") << 4;
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 0;
    QTest::newRow("no such lead") << QByteArray("\xf5\x80\x80\x80") << 0;
    // Overlong forms spell a value in more bytes than it needs: this one is 0x7F, which fits in
    // one byte. The next two are 0x7FF and 0xFFFF, which fit in two and three.
    QTest::newRow("overlong two") << QByteArray("\xc1\xbf") << 0;
    QTest::newRow("overlong three") << QByteArray("\xe0\x9f\xbf") << 0;
    QTest::newRow("overlong four") << QByteArray("\xf0\x8f\xbf\xbf") << 0;
    // This would be U+D800, the first surrogate; the row after it is U+D7FF, the last value before
    // them.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << 0;
    QTest::newRow("last before surrogates") << QByteArray("\xed\x9f\xbf") << 3;
    QTest::newRow("stray continuation") << QByteArray("\x80") << 0;
    // The lead byte promises three bytes but only two are there, so the size has to be checked
    // before the third is read.
    QTest::newRow("cut short") << QByteArray("\xe2\x82") << 0;
    QTest::newRow("continuation missing") << QByteArray("\xe2\x28\xac") << 0;
}

void TestUtf8::sequenceLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    // Plain char may be signed, which would make bytes from 0x80 up negative in range comparisons.
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    QCOMPARE(Platform::utf8SequenceLength(data, bytes.size(), 0), length);
}

void TestUtf8::nameBytesRoundTrip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("plain") << QByteArray("/home/a/b.exe");
    QTest::newRow("stray bytes") << QByteArray("/t/\xff\xfe.exe");
    // Decoders such as QString::fromUtf8() drop a leading byte-order mark, which would lose three
    // bytes of the name.
    QTest::newRow("byte-order mark first") << QByteArray("\xef\xbb\xbf/x");
    QTest::newRow("two marks first") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf/x");
    QTest::newRow("two marks after a stray byte") << QByteArray("/t/\xa5\xef\xbb\xbf\xef\xbb\xbf/c\x89");
    QTest::newRow("marks only") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf\xef\xbb\xbf");
    // The literal is split because a "b" directly after \xbf would be read as another hex digit.
    QTest::newRow("mark inside") << QByteArray("/a\xef\xbb\xbf\xef\xbb\xbf"
                                               "b");
}

void TestUtf8::nameBytesRoundTrip()
{
    QFETCH(QByteArray, bytes);
    QCOMPARE(Platform::nameToBytes(Platform::nameFromBytes(bytes)), bytes);
}

QTEST_GUILESS_MAIN(TestUtf8)
#include "tst_utf8.moc"
