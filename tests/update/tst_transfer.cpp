/*
 * Runs Transfer against local servers, one with TLS and one without, and checks what ends up in
 * the result and in the target file. Before each test the target holds the word "earlier", so a
 * failed download can be recognised by that text still being there. The servers record their
 * requests, which lets the tests prove that the unencrypted one was not contacted at all. Most
 * tests trust the throw-away authority through trusting(), while trust() builds its options itself
 * to compare the ways of supplying that authority. The last test downloads a large generated body
 * and watches progress, content and memory use.
 */
#include "update/transfer.h"

#include "httpsserver.h"
#include "sandbox.h"
#include "testfiles.h"
#include "testpki.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <memory>

namespace {

// Serves both as the idle limit of the transfer and as the base of the time allowed for a whole
// download.
constexpr int kShortIdleMs = 1500;

using TestFiles::contentOf;

// Peak resident memory of this process in KiB, after resetting it when asked.
qint64 peakKiB(bool reset)
{
    // On Linux, writing 5 to clear_refs sets the peak back to the current resident size. The file
    // object ends with this block, which flushes the write before the status is read.
    if (reset) {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
    }
    QFile status(QStringLiteral("/proc/self/status"));
    // Without a readable /proc the result is -1, and the caller then leaves out its memory check.
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files in /proc report a size of 0, so the text is read in one go instead of by size.
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For "VmHWM:   20480 kB", mid(6) drops the label, trimming drops the padding, and the
        // part before the next space gives 20480.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class TestTransfer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadStoresOnlyCompleteBodies_data();
    void downloadStoresOnlyCompleteBodies();
    void fetchReturnsTheBody();
    void redirectsStayOnHttps_data();
    void redirectsStayOnHttps();
    void plainAddressIsNeverContacted();
    void trust_data();
    void trust();
    void refusedConnectionFails();
    void missingFolderFails();
    void largeBodyIsStreamed();

private:
    Transfer::Options trusting(int idleMs = Transfer::kDefaultIdleTimeoutMs) const;

    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<HttpsServer> m_server;
    std::unique_ptr<HttpsServer> m_plain;
    QString m_target;
};

void TestTransfer::initTestCase()
{
    qunsetenv("SSL_CERT_FILE");
    m_pki = std::make_unique<TestPki>();
    QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
}

void TestTransfer::init()
{
    m_sandbox = std::make_unique<Sandbox>();
    QVERIFY(m_sandbox->isValid());
    m_server = std::make_unique<HttpsServer>(*m_pki);
    QVERIFY(m_server->start());
    // Speaks HTTP without TLS. It exists to show that requests to it do not happen, even when it
    // has the wanted file.
    m_plain = std::make_unique<HttpsServer>(*m_pki, HttpsServer::Mode::Plain);
    QVERIFY(m_plain->start());
    // An existing file makes two things visible: success must replace it, failure must leave it
    // alone.
    m_target = m_sandbox->writeFile(QStringLiteral("download/update.txt"), "earlier");
}

void TestTransfer::cleanup()
{
    // The "env" row of trust() sets this variable. Clearing it here also works when a check fails
    // and leaves the test early; otherwise later tests would trust the authority without being
    // told to.
    qunsetenv("SSL_CERT_FILE");
    m_plain.reset();
    m_server.reset();
    m_sandbox.reset();
}

// Adds the throw-away authority to the trusted ones, without which the handshake with m_server is
// refused.
Transfer::Options TestTransfer::trusting(int idleMs) const
{
    Transfer::Options options;
    options.idleTimeoutMs = idleMs;
    options.extraCaCertificates = Transfer::extraAuthorities(m_pki->caFile(), QString());
    return options;
}

void TestTransfer::downloadStoresOnlyCompleteBodies_data()
{
    QTest::addColumn<HttpsServer::Response>("response");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("stored");

    HttpsServer::Response r;
    // The explicit length is needed because the text contains a NUL byte, at which a plain
    // conversion from a C string would stop.
    r.body = QByteArray("line one\r\nline two\n\0binary", 25);
    QTest::newRow("body stored byte for byte") << r << true << r.body;

    r = {};
    // Success with nothing in the body must still replace the earlier content. The folder listing
    // at the end of the test tells an empty file from a missing one.
    r.body = "";
    QTest::newRow("empty body gives an empty file") << r << true << QByteArray();

    r = {};
    r.body = "ends with the close";
    // Without a length the closing of the connection is the only mark of the end, so here a close
    // counts as complete.
    r.sendLength = false;
    QTest::newRow("no length announced") << r << true << r.body;

    r = {};
    r.status = 404;
    // The error page has a body of its own, which must not be stored as if it were the list.
    r.body = "not here";
    QTest::newRow("HTTP 404 keeps the earlier file") << r << false << QByteArray("earlier");

    r = {};
    r.status = 503;
    QTest::newRow("HTTP 503") << r << false << QByteArray("earlier");

    r = {};
    r.body = QByteArray(4000, 'x');
    // 4000 bytes are announced but the connection closes after 1000. Unlike in the row without a
    // length, this close must count as a failure.
    r.closeAfter = 1000;
    QTest::newRow("connection lost mid-body") << r << false << QByteArray("earlier");

    r = {};
    r.body = QByteArray(4000, 'x');
    // The connection stays open after 1000 bytes, so nothing but the idle limit can end the
    // transfer.
    r.stallAfter = 1000;
    QTest::newRow("silence mid-body") << r << false << QByteArray("earlier");

    r = {};
    r.body = "never";
    r.stallAfter = 0;
    QTest::newRow("silence after the headers") << r << false << QByteArray("earlier");

    r = {};
    r.stallBeforeHeaders = true;
    QTest::newRow("silence before the headers") << r << false << QByteArray("earlier");
}

void TestTransfer::downloadStoresOnlyCompleteBodies()
{
    QFETCH(HttpsServer::Response, response);
    QFETCH(bool, ok);
    m_server->route(QStringLiteral("/list/update.txt"), response);

    // Long enough that a loaded machine's handshake does not count as silence.
    Transfer transfer(trusting(kShortIdleMs));
    // The time is checked against 4 * 1500 = 6000 ms, which leaves room for the handshake on top
    // of one idle period of 1500 ms.
    QElapsedTimer clock;
    clock.start();
    const Transfer::Result result = transfer.download(QUrl(m_server->url(QStringLiteral("list/update.txt"))), m_target);
    QCOMPARE(result.ok, ok);
    // QTEST fetches the "stored" column of the current row itself, which is why there is no QFETCH
    // for it above.
    QTEST(contentOf(m_target), "stored");
    // A stalled transfer ends at the idle limit, not when the network layer gives up.
    QVERIFY2(clock.elapsed() < 4 * kShortIdleMs, qPrintable(QString::number(clock.elapsed())));
    // No temporary leftovers beside the target.
    QCOMPARE(QDir(QFileInfo(m_target).path()).entryList(QDir::Files), QStringList {QStringLiteral("update.txt")});
}

void TestTransfer::fetchReturnsTheBody()
{
    m_server->serve(QStringLiteral("/version.php"), "10@5@https://h/update.txt");
    Transfer transfer(trusting());
    const Transfer::Result answer = transfer.fetch(QUrl(m_server->url(QStringLiteral("version.php"))));
    QVERIFY2(answer.ok, qPrintable(answer.error));
    QCOMPARE(answer.body, QByteArray("10@5@https://h/update.txt"));
    QCOMPARE(answer.httpStatus, 200);

    // This path was never registered. The status must be reported although the fetch failed, and
    // the error page must not appear as a body.
    const Transfer::Result missing = transfer.fetch(QUrl(m_server->url(QStringLiteral("other.php"))));
    QVERIFY(!missing.ok);
    QCOMPARE(missing.httpStatus, 404);
    QVERIFY(missing.body.isEmpty());
}

void TestTransfer::redirectsStayOnHttps_data()
{
    QTest::addColumn<QString>("location"); // "PLAIN/" or "TLS/" prefix, or taken as is
    QTest::addColumn<bool>("ok");
    QTest::newRow("to https: followed") << "TLS/real/update.txt" << true;
    QTest::newRow("relative: followed") << "/real/update.txt" << true;
    QTest::newRow("to http: refused") << "PLAIN/real/update.txt" << false;
}

void TestTransfer::redirectsStayOnHttps()
{
    QFETCH(QString, location);
    QFETCH(bool, ok);
    // The prefix is replaced together with its slash, since the ports are known only once the
    // servers run: "TLS/real/update.txt" becomes the base address followed by "real/update.txt". A
    // relative location contains neither prefix and stays as it is.
    location.replace(QStringLiteral("TLS/"), m_server->baseUrl());
    location.replace(QStringLiteral("PLAIN/"), m_plain->baseUrl());
    m_server->redirect(QStringLiteral("/moved/update.txt"), location);
    m_server->serve(QStringLiteral("/real/update.txt"), "the list");
    // The plain server offers the same file, so a redirect wrongly followed would succeed and be
    // noticed, not fail for lack of a file.
    m_plain->serve(QStringLiteral("/real/update.txt"), "the list");

    Transfer transfer(trusting());
    const Transfer::Result result
        = transfer.download(QUrl(m_server->url(QStringLiteral("moved/update.txt"))), m_target);
    QCOMPARE(result.ok, ok);
    QCOMPARE(contentOf(m_target), ok ? QByteArray("the list") : QByteArray("earlier"));
    // Refusing the answer is not enough: no request may have gone out unencrypted.
    QVERIFY(m_plain->requests().isEmpty());
}

void TestTransfer::plainAddressIsNeverContacted()
{
    m_plain->serve(QStringLiteral("/update.txt"), "the list");
    Transfer transfer(trusting());
    QVERIFY(!transfer.download(QUrl(m_plain->url(QStringLiteral("update.txt"))), m_target).ok);
    QVERIFY(!transfer.fetch(QUrl(m_plain->url(QStringLiteral("update.txt")))).ok);
    // Keeps the event loop running for a moment, so that a request sent late would still be
    // recorded before the check.
    QTest::qWait(50);
    QVERIFY(m_plain->requests().isEmpty());
    QCOMPARE(contentOf(m_target), QByteArray("earlier"));
}

void TestTransfer::trust_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("ok");
    QTest::newRow("system roots only: refused") << "none" << false;
    QTest::newRow("installation bundle, absolute path") << "absolute" << true;
    QTest::newRow("installation bundle, relative to the application folder") << "relative" << true;
    QTest::newRow("installation bundle missing: refused") << "missing" << false;
    QTest::newRow("SSL_CERT_FILE") << "env" << true;
}

