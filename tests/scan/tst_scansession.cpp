// The scan session without a window: the requests waiting for a scan, one scan at a time,
// the stop request, the order in which a walk tells its files on one thread and on several,
// and the names and real locations of its finds.
#include "fixturedb.h"
#include "sandbox.h"
#include "testfiles.h"

#include "scan/scansession.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"
#include "settings/appconfig.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using TestFiles::md5;
using TestFiles::place;

HandOff::Request request(HandOff::Action action, const QString &path = QString())
{
    HandOff::Request r;
    r.action = action;
    r.path = path;
    return r;
}

// One judged file as a line: its path, matches, name and location.
QString line(const ScanSession::Judged &judged)
{
    QString text = judged.path;
    if (judged.matches > 0)
        text += QStringLiteral(" x%1 %2 @%3").arg(judged.matches).arg(judged.threatName, judged.location);
    return text;
}

} // namespace

class TestScanSession : public QObject
{
    Q_OBJECT

    Sandbox *m_sandbox = nullptr;
    QString m_tree;

    QString database() const { return m_sandbox->appDir() + QStringLiteral("/config/signature.db"); }

    void writeDatabase(const FixtureDb::Rows &rows)
    {
        QVERIFY(FixtureDb::create(database(), AppConfig::defaults().databasePassword, rows));
        QFile::remove(database() + QStringLiteral(".index"));
    }

    // A session matching the digests of these contents.
    static void load(ScanSession &session, const QList<QByteArray> &threats)
    {
        SignatureSet set;
        for (const QByteArray &content : threats)
            set.append(md5(content));
        session.setSignatures(std::move(set));
    }

    ScanSession::Options options(int threads) const
    {
        ScanSession::Options o;
        o.appLocation = m_sandbox->appDir();
        o.databasePassword = AppConfig::defaults().databasePassword;
        o.threads = threads;
        o.realLocation = [](const QString &path) {
            char *resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
            const QString real = resolved ? QFile::decodeName(resolved) : path;
            std::free(resolved);
            return real;
        };
        return o;
    }

    // Every judged file of a walk, as lines.
    QStringList walk(ScanSession &session, const QString &folder, int threads, bool *completed = nullptr,
                     const std::function<void()> &frame = std::function<void()>())
    {
        QStringList told;
        ScanSession::Consumer consumer;
        consumer.judged = [&](const ScanSession::Judged &judged) { told << line(judged); };
        consumer.frame = frame;
        const ScanSession::Outcome outcome = session.scanFolder(folder, options(threads), consumer);
        if (completed)
            *completed = outcome.completed;
        return told;
    }

private slots:
    void initTestCase()
    {
        m_sandbox = new Sandbox;
        QVERIFY(m_sandbox->isValid());
        m_tree = m_sandbox->root() + QStringLiteral("/tree");
        writeDatabase({{QStringLiteral("Evil"), md5("evil")}, {QStringLiteral("Worse"), md5("worse")}});
    }
    void cleanupTestCase() { delete m_sandbox; }

    void requestsWaitInOrder_data()
    {
        QTest::addColumn<QStringList>("arriving"); // while a scan runs
        QTest::addColumn<QStringList>("waiting");
        // s: judge a file, d: scan a folder, h: hide, w: show, q: quit.
        QTest::newRow("in the order they came")
            << QStringList {QStringLiteral("s:a"), QStringLiteral("d:b"), QStringLiteral("h"), QStringLiteral("q")}
            << QStringList {QStringLiteral("s:a"), QStringLiteral("d:b"), QStringLiteral("h"), QStringLiteral("q")};
        // A hide behind a file stays behind it, so the window the judgement shows is hidden
        // again; the same file asked for after the hide is judged again after it.
        QTest::newRow("hide after judge")
            << QStringList {QStringLiteral("s:a"), QStringLiteral("h"), QStringLiteral("s:a")}
            << QStringList {QStringLiteral("s:a"), QStringLiteral("h"), QStringLiteral("s:a")};
        QTest::newRow("the same twice in a row")
            << QStringList {QStringLiteral("s:a"), QStringLiteral("s:a"), QStringLiteral("h"), QStringLiteral("h"),
                            QStringLiteral("w")}
            << QStringList {QStringLiteral("s:a"), QStringLiteral("h"), QStringLiteral("w")};
    }
    void requestsWaitInOrder()
    {
        QFETCH(QStringList, arriving);
        QFETCH(QStringList, waiting);
        const auto parse = [](const QString &word) {
            const QChar kind = word.at(0);
            const QString path = word.mid(2);
            if (kind == QLatin1Char('s'))
                return request(HandOff::Action::JudgeFile, path);
            if (kind == QLatin1Char('d'))
                return request(HandOff::Action::ScanFolder, path);
            if (kind == QLatin1Char('h'))
                return request(HandOff::Action::Hide);
            if (kind == QLatin1Char('q'))
                return request(HandOff::Action::Quit);
            return request(HandOff::Action::Show);
        };
        ScanSession session;
        QVERIFY(!session.mustWait());
        QVERIFY(session.begin());
        for (const QString &word : arriving) {
            QVERIFY(session.mustWait());
            session.queue(parse(word));
        }
        session.end();
        // Nothing runs, but what came later still waits behind what is waiting.
        QCOMPARE(session.mustWait(), !waiting.isEmpty());
        QList<HandOff::Request> taken;
        while (session.hasWaiting())
            taken << session.takeWaiting();
        QList<HandOff::Request> expected;
        for (const QString &word : waiting)
            expected << parse(word);
        QCOMPARE(taken, expected);
        QVERIFY(!session.mustWait());
    }

