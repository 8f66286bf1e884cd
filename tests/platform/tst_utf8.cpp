// The one test of UTF-8: names kept as their bytes and the console scanner's printed paths
// both take a byte for text only when it starts a sequence this accepts.
#include "platform/utf8.h"

#include <QtTest>

class TestUtf8 : public QObject
{
    Q_OBJECT

private slots:
    void sequenceLength_data();
    void sequenceLength();
};

void TestUtf8::sequenceLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");
    QTest::newRow("ascii") << QByteArray("a") << 1;
    QTest::newRow("two bytes") << QByteArray("\xc3\xa9") << 2;
    QTest::newRow("three bytes") << QByteArray("\xe2\x82\xac") << 3;
    QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x98\x80") << 4;
    QTest::newRow("largest value") << QByteArray("\xf4\x8f\xbf\xbf") << 4;
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 0;
    QTest::newRow("no such lead") << QByteArray("\xf5\x80\x80\x80") << 0;
    QTest::newRow("overlong two") << QByteArray("\xc1\xbf") << 0;
    QTest::newRow("overlong three") << QByteArray("\xe0\x9f\xbf") << 0;
    QTest::newRow("overlong four") << QByteArray("\xf0\x8f\xbf\xbf") << 0;
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << 0;
    QTest::newRow("last before surrogates") << QByteArray("\xed\x9f\xbf") << 3;
    QTest::newRow("stray continuation") << QByteArray("\x80") << 0;
    QTest::newRow("cut short") << QByteArray("\xe2\x82") << 0;
    QTest::newRow("continuation missing") << QByteArray("\xe2\x28\xac") << 0;
}

void TestUtf8::sequenceLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    QCOMPARE(Platform::utf8SequenceLength(data, bytes.size(), 0), length);
}

QTEST_GUILESS_MAIN(TestUtf8)
#include "tst_utf8.moc"
