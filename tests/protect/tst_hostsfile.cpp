// The program's block in the hosts file, on real files inside the sandbox.
#include "protect/hostsfile.h"

#include "immutablefile.h"
#include "platform/systempaths.h"
#include "sandbox.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Marker lines as they stand on disk, line end included; the CR LF row builds its own from the
// bare markers.
const QByteArray begin = QByteArray(HostsFile::beginMarker) + '\n';
const QByteArray end = QByteArray(HostsFile::endMarker) + '\n';
const QByteArray userLines("127.0.0.1 localhost\n::1 localhost ip6-localhost\n");
// The comment line belongs to the shipped list and is expected inside the block unchanged.
const QByteArray blockList("# shipped block list\n0.0.0.0 bad.example\n0.0.0.0 worse.example\n");

using TestFiles::readAll;
using TestFiles::writeAll;

// Tells whether a file was replaced: a new file renamed over the old one brings another inode even
// if the bytes are equal. stat follows links, and a path that cannot be examined gives 0.
ino_t inodeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// Each test works on a fresh pair of paths, the hosts file and the shipped list, and creates just
// the files its case needs. HostsFile is called directly, without a window, and judged by its
// Result and by the bytes on disk.
class TestHostsFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void edits_data();
    void edits();
    void unchangedFileIsNotRewritten_data();
    void unchangedFileIsNotRewritten();
    void backupKeepsTheOriginal();
    void keepsModeAndLink();
    void unwritableHostsFile_data();
    void unwritableHostsFile();
    void namedPipeInPlace_data();
    void namedPipeInPlace();

private:
    std::unique_ptr<Sandbox> m_sandbox;
    QString m_hosts;
    QString m_list;
};

void TestHostsFile::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    // The sandbox has to exist before the path is asked for, since the path depends on it. The
    // check that follows stops the test before it could write to the machine's own hosts file.
    m_hosts = Platform::hostsFile();
    QVERIFY(m_hosts.startsWith(m_sandbox->root()));
    m_list = m_sandbox->appDir() + QStringLiteral("/hosts.txt");
    // Both paths start out empty, so that a row can mean "no such file" and link or mkfifo find
    // the name free. Removing a file that is not there does no harm.
    QFile::remove(m_hosts);
    QFile::remove(m_list);
}

void TestHostsFile::cleanup()
{
    m_sandbox.reset();
}

