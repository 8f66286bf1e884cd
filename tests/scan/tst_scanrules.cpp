// The fixed rules of a scan that are plain values: the elapsed time as the window shows it.
#include "scan/scanrules.h"

#include <QTest>

// Qt Test runs elapsedText once per row of elapsedText_data, comparing the seconds text with an
// exact string.
class TestScanRules : public QObject
{
    Q_OBJECT

private slots:
    void elapsedText_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0");
        QTest::newRow("half second") << qint64(500) << QStringLiteral("0.5");
        QTest::newRow("milliseconds kept") << qint64(12345) << QStringLiteral("12.345");
        // 1234.567 s has seven significant digits and six are kept, so it rounds to 1234.57.
        QTest::newRow("six digits") << qint64(1234567) << QStringLiteral("1234.57");
        QTest::newRow("whole") << qint64(100000000) << QStringLiteral("100000");
        // 1234567.89 s has seven digits before the point, more than the six kept, so the exponent
        // form appears.
        QTest::newRow("exponent") << qint64(1234567890) << QStringLiteral("1.23457e+06");
    }
    void elapsedText()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(ScanRules::elapsedText(ms), text);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestScanRules)
#include "tst_scanrules.moc"
