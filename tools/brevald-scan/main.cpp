// brevald-scan: the scanning engine on the command line.
//
//   brevald-scan [--threads N] [--database FILE] [--no-cache] [--no-summary] PATH...
//
// Folders are walked like the window's folder scan (the twelve name filters, hidden
// entries left out, files of 32 MiB or more passed over, the exclusion lists of the
// application folder); a file named on the command line is judged whatever its name and
// size, like a file handed to the window. Each find prints "PATH: NAME FOUND" (one line per
// matching signature entry, in walk order), then a summary. Exit code: 1 when something
// was found, otherwise 2 when an error occurred (unreadable database, missing path, bad
// option), otherwise 0. Clean verdicts are remembered in the application folder (see
// VerdictCache) unless --no-cache is given.
#include "scanpool.h"

#include "platform/locations.h"
#include "scan/folderwalk.h"
#include "scan/scanrules.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"
#include "settings/appconfig.h"
#include "settings/exclusionlists.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <cstdio>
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
    printLine(stderr, QStringLiteral("usage: brevald-scan [--threads N] [--database FILE] [--no-cache] [--no-summary] PATH..."));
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

    int threads = QThread::idealThreadCount();
    QString database;
    bool summary = true;
    bool remember = true;
    QStringList paths;
    const QStringList args = app.arguments().mid(1);
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (!optionsEnded && arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && arg == QLatin1String("--threads") && i + 1 < args.size()) {
            bool ok = false;
            threads = args.at(++i).toInt(&ok);
            if (!ok || threads < 1 || threads > 1024) {
                error(QStringLiteral("--threads takes a number from 1 to 1024"));
                return 2;
            }
        } else if (!optionsEnded && arg == QLatin1String("--database") && i + 1 < args.size()) {
            database = args.at(++i);
        } else if (!optionsEnded && arg == QLatin1String("--no-cache")) {
            remember = false;
        } else if (!optionsEnded && arg == QLatin1String("--no-summary")) {
            summary = false;
        } else if (!optionsEnded && (arg == QLatin1String("-h") || arg == QLatin1String("--help"))) {
            usage();
            return 0;
        } else if (!optionsEnded && arg.startsWith(QLatin1String("--"))) {
            error(QStringLiteral("unknown option ") + arg);
            usage();
            return 2;
        } else {
            paths << arg;
        }
    }
    if (paths.isEmpty()) {
        usage();
        return 2;
    }

    // The window program's data, whatever this program is called.
    const QString appFolder = Platform::appLocation(Platform::windowProgramName());
    const AppConfig config = AppConfig::load(appFolder);
    if (database.isEmpty())
        database = appFolder + QStringLiteral("config/signature.db");

    bool failed = false;
    QElapsedTimer loading;
    loading.start();
    SignatureSet signatures;
    SignatureDatabase db(database, config.databasePassword);
    if (db.open()) {
        db.loadIndexedInto(signatures);
        db.close();
    } else {
        error(QStringLiteral("cannot open the signature database ") + database);
        db.close();
        failed = true;
    }
    const qint64 loadNs = loading.nsecsElapsed();

    const QStringList excludedFolders = ExclusionLists::read(ExclusionLists::folderListFile(appFolder));
    const QStringList excludedFiles = ExclusionLists::read(ExclusionLists::fileListFile(appFolder));
    const QSet<QString> folderSet(excludedFolders.cbegin(), excludedFolders.cend());
    const QSet<QString> fileSet(excludedFiles.cbegin(), excludedFiles.cend());

    // Only a set that loaded can vouch for a clean verdict.
    std::unique_ptr<VerdictCache> cache;
    if (remember && !failed) {
        cache.reset(new VerdictCache(VerdictCache::fileIn(appFolder), signatures.identity()));
        cache->load();
    }

    qint64 scanned = 0;
    qint64 remembered = 0;
    qint64 threats = 0;
    QElapsedTimer scanning;
    scanning.start();
    {
        ScanPool pool(signatures, threads, [&](const ScanPool::Verdict &verdict) {
            if (!verdict.judged)
                return;
            ++scanned;
            if (verdict.remembered)
                ++remembered;
            for (int i = 0; i < verdict.matches; ++i) {
                // Open and close around each lookup, as the window does; the driver keeps
                // that cheap.
                QString name;
                if (db.open())
                    name = db.lookupName(verdict.hex);
                db.close();
                printLine(stdout, name.isEmpty() ? QString(verdict.path + QStringLiteral(": FOUND"))
                                                 : QString(verdict.path + QStringLiteral(": ") + name + QStringLiteral(" FOUND")));
                ++threats;
            }
        }, cache.get());

        const QStringList pruned = Platform::virtualMountPoints();
        for (const QString &path : qAsConst(paths)) {
            const QFileInfo info(path);
            if (!info.exists()) {
                error(path + QStringLiteral(": no such file or folder"));
                failed = true;
                continue;
            }
            if (!info.isDir()) {
                pool.submit(QFile::encodeName(path), path, -1);
                continue;
            }
            // A folder on a virtual file system (/proc, /sys, ...) is walked as an empty one.
            FolderWalk walk(path, pruned, !Platform::isOnVirtualFileSystem(path));
            while (walk.hasNext()) {
                const FolderWalk::Entry entry = walk.next();
                if (entry.isDir || fileSet.contains(entry.path) || folderSet.contains(entry.folder))
                    continue;
                pool.submit(entry.nativePath, entry.path, ScanRules::kFolderScanLimit);
            }
        }
        pool.finish();
    }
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
        printLine(stdout, QStringLiteral("Remembered clean: %1").arg(remembered));
        printLine(stdout, QStringLiteral("Loading time: ") + seconds(loadNs));
        printLine(stdout, QStringLiteral("Scan time: ") + seconds(scanning.nsecsElapsed()));
        printLine(stdout, QStringLiteral("Time: ") + seconds(total.nsecsElapsed()));
    }
    if (threats > 0)
        return 1;
    return failed ? 2 : 0;
}
