#pragma once

#include "scan/archivescan.h"
#include "scan/digestpool.h"
#include "scan/filedigest.h"
#include "scan/folderwalk.h"
#include "scan/verdictcache.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class SignatureSet;

// The folder scan: walks each folder (FolderWalk), passes over the excluded files and
// folders, reads files below the folder-scan limit, answers from the remembered clean
// verdicts (VerdictCache) and matches the digests (SignatureSet), of an archive's members
// too (ArchiveScan). Files named on their own
// are judged whatever their name, below the single-file limit.
//
// Everything a caller shows happens in its own thread and in walk order, through two
// callbacks: beforeEntry() runs once per entry the walk returns (folders and excluded
// entries too) and may end the scan there; entry() tells what became of each entry that was
// not passed over, and of each folder the walk could not enter, in the order met. Digests
// may be computed ahead on other threads (DigestPool); an ended scan discards them.
class FolderScan
{
public:
    struct Item
    {
        enum Kind {
            Judged, // read and matched, or remembered clean
            Unread, // not a regular file, too large, vanished, or could not be read
            Failure, // a folder the walk could not enter, or a named path that cannot be reached
        };
        Kind kind = Judged;
        FolderWalk::Entry entry; // for a named path, name and folder are empty
        bool named = false; // named by the caller, not met by a walk
        bool remembered = false; // judged clean before, not read again
        qint64 size = 0; // bytes judged
        QString hex;
        unsigned char md5[16] = {};
        int matches = 0;
        // Why it was not judged (see FileDigest::Result), or the errno of a Failure.
        int error = 0;
        bool tooLarge = false;
        bool notRegular = false;
        // A clean verdict for the caller to remember (VerdictCache::remember) when the scan
        // leaves that to it (Settings::rememberClean); otherwise nothing to remember.
        VerdictCache::Probe probe;
        // When the file is an archive: the finds among its members and the notes on its
        // reading, in the order met. A file with a find here is one infected file.
        ArchiveScan::Findings archive;
    };
    using BeforeEntry = std::function<bool()>;
    using OnEntry = std::function<void(const Item &)>;

    struct Settings
    {
        int threads = 1;
        VerdictCache *cache = nullptr; // may be null
        QSet<QString> excludedFiles; // whole paths
        QSet<QString> excludedFolders; // a file directly in one of them is passed over
        QStringList pruned; // folders never entered (see FolderWalk)
        FileDigest::Pause pause; // keeps the caller answering while it waits
        // The scan remembers every clean verdict in the cache. False: the caller does, from
        // the item's probe (VerdictCache::remember), for instance on a less busy thread.
        bool rememberClean = true;
        bool archives = true; // judge the members of archives too
        ArchiveScan::Limits archiveLimits;
    };

    FolderScan(const SignatureSet &signatures, Settings settings);
    ~FolderScan();
    FolderScan(const FolderScan &) = delete;
    FolderScan &operator=(const FolderScan &) = delete;

    // What is scanned, in this order. enterRoot false walks the folder as an empty one.
    void addFolder(const QString &path, bool enterRoot = true);
    void addFile(const QByteArray &nativePath, const QString &path);
    // A named path that cannot be reached, told in its place.
    void addFailure(const QByteArray &nativePath, const QString &path, int error);

    // False when beforeEntry() ended the scan.
    bool run(const BeforeEntry &beforeEntry, const OnEntry &onEntry);

    // The digests of files already read ahead of the entry last told that match, at most
    // max, in walk order: for a caller that looks something up for several matches at once.
    QStringList matchedAhead(int max) const;

    // The folders the walks could not enter, in walk order.
    const QList<FolderWalk::Failure> &failures() const { return m_failures; }

private:
    struct Source;
    struct Pending;

    bool walkAhead();
    void queueFile(FolderWalk::Entry entry, bool named, qint64 sizeLimit);
    void queueWalkFailures();

    const SignatureSet &m_signatures;
    Settings m_settings;
    ArchiveScan::Options m_archives;
    std::deque<Source> m_sources;
    std::unique_ptr<FolderWalk> m_walk;
    int m_walkFailuresQueued = 0;
    std::deque<Pending> m_pending;
    std::unique_ptr<DigestPool> m_pool;
    QList<FolderWalk::Failure> m_failures;
};