void TestHostsFile::edits_data()
{
    QTest::addColumn<bool>("hostsExists");
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("listExists");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("steps"); // "on" / "off", comma separated
    QTest::addColumn<bool>("hostsExistsAfter");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("ok"); // outcome of the last step

    const QByteArray nas("192.168.1.20 nas.home\n");
    const QByteArray ourBlock = begin + blockList + end;

    QTest::newRow("on keeps the user's lines")
        << true << userLines << true << blockList << "on" << true << userLines + ourBlock << true;
    QTest::newRow("on twice gives one block")
        << true << userLines << true << blockList << "on,on" << true << userLines + ourBlock << true;
    // The new block takes the old one's position, so the line after it stays after it: user lines,
    // block, nas.
    QTest::newRow("on replaces an older block where it stands")
        << true << userLines + begin + "0.0.0.0 old.example\n" + end + nas << true << blockList << "on" << true
        << userLines + ourBlock + nas << true;
    // The first block's place is kept and the second disappears: block a, user lines, block b, nas
    // becomes new block, user lines, nas.
    QTest::newRow("two blocks become one") << true << begin + "a\n" + end + userLines + begin + "b\n" + end + nas
                                           << true << blockList << "on" << true << ourBlock + userLines + nas << true;
    QTest::newRow("off removes the block and keeps the lines around it")
        << true << userLines + ourBlock + nas << true << blockList << "off" << true << userLines + nas << true;
    // The result must equal the starting file byte for byte, so switching leaves no blank lines or
    // markers behind.
    QTest::newRow("on then off gives back the user's file")
        << true << userLines << true << blockList << "on,off" << true << userLines << true;
    QTest::newRow("off on a file never touched")
        << true << userLines << true << blockList << "off" << true << userLines << true;
    QTest::newRow("off on an empty file")
        << true << QByteArray() << true << blockList << "off" << true << QByteArray() << true;
    QTest::newRow("block list with CR LF gives the platform's line ends")
        << true << userLines << true << QByteArray("0.0.0.0 a.example\r\n0.0.0.0 b.example\r\n") << "on" << true
        << userLines + begin + "0.0.0.0 a.example\n0.0.0.0 b.example\n" + end << true;
    QTest::newRow("block list whose last line has no line end")
        << true << userLines << true << QByteArray("0.0.0.0 a.example\n0.0.0.0 b.example") << "on" << true
        << userLines + begin + "0.0.0.0 a.example\n0.0.0.0 b.example\n" + end << true;
    // The user's line gets its line end first; otherwise the begin marker would be glued to
    // "localhost".
    QTest::newRow("user's last line without line end")
        << true << QByteArray("127.0.0.1 localhost") << true << blockList << "on" << true
        << QByteArray("127.0.0.1 localhost\n") + ourBlock << true;
    // Markers ending in CR LF must still be recognised. Both go with the "x" between them, while
    // the user's own lines keep their CR.
    QTest::newRow("user's CR LF lines stay as they are")
        << true
        << QByteArray("127.0.0.1 localhost\r\n") + QByteArray(HostsFile::beginMarker) + QByteArray("\r\nx\r\n")
            + QByteArray(HostsFile::endMarker) + QByteArray("\r\n::1 localhost\r\n")
        << true << blockList << "off" << true << QByteArray("127.0.0.1 localhost\r\n::1 localhost\r\n") << true;
    // Without an end marker there is no telling where the block stops, so just the marker line is
    // removed and nas stays.
    QTest::newRow("a lone begin marker does not swallow the user's lines")
        << true << userLines + begin + nas << true << blockList << "off" << true << userLines + nas << true;
    // The file is written and the step still reports failure, because the list could not be read.
    QTest::newRow("missing block list leaves an empty block")
        << true << userLines << false << QByteArray() << "on" << true << userLines + begin + end << false;
    // The old entries are not kept when the list is gone: the block is emptied just as on a first
    // switch.
    QTest::newRow("missing block list replaces an older block by an empty one")
        << true << userLines + ourBlock << false << QByteArray() << "on" << true << userLines + begin + end << false;
    QTest::newRow("missing hosts file, on")
        << false << QByteArray() << true << blockList << "on" << true << ourBlock << true;
    // Switching off must not create a hosts file where there was none.
    QTest::newRow("missing hosts file, off")
        << false << QByteArray() << true << blockList << "off" << false << QByteArray() << true;
}

void TestHostsFile::edits()
{
    QFETCH(bool, hostsExists);
    QFETCH(QByteArray, hosts);
    QFETCH(bool, listExists);
    QFETCH(QByteArray, list);
    QFETCH(QString, steps);
    QFETCH(bool, hostsExistsAfter);
    QFETCH(QByteArray, expected);
    QFETCH(bool, ok);

    // init removed both files, so a false flag needs no action here.
    if (hostsExists)
        writeAll(m_hosts, hosts);
    if (listExists)
        writeAll(m_list, list);

    HostsFile::Result result;
    const QStringList stepList = steps.split(QLatin1Char(','));
    // Each step overwrites the result, so only the last outcome is checked; earlier steps show
    // through the final content.
    for (const QString &step : stepList)
        result = step == QLatin1String("on") ? HostsFile::enable(m_hosts, m_list) : HostsFile::disable(m_hosts);

    QCOMPARE(result.ok, ok);
    // An error text is present exactly when the step failed.
    QCOMPARE(result.error.isEmpty(), ok);
    QCOMPARE(QFileInfo::exists(m_hosts), hostsExistsAfter);
    // For a file that does not exist readAll has to give empty bytes, as the last row expects.
    QCOMPARE(readAll(m_hosts), expected);
}