void TestTransfer::trust()
{
    QFETCH(QString, how);
    QFETCH(bool, ok);
    const QString appDir = m_sandbox->appDir();
    // The copy is there in every row. Only the "relative" row names it, so the "missing" row also
    // shows that a bundle lying in the folder is not picked up by itself.
    QFile::copy(m_pki->caFile(), appDir + QStringLiteral("/test-ca.pem"));

    QString bundle;
    if (how == QLatin1String("absolute"))
        bundle = m_pki->caFile();
    else if (how == QLatin1String("relative"))
        bundle = QStringLiteral("test-ca.pem");
    else if (how == QLatin1String("missing"))
        bundle = QStringLiteral("no-such-bundle.pem");
    else if (how == QLatin1String("env"))
        qputenv("SSL_CERT_FILE", QFile::encodeName(m_pki->caFile()));

    m_server->serve(QStringLiteral("/update.txt"), "trusted");
    // trusting() is not used here, as it would add the authority in every row and the refusals
    // could not be seen.
    Transfer::Options options;
    options.extraCaCertificates = Transfer::extraAuthorities(bundle, appDir);
    Transfer transfer(options);
    const Transfer::Result result = transfer.download(QUrl(m_server->url(QStringLiteral("update.txt"))), m_target);
    QCOMPARE(result.ok, ok);
    QCOMPARE(contentOf(m_target), ok ? QByteArray("trusted") : QByteArray("earlier"));
}