    void queueIsBounded()
    {
        ScanSession session;
        QVERIFY(session.begin());
        for (int i = 0; i < ScanSession::kMaxWaiting; ++i)
            QCOMPARE(session.queue(request(HandOff::Action::JudgeFile, QString::number(i))),
                     ScanSession::Queued::Added);
        QCOMPARE(session.queue(request(HandOff::Action::JudgeFile, QStringLiteral("one more"))),
                 ScanSession::Queued::Refused);
        QCOMPARE(session.takeWaiting().path, QStringLiteral("0"));
    }

    void oneScanAtATime()
    {
        ScanSession session;
        QVERIFY(session.begin());
        QVERIFY(session.isRunning());
        QVERIFY(!session.begin());
        session.end();
        QVERIFY(!session.isRunning());
        QVERIFY(session.begin());
    }

    void walkOrderOnAnyNumberOfThreads_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("four") << 4;
        QTest::newRow("sixteen") << 16;
    }
    void walkOrderOnAnyNumberOfThreads()
    {
        QFETCH(int, threads);
        const QString root = m_tree + QStringLiteral("/order");
        if (!QDir(root).exists()) {
            // More files than the walk hands over at once, in folders of several levels,
            // threats among them, files the walk leaves out too.
            for (int i = 0; i < 1500; ++i) {
                const QString folder = root + QStringLiteral("/d%1/e%2").arg(i % 7).arg(i % 3);
                const QByteArray content = i % 97 == 0 ? QByteArray("evil") : QByteArray::number(i);
                place(folder + QStringLiteral("/f%1.exe").arg(i), content);
                place(folder + QStringLiteral("/f%1.txt").arg(i), content);
            }
        }
        ScanSession reference;
        load(reference, {"evil"});
        const QStringList expected = walk(reference, root, 1);
        QCOMPARE(expected.size(), 1500);
        QCOMPARE(expected.filter(QStringLiteral(" x1 Evil @")).size(), 16);

        ScanSession session;
        load(session, {"evil"});
        bool completed = false;
        QCOMPARE(walk(session, root, threads, &completed), expected);
        QVERIFY(completed);
    }

    void stopEndsTheWalkAtTheNextEntry_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("four") << 4;
    }
    void stopEndsTheWalkAtTheNextEntry()
    {
        QFETCH(int, threads);
        const QString root = m_tree + QStringLiteral("/stop%1").arg(threads);
        for (int i = 0; i < 300; ++i)
            place(root + QStringLiteral("/s%1.bin").arg(i, 3, 10, QLatin1Char('0')), QByteArray::number(i));
        ScanSession session;
        load(session, {"evil"});
        int frames = 0;
        QStringList told;
        ScanSession::Consumer consumer;
        consumer.judged = [&](const ScanSession::Judged &judged) { told << judged.path; };
        // Cancel in the first frame, which comes with the first entry: that entry is told,
        // no other.
        consumer.frame = [&] {
            if (++frames == 1)
                session.stopRequest() = true;
        };
        const ScanSession::Outcome outcome = session.scanFolder(root, options(threads), consumer);
        QVERIFY(!outcome.completed);
        QCOMPARE(frames, 1);
        QCOMPARE(told.size(), 1);
        // Still set for the operation that started the walk; the next walk clears it.
        QVERIFY(session.stopRequest());
        bool completed = false;
        QCOMPARE(walk(session, root, threads, &completed).size(), 300);
        QVERIFY(completed);
        QVERIFY(!session.stopRequest());
    }

    // A walk matches against the signatures it started with; one added meanwhile serves the
    // next walk, and the session's set is never changed under the walk.
    void signaturesAddedDuringAWalk()
    {
        const QString root = m_tree + QStringLiteral("/added");
        for (int i = 0; i < 300; ++i)
            place(root + QStringLiteral("/a%1.bin").arg(i, 3, 10, QLatin1Char('0')), i == 299 ? "worse" : "x");
        ScanSession session;
        load(session, {"evil"});
        bool added = false;
        const QStringList first = walk(session, root, 4, nullptr, [&] {
            if (!added)
                session.addSignature(md5("worse"));
            added = true;
        });
        QVERIFY(added);
        QCOMPARE(first.filter(QStringLiteral(" x1 ")), QStringList());
        QCOMPARE(session.signatures().matchCount(md5("worse")), 1);
        QCOMPARE(walk(session, root, 4).filter(QStringLiteral(" x1 ")).size(), 1);
    }

    // Clean verdicts are remembered where the walk is told, also when it runs on threads of
    // its own, and waited for by the next walk; a file replaced by another (renamed over it)
    // or rewritten is judged again.
    void rememberedVerdictsFollowTheFiles_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("four") << 4;
    }
    void rememberedVerdictsFollowTheFiles()
    {
        QFETCH(int, threads);
        const QString root = m_tree + QStringLiteral("/memory%1").arg(threads);
        for (int i = 0; i < 40; ++i)
            place(root + QStringLiteral("/m%1.bin").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i));
        place(m_tree + QStringLiteral("/spare%1/evil.bin").arg(threads), "evil");
        // Only files whose times lie in the past are remembered.
        QThread::msleep(VerdictCache::kSettleNs / 1000000 + 100);
        QFile::remove(VerdictCache::fileIn(m_sandbox->appDir()));

        ScanSession session;
        load(session, {"evil"});
        int remembered = 0;
        ScanSession::Consumer consumer;
        consumer.judged = [&](const ScanSession::Judged &judged) { remembered += judged.remembered ? 1 : 0; };
        QVERIFY(session.scanFolder(root, options(threads), consumer).completed);
        QCOMPARE(remembered, 0);
        QVERIFY(session.scanFolder(root, options(threads), consumer).completed);
        QCOMPARE(remembered, 40);

        QVERIFY(::rename(QFile::encodeName(m_tree + QStringLiteral("/spare%1/evil.bin").arg(threads)).constData(),
                         QFile::encodeName(root + QStringLiteral("/m07.bin")).constData())
                == 0);
        TestFiles::writeAll(root + QStringLiteral("/m31.bin"), "evil");
        QStringList found = walk(session, root, threads).filter(QStringLiteral(" x1 Evil @"));
        found.sort();
        QCOMPARE(found,
                 QStringList({root + QStringLiteral("/m07.bin x1 Evil @") + root + QStringLiteral("/m07.bin"),
                              root + QStringLiteral("/m31.bin x1 Evil @") + root + QStringLiteral("/m31.bin")}));
    }

    // The names and locations a walk keeps for its finds never stand for another file: a
    // link among regular files is resolved on its own, a linked folder to where it leads, a
    // changed link or a renamed database row is seen by the next walk.
    void findsAreNamedAndPlacedRightly_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("four") << 4;
    }
    void findsAreNamedAndPlacedRightly()
    {
        QFETCH(int, threads);
        const QString base = m_tree + QStringLiteral("/places%1").arg(threads);
        const QString real = base + QStringLiteral("/real");
        const QString other = base + QStringLiteral("/other");
        const QString elsewhere = base + QStringLiteral("/elsewhere");
        place(real + QStringLiteral("/a.bin"), "evil");
        place(real + QStringLiteral("/b.bin"), "worse");
        place(real + QStringLiteral("/c.bin"), "evil");
        place(elsewhere + QStringLiteral("/target.bin"), "worse");
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/target.bin"), real + QStringLiteral("/d.bin")));
        place(other + QStringLiteral("/a.bin"), "evil");
        const QString linked = base + QStringLiteral("/linked");
        QVERIFY(QFile::link(real, linked));

        ScanSession session;
        load(session, {"evil", "worse"});
        QStringList rows = walk(session, linked, threads);
        rows.sort();
        QCOMPARE(
            rows,
            QStringList({linked + QStringLiteral("/a.bin x1 Evil @") + real + QStringLiteral("/a.bin"),
                         linked + QStringLiteral("/b.bin x1 Worse @") + real + QStringLiteral("/b.bin"),
                         linked + QStringLiteral("/c.bin x1 Evil @") + real + QStringLiteral("/c.bin"),
                         linked + QStringLiteral("/d.bin x1 Worse @") + elsewhere + QStringLiteral("/target.bin")}));

        // The link now leads elsewhere, and the database calls the threat otherwise.
        QVERIFY(QFile::remove(linked));
        QVERIFY(QFile::link(other, linked));
        writeDatabase({{QStringLiteral("Renamed"), md5("evil")}, {QStringLiteral("Worse"), md5("worse")}});
        QCOMPARE(walk(session, linked, threads),
                 QStringList({linked + QStringLiteral("/a.bin x1 Renamed @") + other + QStringLiteral("/a.bin")}));
        writeDatabase({{QStringLiteral("Evil"), md5("evil")}, {QStringLiteral("Worse"), md5("worse")}});
    }
};

QTEST_GUILESS_MAIN(TestScanSession)
#include "tst_scansession.moc"