void TestHostsFile::unchangedFileIsNotRewritten_data()
{
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("on");

    QTest::newRow("off without a block") << userLines << false;
    QTest::newRow("on with the same block") << userLines + begin + blockList + end << true;
}

// Comparing bytes alone would miss a rewrite with equal content, so the inode is compared too. No
// backup may appear either, as there was no change to protect against.
void TestHostsFile::unchangedFileIsNotRewritten()
{
    QFETCH(QByteArray, hosts);
    QFETCH(bool, on);

    writeAll(m_hosts, hosts);
    writeAll(m_list, blockList);
    // Taken after the test's own write, so that only the call under test can change it.
    const ino_t before = inodeOf(m_hosts);

    const HostsFile::Result result = on ? HostsFile::enable(m_hosts, m_list) : HostsFile::disable(m_hosts);
    QVERIFY(result.ok);
    QVERIFY(!result.changed);
    QCOMPARE(inodeOf(m_hosts), before);
    QCOMPARE(readAll(m_hosts), hosts);
    QVERIFY(!QFileInfo::exists(HostsFile::backupPath(m_hosts)));
}

void TestHostsFile::backupKeepsTheOriginal()
{
    writeAll(m_hosts, userLines);
    writeAll(m_list, blockList);
    const QString backup = HostsFile::backupPath(m_hosts);
    // The backup lies in the hosts file's own folder.
    QCOMPARE(QFileInfo(backup).absolutePath(), QFileInfo(m_hosts).absolutePath());

    QVERIFY(HostsFile::enable(m_hosts, m_list).changed);
    QCOMPARE(readAll(backup), userLines);

    // Later changes, also after the user edited the file, keep the first original.
    writeAll(m_hosts, readAll(m_hosts) + "10.0.0.5 printer\n");
    // After this the file holds the user's lines and the printer but no block, so the next enable
    // meets what looks like a first use. The backup must still hold the file from before the first
    // change, without the printer.
    QVERIFY(HostsFile::disable(m_hosts).changed);
    QVERIFY(HostsFile::enable(m_hosts, m_list).changed);
    QCOMPARE(readAll(backup), userLines);
}

