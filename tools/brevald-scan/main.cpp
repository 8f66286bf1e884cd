// brevald-scan: the scanning engine on the command line.
//
//   brevald-scan [--threads N] [--database FILE] [--no-cache] [--no-summary] [--quarantine] PATH...
//
// Folders are walked like the window's folder scan (its name filters, hidden
// entries left out, files of 32 MiB or more passed over, the exclusion lists of the
// application folder); a file named on the command line is judged whatever its name, like
// a file handed to the window, below the single-file ceiling. Each find prints
// "PATH: NAME FOUND" (one line per matching signature entry, in walk order); a file or
// folder that could not be read prints "PATH: REASON. ERROR"; then a summary. Exit code: 1
// when something was found, otherwise 2 when an error occurred (a database that cannot be
// opened or holds no signature, a path that cannot be read, a bad option), otherwise 0.
// Clean verdicts are remembered in the application folder (see VerdictCache) unless
// --no-cache is given. With --quarantine every file found is moved into the user's
// quarantine, by the same safe deletion as the window's "Delete", and "PATH: quarantined"
// (or "PATH: not quarantined: REASON") follows its FOUND lines.
#include "history/quarantine.h"
#include "history/safedelete.h"
#include "platform/appfolder.h"
#include "platform/companions.h"
#include "platform/filestatus.h"
#include "platform/filesystems.h"
#include "platform/uniquefd_unix_p.h"
#include "scan/archivescan.h"
#include "platform/utf8.h"
#include "scan/digestpool.h"
#include "scan/filedigest.h"
#include "scan/filedigest_unix_p.h"
#include "scan/folderscan.h"
#include "scan/folderwalk.h"
#include "scan/scanrules.h"
#include "scan/scansession.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"
#include "settings/appconfig.h"
#include "settings/exclusionlists.h"
#include "update/versionfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace {

void printLine(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
}

void error(const QString &text)
{
    printLine(stderr, QStringLiteral("brevald-scan: ") + text);
}

void usage()
{
    printLine(stderr,
              QStringLiteral("usage: brevald-scan [--threads N] [--database FILE] [--no-cache] [--no-summary] "
                             "[--quarantine] PATH..."));
}

void help()
{
    static const char *const lines[] = {
        "usage: brevald-scan [OPTION]... PATH...",
        "Judges each file named and the files of the scanned kinds in each folder named.",
        "  --threads N      digest on N threads, 1 to 1024 (default: one per core)",
        "  --database FILE  the signature database (default: config/signature.db of the application folder)",
        "  --no-cache       judge every file again, without the remembered clean verdicts",
        "  --no-summary     print no summary at the end",
        "  --quarantine     move every file found into the quarantine (see brevald-quarantine)",
        "  --version        print the program's version and the signature database's",
        "  -h, --help       print this help",
        "  --               every later argument is a path",
        "Each find is a line \"PATH: NAME FOUND\", each file or folder that could not be read",
        "a line \"PATH: REASON. ERROR\". A find inside an archive has the PATH",
        "ARCHIVE//MEMBER; an archive read only in part is a note \"PATH: archive limit reached",
        "(...)\", \"PATH: encrypted\" or \"PATH: damaged\". In PATH a backslash is written \\\\, and a control",
        "character (a line break among them) or a byte that is not UTF-8 text as \\xHH, so",
        "that every line holds one whole path.",
        "Exit status: 1 when something was found, otherwise 2 when an error occurred, otherwise 0.",
    };
    for (const char *line : lines)
        printLine(stdout, QString::fromUtf8(line));
}

// The path as one line of text (see help()).
QByteArray printable(const QByteArray &path)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(path.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(path.constData());
    const int size = path.size();
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0xf];
    };
    for (int i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(c);
            else if (c == '\\')
                out += "\\\\";
            else
                out += char(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence that is not a C1 control character stays as it is.
        const int length = Platform::utf8SequenceLength(bytes, size, i);
        if (length == 0 || (c == 0xc2 && bytes[i + 1] <= 0x9f)) {
            escape(c);
            ++i;
            continue;
        }
        out.append(path.constData() + i, length);
        i += length;
    }
    return out;
}

void printPathLine(const QByteArray &path, const QByteArray &tail)
{
    const QByteArray line = printable(path) + tail + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
}

QByteArray reason(int error)
{
    if (error == EACCES || error == EPERM)
        return QByteArrayLiteral("Access denied");
    return QByteArray(std::strerror(error));
}

