#pragma once

#include "platform/handoff.h"
#include "scan/archivescan.h"
#include "scan/filedigest.h"
#include "scan/folderwalk.h"
#include "scan/signaturedatabase.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class SignatureSet;

// A person's scans, whoever shows them (the window, the console scanner, a scan started on
// a schedule): what each kind of scan walks, one scan at a time and the requests that wait
// for it, in order, the stop request, the folder scan with the names and real locations of
// its finds, and the judgement of one file on its own. Nothing here draws: the folder scan
// hands each judged file to its caller, in walk order and in the caller's thread, and gives
// the caller a frame now and then to show what it was told and to answer its events.
class ScanSession
{
public:
    ScanSession();
    ~ScanSession();
    ScanSession(const ScanSession &) = delete;
    ScanSession &operator=(const ScanSession &) = delete;

    // --- What the scans walk ---
    // Every user's folder, the current user's hidden application data (the walk of the
    // first folder does not enter hidden folders), and the system's programs.
    static QStringList quickScanFolders();
    // Every file system a full scan enters.
    static QStringList fullScanFolders();

    // --- The signatures every scan matches ---
    // A scan matches against the set it started with: one loaded or added to meanwhile (an
    // update that lands during a walk) serves from the next scan on.
    const SignatureSet &signatures() const;
    void setSignatures(SignatureSet set);
    void addSignature(const QString &entry);
    // How far every scan reads into archives (the installation's limits).
    void setArchiveLimits(const ArchiveScan::Limits &limits) { m_archiveLimits = limits; }
    const ArchiveScan::Limits &archiveLimits() const { return m_archiveLimits; }

    // A find among an archive's members, recorded against the outermost file: its threat
    // name column reads "NAME (in MEMBER)", a row per matching listing.
    struct MemberFind
    {
        QString threatName;
        int matches = 0;
    };

    // --- One scan at a time, and the requests that wait for it ---
    // False while a scan runs: the caller starts nothing.
    bool begin();
    void end();
    bool isRunning() const { return m_running; }
    // A request that comes while a scan runs, or while others still wait, waits behind them:
    // requests are carried out once each, in the order they came, and a later one is never
    // undone by an earlier one carried out after it.
    bool mustWait() const { return m_running || !m_waiting.isEmpty(); }
    enum class Queued { Added, Repeated, Refused };
    // Queues the request; one equal to the last waiting adds nothing (it asks for what will
    // happen anyway), and beyond kMaxWaiting one is refused: a flood of launches must not
    // grow the queue without end.
    Queued queue(const HandOff::Request &request);
    bool hasWaiting() const { return !m_waiting.isEmpty(); }
    const HandOff::Request &nextWaiting() const { return m_waiting.constFirst(); }
    HandOff::Request takeWaiting();
    static constexpr int kMaxWaiting = 64;

    // --- The stop request ---
    // Set by Cancel; the running folder scan ends at its next entry and leaves it set, so the
    // operation that started the walk starts no further work and clears it when it ends.
    // Every folder scan clears it when it starts.
    bool &stopRequest() { return m_stop; }

    // --- The folder scan ---
    struct Judged
    {
        QString path; // as the walk spells it
        qint64 size = 0;
        bool remembered = false; // judged clean before, not read again
        int matches = 0; // one per matching signature entry
        QList<MemberFind> memberFinds; // when it is an archive, in the order met
        // Only for a match of the file or of a member:
        QString fileName;
        QString threatName; // empty when no row of the database holds the digest exactly
        QString location; // the path with every link resolved (see Options::realLocation)
    };
    struct Options
    {
        QString appLocation; // its remembered verdicts, and the database that names the finds
        QString databasePassword;
        QStringList excludedFiles; // whole paths
        QStringList excludedFolders; // a file directly in one of them is passed over
        int threads = 1; // digesting threads; above 1 the walk runs on a thread of its own too
        int frameMs = 40; // the least time between two frames
        // Where a found file really is, every link resolved; empty: where the walk met it.
        // Called on the walk's thread.
        std::function<QString(const QString &)> realLocation;
        // Keeps the caller answering while a digest in its own thread waits (one thread).
        FileDigest::Pause pause;
    };
    struct Consumer
    {
        // Each judged file, in walk order.
        std::function<void(const Judged &)> judged;
        // At the first entry, then at most once a frame time, also while the walk waits on
        // a slow file: the caller shows what it was told and lets its events run. A stop
        // request made there ends the walk before the next entry is told.
        std::function<void()> frame;
    };
    struct Outcome
    {
        bool completed = false; // false: ended on the stop request
        QList<FolderWalk::Failure> failures; // folders the walk could not enter, in walk order
    };
    // Walks the folder and tells the consumer, in the caller's thread. A folder on a virtual
    // file system (/proc, /sys, ...) is walked as an empty one.
    Outcome scanFolder(const QString &path, const Options &options, const Consumer &consumer);

    // The names of one walk's finds. They come from one connection of its own, held for the
    // whole walk: opening the database again for every match (reading and deciphering its
    // first pages anew) costs more than the match itself. It has a name of its own because
    // the window opens and closes the default connection between entries (an update, a file
    // judged on its own), which must not close this one. A connection belongs to the thread
    // that opened it: make, use and end it on the walk's thread.
    class ThreatNames
    {
    public:
        ThreatNames(const QString &databaseFile, const QString &password);
        ~ThreatNames();
        ThreatNames(const ThreatNames &) = delete;
        ThreatNames &operator=(const ThreatNames &) = delete;

        // As a lookup on a connection of its own would: a database that cannot be opened
        // gives an empty name, and the next match tries to open it again. Copies of one file
        // met in the same walk take the name found for the first. A name not known yet is
        // looked up in one statement together with those of the matches ahead() tells (see
        // FolderScan::matchedAhead, at most kAhead): a statement costs far more than a row.
        QString lookup(const QString &digest, const std::function<QStringList()> &ahead);

        static constexpr int kAhead = 255;

    private:
        void close();

        static constexpr int kMaxNames = 65536;
        static constexpr int kCacheKiB = 16 * 1024;
        static std::atomic<int> s_walks;
        int m_defaultCacheKiB = 0;
        SignatureDatabase m_db;
        QHash<QString, QString> m_names;
        bool m_registered = false;
    };

    // --- One file on its own ---
    struct FileJudgement
    {
        bool read = false;
        int matches = 0;
        QString threatName; // when it matches; looked up once however many entries match
        QString hex; // the digest of what was read
        QList<MemberFind> memberFinds; // when it is an archive
    };
    // Read only below the single-file ceiling (a larger file is noted in the log); after a
    // large file the caller's events run for a moment.
    FileJudgement judgeFile(const QString &path, const std::function<QString(const QString &)> &lookupName,
                            const FileDigest::Pause &pause = FileDigest::Pause()) const;

    // Waits until the remembered verdicts of the last folder scan are written.
    void finishSaving();

private:
    std::shared_ptr<SignatureSet> m_signatures;
    ArchiveScan::Limits m_archiveLimits;
    bool m_running = false;
    QList<HandOff::Request> m_waiting;
    bool m_stop = false;
    std::thread m_saving;
};
