// The USB storage switch: the stored start type and the modprobe file that applies it.
#include "platform/usbstorage.h"

#include "platform/registry.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// Opens the key anew on each call, so it reports what is stored now. A missing value converts to
// 0, which matches neither 3 nor 4.
QVariant storedStart()
{
    return Platform::RegistryKey(Platform::UsbStorage::serviceKeyPath()).value(Platform::UsbStorage::startValueName());
}

using TestFiles::readAll;

} // namespace

// Each row replays a string of block and allow steps in a new sandbox and then checks both effects
// of the switch: the stored start type and the presence of the modprobe file. The last test makes
// the second effect impossible and expects the first one all the same.
class TestUsbStorage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void switchTo_data();
    void switchTo();
    void modprobeFolderUnusable();

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

void TestUsbStorage::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    // A failed check in init() keeps the test from running, so no switch is thrown unless the
    // modprobe file lies inside the sandbox and not in the system's own folder.
    QVERIFY(Platform::UsbStorage::modprobeFile().startsWith(m_sandbox->root()));
}

void TestUsbStorage::cleanup()
{
    m_sandbox.reset();
}

void TestUsbStorage::switchTo_data()
{
    QTest::addColumn<QString>("steps"); // b = block, a = allow
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("ruleFile");

    QTest::newRow("block") << QStringLiteral("b") << 4 << true;
    // Having no file to remove counts as success, and the start type is written even so.
    QTest::newRow("allow with nothing to remove") << QStringLiteral("a") << 3 << false;
    QTest::newRow("block then allow") << QStringLiteral("ba") << 3 << false;
    // Blocking again must succeed with the file already there.
    QTest::newRow("block twice") << QStringLiteral("bb") << 4 << true;
    QTest::newRow("allow then block") << QStringLiteral("ab") << 4 << true;
}

void TestUsbStorage::switchTo()
{
    QFETCH(QString, steps);
    QFETCH(int, start);
    QFETCH(bool, ruleFile);

    // Another file in the same folder, compared at the end: the switch may write and remove only
    // its own.
    const QString otherRules
        = m_sandbox->writeFile(QStringLiteral("etc/modprobe.d/sound.conf"), "options snd index=0\n");
    for (const QChar step : steps) {
        QString error;
        QVERIFY2(Platform::UsbStorage::setBlocked(step == QLatin1Char('b'), &error), qPrintable(error));
    }
    QCOMPARE(storedStart().toInt(), start);
    const QString file = Platform::UsbStorage::modprobeFile();
    QCOMPARE(QFile::exists(file), ruleFile);
    if (ruleFile) {
        const QByteArray rules = readAll(file);
        // Both drivers that serve USB disks, and loading refused outright, not only by alias.
        for (const char *line : {"install usb-storage /bin/false\n", "install uas /bin/false\n",
                                 "blacklist usb-storage\n", "blacklist uas\n"})
            QVERIFY2(rules.contains(line), line);
    }
    QCOMPARE(readAll(otherRules), QByteArray("options snd index=0\n"));
}

void TestUsbStorage::modprobeFolderUnusable()
{
    // A file where the folder should be: the start type is still stored, the failure is told.
    m_sandbox->writeFile(QStringLiteral("etc/modprobe.d"), "not a folder");
    QString error;
    QVERIFY(!Platform::UsbStorage::setBlocked(true, &error));
    QVERIFY(error.contains(Platform::UsbStorage::modprobeFile()));
    // A false result does not mean that nothing changed: 4 is stored although the modprobe file
    // could not be written.
    QCOMPARE(storedStart().toInt(), 4);
}

QTEST_GUILESS_MAIN(TestUsbStorage)
#include "tst_usbstorage.moc"