QString seconds(qint64 nanoseconds)
{
    return QString::number(double(nanoseconds) / 1e9, 'f', 3) + QStringLiteral(" s");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QElapsedTimer total;
    total.start();

    int threads = DigestPool::defaultThreads();
    QString database;
    bool summary = true;
    bool version = false;
    // Paths as the file system spells them: a name that is not text in the locale's
    // encoding must still be reached and printed as it is.
    QList<QByteArray> paths;
    bool remember = true;
    bool quarantine = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--threads" && hasValue) {
            bool ok = false;
            threads = QByteArray(argv[++i]).toInt(&ok);
            if (!ok || threads < 1 || threads > 1024) {
                error(QStringLiteral("--threads takes a number from 1 to 1024"));
                return 2;
            }
        } else if (!optionsEnded && arg == "--database" && hasValue) {
            database = QFile::decodeName(argv[++i]);
        } else if (!optionsEnded && arg == "--no-cache") {
            remember = false;
        } else if (!optionsEnded && arg == "--quarantine") {
            quarantine = true;
        } else if (!optionsEnded && arg == "--no-summary") {
            summary = false;
        } else if (!optionsEnded && arg == "--version") {
            version = true;
        } else if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            help();
            return 0;
        } else if (!optionsEnded && arg.startsWith("--")) {
            error(QStringLiteral("unknown option ") + QString::fromLocal8Bit(arg));
            usage();
            return 2;
        } else {
            paths << arg;
        }
    }

    // The window program's data, whatever this program is called.
    const QString appFolder = Platform::appLocation(Platform::windowProgramName());
    if (version) {
        const QString number = appFolder.isEmpty() ? QString() : VersionFile::read(appFolder);
        printLine(stdout, QStringLiteral("brevald-scan ") + QStringLiteral(BREVALD_VERSION));
        printLine(stdout,
                  QStringLiteral("Signature database version: ")
                      + (number.isEmpty() ? QStringLiteral("unknown") : number));
        return 0;
    }
    if (paths.isEmpty()) {
        usage();
        return 2;
    }

    const AppConfig config = AppConfig::load(appFolder);
    if (database.isEmpty())
        database = SignatureDatabase::fileIn(appFolder);

    QElapsedTimer loading;
    loading.start();
    SignatureSet signatures;
    SignatureDatabase db(database, config.databasePassword);
    // Without signatures nothing can be found: a scan would only pretend to protect.
    if (!db.open()) {
        db.close();
        error(QStringLiteral("cannot open the signature database ") + database
              + QStringLiteral(" (missing, damaged, or another password): nothing can be found"));
        return 2;
    }
    db.loadIndexedInto(signatures);
    db.close();
    if (signatures.isEmpty()) {
        error(QStringLiteral("the signature database ") + database
              + QStringLiteral(" holds no signature: nothing can be found"));
        return 2;
    }
    const qint64 loadNs = loading.nsecsElapsed();

    const QStringList excludedFolders = ExclusionLists::read(ExclusionLists::folderListFile(appFolder));
    const QStringList excludedFiles = ExclusionLists::read(ExclusionLists::fileListFile(appFolder));

    const ArchiveScan::Limits archiveLimits = ArchiveScan::Limits::configured(
        config.archiveDepth, config.archiveMembers, config.archiveExpandedMiB, config.archiveMemberMiB);

    // Only a set that loaded can vouch for a clean verdict.
    std::unique_ptr<VerdictCache> cache;
    if (remember) {
        // Remembered under the archive limits too: other limits judge archives otherwise.
        cache.reset(
            new VerdictCache(VerdictCache::fileIn(appFolder), signatures.identity() + archiveLimits.identity()));
        cache->load();
    }

    qint64 scanned = 0;
    qint64 remembered = 0;
    qint64 threats = 0;
    qint64 errors = 0;

    // Made only once something is found: a clean scan leaves no store behind. The files
    // found are kept in batches flushed to disk together, each unlinked only after that.
    std::unique_ptr<Quarantine::Store> store;
    std::unique_ptr<SafeDelete::Batch> batch;
    const SafeDelete::ThreatTest isThreat
        = [&signatures](const QString &digest) { return signatures.matchCount(digest) > 0; };
    const auto quarantined = [&errors](const QByteArray &path) {
        return [&errors, path](SafeDelete::Outcome outcome, const QString &notKept) {
            if (outcome == SafeDelete::Outcome::Deleted) {
                printPathLine(path, ": quarantined");
                return;
            }
            const QByteArray why = outcome == SafeDelete::Outcome::NotKept ? notKept.toUtf8()
                                                                           : QByteArray(SafeDelete::describe(outcome));
            printPathLine(path, ": not quarantined: " + why);
            ++errors;
        };
    };
    QElapsedTimer scanning;
    scanning.start();
    {
        FolderScan::Settings settings;
        settings.threads = threads;
        settings.cache = cache.get();
        settings.excludedFiles = QSet<QString>(excludedFiles.cbegin(), excludedFiles.cend());
        settings.excludedFolders = QSet<QString>(excludedFolders.cbegin(), excludedFolders.cend());
        settings.pruned = Platform::virtualMountPoints();
        settings.archiveLimits = archiveLimits;
        FolderScan scan(signatures, settings);
        ScanSession::ThreatNames names(database, config.databasePassword);
        for (const QByteArray &native : qAsConst(paths)) {
            const QString path = QFile::decodeName(native);
            // Opened first: a path longer than the system's limit is still reached.
            Platform::FileStatus status;
            {
                const Platform::Unix::UniqueFd named(FileDigest::openNative(native, O_PATH | O_CLOEXEC));
                if (!named.isValid()) {
                    scan.addFailure(native, path, errno);
                    continue;
                }
                status = Platform::statusOf(named.handle());
            }
            if (!status.ok) {
                scan.addFailure(native, path, status.errorCode);
                continue;
            }
            if (status.isFolder())
                // A folder on a virtual file system (/proc, /sys, ...) is walked as an empty one.
                scan.addFolder(path, !Platform::isOnVirtualFileSystem(path));
            else
                scan.addFile(native, path);
        }
        scan.run(FolderScan::BeforeEntry(), [&](const FolderScan::Item &item) {
            const QByteArray &nativePath = item.entry.nativePath;
            if (item.kind == FolderScan::Item::Failure) {
                printPathLine(nativePath, ": " + reason(item.error) + ". ERROR");
                ++errors;
                return;
            }
            if (item.kind == FolderScan::Item::Unread) {
                // A walk passes over what it may not judge, and over what vanished under it;
                // what was named, and what could not be read, the user is told.
                QByteArray why;
                if (item.error != 0 && (item.named || item.error != ENOENT))
                    why = reason(item.error);
                else if (item.named && item.tooLarge)
                    why = QByteArrayLiteral("Larger than ") + QByteArray::number(ScanRules::kSingleFileLimit >> 20)
                        + " MiB";
                else if (item.named && item.notRegular)
                    why = QByteArrayLiteral("Not a regular file");
                if (!why.isEmpty()) {
                    printPathLine(nativePath, ": " + why + ". ERROR");
                    ++errors;
                }
                return;
            }
            ++scanned;
            if (item.remembered)
                ++remembered;
            // The window's lookup: one name per file, however many entries match.
            const auto found = [&](const QByteArray &path, const QString &hex, int matches) {
                const QString name = matches > 0
                    ? names.lookup(hex, [&] { return scan.matchedAhead(ScanSession::ThreatNames::kAhead); })
                    : QString();
                for (int i = 0; i < matches; ++i) {
                    printPathLine(path, name.isEmpty() ? QByteArray(": FOUND") : ": " + name.toUtf8() + " FOUND");
                    ++threats;
                }
                return name;
            };
            QString name = found(nativePath, item.hex, item.matches);
            bool memberFound = false;
            for (const ArchiveScan::Member &member : item.archive.members) {
                const QByteArray path = ArchiveScan::joined(nativePath, member.path);
                if (member.kind == ArchiveScan::Member::Found) {
                    const QString memberName = found(path, member.hex, member.matches);
                    if (!memberFound && name.isEmpty())
                        name = ArchiveScan::threatName(memberName, member.path);
                    memberFound = true;
                } else {
                    printPathLine(path, ": " + member.noteText().toUtf8());
                }
            }
            if (quarantine && (item.matches > 0 || memberFound)) {
                if (!store) {
                    store.reset(new Quarantine::Store(appFolder));
                    batch.reset(new SafeDelete::Batch(*store, isThreat, [&](Platform::FileHandle file, qint64 size) {
                        ArchiveScan::Options archive;
                        archive.signatures = &signatures;
                        archive.limits = archiveLimits;
                        return ArchiveScan::holdsThreat(file, size, archive);
                    }));
                }
                batch->add(nativePath, name, quarantined(nativePath));
            }
        });
    }
    batch.reset(); // the last files found go now
    std::fflush(stdout);
    QString cacheError;
    if (cache && !cache->save(&cacheError))
        error(QStringLiteral("cannot keep the verdicts: ") + cacheError);

    if (summary) {
        printLine(stdout, QString());
        printLine(stdout, QStringLiteral("----------- SCAN SUMMARY -----------"));
        printLine(stdout, QStringLiteral("Signatures loaded: %1").arg(signatures.size()));
        printLine(stdout, QStringLiteral("Files scanned: %1").arg(scanned));
        printLine(stdout, QStringLiteral("Threats found: %1").arg(threats));
        printLine(stdout, QStringLiteral("Errors: %1").arg(errors));
        printLine(stdout, QStringLiteral("Remembered clean: %1").arg(remembered));
        printLine(stdout, QStringLiteral("Loading time: ") + seconds(loadNs));
        printLine(stdout, QStringLiteral("Scan time: ") + seconds(scanning.nsecsElapsed()));
        printLine(stdout, QStringLiteral("Time: ") + seconds(total.nsecsElapsed()));
    }
    if (threats > 0)
        return 1;
    return errors > 0 ? 2 : 0;
}