void TestHostsFile::keepsModeAndLink()
{
    // Other users' programs read the hosts file: replacing it must not take that away.
    const QString target = m_sandbox->root() + QStringLiteral("/etc/real-hosts");
    writeAll(target, userLines);
    QVERIFY(QFile::setPermissions(
        target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The link can be made because init cleared the name. The program gets the link's path and the
    // real file lies behind it.
    QVERIFY(QFile::link(target, m_hosts));
    writeAll(m_list, blockList);

    QVERIFY(HostsFile::enable(m_hosts, m_list).ok);
    QVERIFY(QFileInfo(m_hosts).isSymLink());
    // Read through the target's own path, which shows that the change went through the link and
    // not into a new file in its place.
    QCOMPARE(readAll(target), userLines + begin + blockList + end);
    // A temporary file readable by its owner alone, renamed into place, would lose this bit. The
    // next check shows that access was not widened instead.
    QVERIFY(QFileInfo(target).permissions() & QFileDevice::ReadOther);
    QVERIFY(!(QFileInfo(target).permissions() & QFileDevice::WriteOther));
}

// The hosts column is used only by the immutable rows; a folder has no content to compare.
void TestHostsFile::unwritableHostsFile_data()
{
    QTest::addColumn<bool>("folderInItsPlace");
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("on");

    QTest::newRow("immutable, on") << false << userLines << true;
    QTest::newRow("immutable, off") << false << userLines + begin + blockList + end << false;
    QTest::newRow("a folder in its place, on") << true << QByteArray() << true;
    QTest::newRow("a folder in its place, off") << true << QByteArray() << false;
}

void TestHostsFile::unwritableHostsFile()
{
    QFETCH(bool, folderInItsPlace);
    QFETCH(QByteArray, hosts);
    QFETCH(bool, on);

    writeAll(m_list, blockList);
    // Declared outside the branch so that the object lives through the calls and checks below.
    std::unique_ptr<ImmutableFile> lock;
    if (folderInItsPlace) {
        QVERIFY(QDir().mkpath(m_hosts));
    } else {
        writeAll(m_hosts, hosts);
        // Plain file permissions would not stop a superuser or a rename over the file. The
        // immutable attribute blocks both, so the write fails whoever runs the test.
        lock = std::make_unique<ImmutableFile>(m_hosts);
        if (!lock->isSet())
            QSKIP("the file system of the sandbox has no immutable attribute");
    }

    const HostsFile::Result result = on ? HostsFile::enable(m_hosts, m_list) : HostsFile::disable(m_hosts);
    QVERIFY(!result.ok);
    QVERIFY(!result.changed);
    // The message has to name the hosts file, in the folder case as well.
    QVERIFY(result.error.contains(m_hosts));
    if (folderInItsPlace)
        QVERIFY(QFileInfo(m_hosts).isDir());
    else
        QCOMPARE(readAll(m_hosts), hosts);
}

void TestHostsFile::namedPipeInPlace_data()
{
    QTest::addColumn<QString>("place"); // "hosts", "hosts link" or "block list"
    QTest::addColumn<bool>("on");

    QTest::newRow("hosts file, on") << "hosts" << true;
    QTest::newRow("hosts file, off") << "hosts" << false;
    QTest::newRow("hosts file a link to a pipe, on") << "hosts link" << true;
    QTest::newRow("hosts file a link to a pipe, off") << "hosts link" << false;
    // There is no "off" row for the list, since disable is not given its path.
    QTest::newRow("block list, on") << "block list" << true;
}

// With no writer at the other end, an open that waits for one would hang the switch (and
// the window) for ever.
void TestHostsFile::namedPipeInPlace()
{
    QFETCH(QString, place);
    QFETCH(bool, on);

    const bool inHostsPlace = place != QLatin1String("block list");
    // "hosts" puts the pipe at the hosts path itself and "block list" at the list's path. "hosts
    // link" puts it beside the hosts file, under its own name, for the link below to point to.
    const QString pipe = place == QLatin1String("hosts link")
        ? QFileInfo(m_hosts).absolutePath() + QStringLiteral("/pipe")
        : inHostsPlace ? m_hosts
                       : m_list;
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // True for the "hosts link" rows alone.
    if (pipe != m_hosts && inHostsPlace)
        QVERIFY(QFile::link(pipe, m_hosts));
    // The other file is an ordinary one, so that the pipe is the sole reason for a failure.
    if (inHostsPlace)
        writeAll(m_list, blockList);
    else
        writeAll(m_hosts, userLines);

    HostsFile::Result result;
    // The lambda fills in result, which is looked at only once this check has shown that the call
    // came back.
    QVERIFY2(TestFiles::returnsWithoutBlocking(
                 [&] { result = on ? HostsFile::enable(m_hosts, m_list) : HostsFile::disable(m_hosts); }, {pipe}),
             "the switch blocked");
    QVERIFY(!result.ok);
    // In the link rows too the message must name the hosts path that was passed in, and not the
    // pipe behind it.
    QVERIFY2(result.error.contains(inHostsPlace ? m_hosts : m_list), qPrintable(result.error));
    QVERIFY2(result.error.contains(QStringLiteral("named pipe")), qPrintable(result.error));
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(pipe).constData(), &st), 0);
    // The pipe must still be there, neither removed nor replaced by an ordinary file.
    QVERIFY(S_ISFIFO(st.st_mode));
    if (inHostsPlace) {
        QVERIFY(!result.changed);
    } else {
        // As with a missing block list: the block is there, empty.
        QCOMPARE(readAll(m_hosts), userLines + begin + end);
    }
}

// No window is involved, so the tests run without a GUI application and need no display.
QTEST_GUILESS_MAIN(TestHostsFile)
#include "tst_hostsfile.moc"