void TestTransfer::refusedConnectionFails()
{
    Transfer transfer(trusting());
    const Transfer::Result result = transfer.download(QUrl(refusedBaseUrl() + QStringLiteral("update.txt")), m_target);
    QVERIFY(!result.ok);
    // No HTTP answer ever arrived, so the status stays 0; this sets a failed connection apart from
    // an error sent by the server.
    QCOMPARE(result.httpStatus, 0);
    QCOMPARE(contentOf(m_target), QByteArray("earlier"));
}

void TestTransfer::missingFolderFails()
{
    // The list is available, so the missing folder is the only thing left that can make the
    // download fail. The folder must not be created on the way.
    m_server->serve(QStringLiteral("/update.txt"), "the list");
    Transfer transfer(trusting());
    const QString target = m_sandbox->root() + QStringLiteral("/no/such/folder/update.txt");
    QVERIFY(!transfer.download(QUrl(m_server->url(QStringLiteral("update.txt"))), target).ok);
    QVERIFY(!QFile::exists(target));
}

void TestTransfer::largeBodyIsStreamed()
{
    const qint64 size = 64LL * 1024 * 1024;
    HttpsServer::Response r;
    // The body follows HttpsServer::pattern(), which can be recomputed piece by piece. The test
    // therefore needs no 64 MiB copy of its own, which would spoil the memory measurement.
    r.generatedSize = size;
    m_server->route(QStringLiteral("/big/update.txt"), r);

    Transfer transfer(trusting());
    // Starts below zero so that a first report of 0 bytes counts as progress and not as a step
    // back.
    qint64 last = -1;
    bool monotonic = true;
    qint64 announced = 0;
    connect(&transfer, &Transfer::progress, this, [&](qint64 received, qint64 total) {
        monotonic = monotonic && received >= last;
        last = received;
        announced = total;
    });

    // The peak is reset right before the download, so that earlier tests cannot hide its growth,
    // and read again before the stored file is checked. The allowed growth of 32 * 1024 KiB is
    // half the size of the body.
    const qint64 before = peakKiB(true);
    const Transfer::Result result = transfer.download(QUrl(m_server->url(QStringLiteral("big/update.txt"))), m_target);
    const qint64 after = peakKiB(false);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.bytes, size);
    QVERIFY(monotonic);
    // The last report must reach the full size; a bar driven by it would otherwise stop short.
    QCOMPARE(last, size);
    QCOMPARE(announced, size);

    QFile stored(m_target);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.size(), size);
    QCryptographicHash expected(QCryptographicHash::Md5), actual(QCryptographicHash::Md5);
    // Both sides advance by 1 MiB, 64 times in all. The file is read in sequence without seeking,
    // so a short read would shift everything after it and change the digest. qMin() would shorten
    // the last piece if the size were not a multiple of 1 MiB.
    for (qint64 offset = 0; offset < size; offset += 1 << 20) {
        expected.addData(HttpsServer::pattern(offset, qMin<qint64>(1 << 20, size - offset)));
        actual.addData(stored.read(1 << 20));
    }
    QCOMPARE(actual.result(), expected.result());

#if !defined(__SANITIZE_ADDRESS__)
    // Holding the body in memory would add the whole 64 MiB; streaming keeps a few buffers.
    if (before > 0 && after > 0)
        QVERIFY2(after - before < 32 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(after - before)));
#else
    // AddressSanitizer keeps extra memory of its own, which makes the peak meaningless, so the
    // values are only marked as used to avoid warnings.
    Q_UNUSED(before);
    Q_UNUSED(after);
#endif
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
