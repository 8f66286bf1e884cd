// Scanning engine: signature database access, file verdict, folder scan.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "platform/filesystems.h"
#include "platform/logging.h"
#include "platform/nativename.h"
#include "protect/processguard.h"
#include "scan/archivescan.h"
#include "scan/delay.h"
#include "scan/digestpool.h"
#include "scan/filedigest.h"
#include "scan/folderscan.h"
#include "scan/folderwalk.h"
#include "scan/scanrules.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "scan/verdictcache.h"
#include "history/safedelete.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QLabel>
#include <QSet>

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace {

// While a folder walk runs, its labels and the progress bar change at every entry, far more
// often than a screen shows. Their texts are always set at once, but they are painted at
// most about twenty-five times a second: painting each entry would cost more than digesting
// it, and even sixty paints a second (the panel's group box and tab frame are drawn again
// under every label) took a sixth of a one-core scan.
// Their sizes are held for the walk too (the panel places them by hand, so nothing moves):
// a label whose size may change asks its panel for a new layout at every new text.
class PaintThrottle
{
public:
    explicit PaintThrottle(std::initializer_list<QWidget *> widgets)
    {
        for (QWidget *w : widgets) {
            m_widgets.push_back({w, w->updatesEnabled(), w->minimumSize(), w->maximumSize()});
            w->setUpdatesEnabled(false);
            w->setFixedSize(w->size());
        }
        m_clock.start();
    }
    ~PaintThrottle()
    {
        for (const Held &held : m_widgets) {
            held.widget->setMinimumSize(held.minimum);
            held.widget->setMaximumSize(held.maximum);
            held.widget->setUpdatesEnabled(held.wasEnabled);
        }
    }
    PaintThrottle(const PaintThrottle &) = delete;
    PaintThrottle &operator=(const PaintThrottle &) = delete;

    // Around the walk's event processing: when a frame's time has passed, the widgets take
    // paints again for that one round, so what changed is painted once, in one pass.
    void beforeEvents()
    {
        if (m_clock.elapsed() < kFrameMs)
            return;
        m_clock.restart();
        m_open = true;
        for (const Held &held : m_widgets) {
            if (held.wasEnabled) // otherwise an outer walk holds it and paints it
                held.widget->setUpdatesEnabled(true);
        }
    }
    void afterEvents()
    {
        if (!m_open)
            return;
        m_open = false;
        for (const Held &held : m_widgets) {
            if (held.wasEnabled)
                held.widget->setUpdatesEnabled(false);
        }
    }

private:
    static constexpr qint64 kFrameMs = 40;
    struct Held
    {
        QWidget *widget;
        bool wasEnabled;
        QSize minimum;
        QSize maximum;
    };
    std::vector<Held> m_widgets;
    QElapsedTimer m_clock;
    bool m_open = false;
};

// During a long digest the window goes on answering: the digest hands control to the event
// loop between its reads.
const FileDigest::Pause &keepAnswering()
{
    static const FileDigest::Pause pause = [] { QCoreApplication::processEvents(); };
    return pause;
}

// What a file judged on its own comes to; the callers differ only in what they show.
struct FileJudgement
{
    bool read = false;
    int matches = 0;
    QString name; // the threat's name when it matches
    QString hex; // the digest of what was read
    // Finds in its members: the threat name column's text ("NAME (in MEMBER)"), once per
    // matching listing.
    QStringList memberRows;
};

// The archive limits of the installation.
ArchiveScan::Limits archiveLimits(const AppConfig &config)
{
    return ArchiveScan::Limits::configured(config.archiveDepth, config.archiveMembers, config.archiveExpandedMiB,
                                           config.archiveMemberMiB);
}

// A file judged on its own is read only below the single-file ceiling, its members too when
// it is an archive; the name is looked up once, however many listings match.
FileJudgement judgeFile(const SignatureSet &signatures, const ArchiveScan::Limits &limits, const QString &path,
                        const std::function<QString(const QString &)> &lookupName)
{
    FileJudgement judged;
    ArchiveScan::Options options;
    options.signatures = &signatures;
    options.limits = limits;
    options.pause = keepAnswering();
    const ArchiveScan::Verdict verdict
        = ArchiveScan::judgeFile(Platform::nameToBytes(path), ScanRules::kSingleFileLimit, options);
    const FileDigest::Result &digest = verdict.file;
    if (!digest.ok) {
        if (digest.tooLarge)
            qCInfo(lcScan) << "not judged, larger than" << ScanRules::kSingleFileLimit << "bytes:" << path
                           << digest.size;
        return judged;
    }
    judged.read = true;
    judged.hex = digest.hex;
    if (digest.size > ScanRules::kLargeFileBytes)
        delay();
    judged.matches = signatures.matchCount(digest.md5, digest.hex);
    if (judged.matches > 0)
        judged.name = lookupName(digest.hex);
    for (const ArchiveScan::Member &member : verdict.archive.members) {
        if (member.kind != ArchiveScan::Member::Found) {
            qCInfo(lcScan).noquote() << path + QStringLiteral("//") + QString::fromUtf8(member.path)
                    + QStringLiteral(": ") + member.noteText();
            continue;
        }
        const QString row = ArchiveScan::threatName(lookupName(member.hex), member.path);
        for (int i = 0; i < member.matches; ++i)
            judged.memberRows << row;
    }
    return judged;
}

// The folder scan digests on every core; BREVALD_SCAN_THREADS asks for another number
// (1: the scan reads each file in its turn, in the window's thread).
int scanThreads()
{
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue("BREVALD_SCAN_THREADS", &ok);
    if (ok && asked >= 1 && asked <= 1024)
        return asked;
    return DigestPool::defaultThreads();
}

// The names of a folder scan's matches come from one connection of its own, held for the
// whole walk: opening the database again for every match (reading and deciphering its first
// pages anew) costs more than the match itself. It has a name of its own because the window
// opens and closes the default connection between entries (an update, a file judged on its
// own), which must not close this one; the number keeps a scan started inside another apart.
class ScanNames
{
public:
    ScanNames(const QString &file, const QString &password)
        : m_db(file, password, QStringLiteral("brevald_folder_scan_%1").arg(++s_scans))
    { }
    ~ScanNames() { close(); }
    ScanNames(const ScanNames &) = delete;
    ScanNames &operator=(const ScanNames &) = delete;

    // As a lookup on a connection of its own would: a database that cannot be opened gives
    // an empty name, and the next match tries to open it again. Copies of one file met in
    // the same walk take the name found for the first. A name not known yet is looked up in
    // one statement together with those of the matches ahead() tells: a statement costs far
    // more than a row.
    QString lookup(const QString &digest, const std::function<QStringList()> &ahead)
    {
        const auto known = m_names.constFind(digest);
        if (known != m_names.cend())
            return *known;
        if (!m_db.isOpen()) {
            close();
            m_registered = true;
            // The walk's lookups keep what they deciphered: the names of many matches lie in
            // the same pages.
            if (m_db.open()) {
                m_defaultCacheKiB = m_db.pageCacheKiB();
                m_db.setPageCacheKiB(qMax(m_defaultCacheKiB, kCacheKiB));
            }
        }
        QStringList wanted {digest};
        for (const QString &next : ahead()) {
            if (!m_names.contains(next))
                wanted.append(next);
        }
        const QHash<QString, QString> found = m_db.lookupNames(wanted);
        if (m_names.size() + found.size() > kMaxNames)
            m_names.clear();
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            if (!it->isEmpty())
                m_names.insert(it.key(), *it);
        }
        return found.value(digest);
    }

    static constexpr int kNamesAhead = 255;

private:
    void close()
    {
        if (!m_registered)
            return;
        // The handle serves later connections of the file, with the cache they expect.
        if (m_defaultCacheKiB > 0)
            m_db.setPageCacheKiB(m_defaultCacheKiB);
        m_defaultCacheKiB = 0;
        m_db.close();
        m_registered = false;
    }

    static constexpr int kMaxNames = 65536;
    static constexpr int kCacheKiB = 16 * 1024;
    int m_defaultCacheKiB = 0;
    static inline int s_scans = 0;
    SignatureDatabase m_db;
    QHash<QString, QString> m_names;
    bool m_registered = false;
};

// Where each match of one walk really lies, with every folder resolved once: resolving a
// whole path reads every link on the way again for each match. A file that is itself a link
// (or cannot be looked at) is resolved whole, as a single row would be. A file the walk met
// as a regular file is not looked at again: a link put in its place since then is no threat
// to the row, whose deletion follows no link.
class RealLocations
{
public:
    QString of(const FolderWalk::Entry &entry)
    {
        const QByteArray &nativePath = entry.nativePath;
        const int cut = nativePath.lastIndexOf('/');
        struct stat st;
        if (cut < 0 || (!entry.regular && (::lstat(nativePath.constData(), &st) != 0 || S_ISLNK(st.st_mode))))
            return SafeDelete::realLocation(Platform::nameFromBytes(nativePath));
        const QByteArray folder = nativePath.left(qMax(cut, 1));
        auto known = m_folders.constFind(folder);
        if (known == m_folders.cend()) {
            if (m_folders.size() >= kMaxFolders)
                m_folders.clear();
            QByteArray real = Platform::nameToBytes(SafeDelete::realLocation(Platform::nameFromBytes(folder)));
            if (!real.endsWith('/'))
                real += '/';
            known = m_folders.insert(folder, real);
        }
        return Platform::nameFromBytes(*known + nativePath.mid(cut + 1));
    }

private:
    static constexpr int kMaxFolders = 4096;
    QHash<QByteArray, QByteArray> m_folders;
};

} // namespace

void MainWindow::connOpen()
{
    SignatureDatabase(SignatureDatabase::fileIn(appLocation), m_config.databasePassword).open();
}

void MainWindow::connClose()
{
    SignatureDatabase(QString(), QString()).close();
}

QStringList MainWindow::loadDatabase()
{
    connOpen();
    // Through the same derived index as the console scanner: only an index of exactly this
    // database is taken, any other is made again from the table. Plain digests go to the
    // compact set only; md5_list keeps the entries of any other shape, which the substring
    // rule still has to see.
    SignatureSet loaded;
    SignatureDatabase(SignatureDatabase::fileIn(appLocation), QString()).loadIndexedInto(loaded);
    connClose();
    md5_list = loaded.oddEntries();
    m_signatures = std::move(loaded);
    return md5_list;
}

void MainWindow::ensureSignaturesLoaded(bool tellWhenNone)
{
    if (!m_signatures.isEmpty())
        return;
    loadDatabase();
    // The Home tab follows what the load found: a database that came back protects again.
    if (m_signatures.isEmpty() && tellWhenNone)
        noteNoSignatures();
    else
        showProtection(!m_signatures.isEmpty());
}

int MainWindow::signatureMatches(const QString &digest) const
{
    return m_signatures.matchCount(digest);
}

void MainWindow::addSignature(const QString &digest)
{
    // Before the first load the table itself is read at the next scan; adding now would
    // make the set look loaded and hide every other signature.
    if (m_signatures.isEmpty())
        return;
    const qsizetype oddBefore = m_signatures.oddEntries().size();
    m_signatures.append(digest);
    if (m_signatures.oddEntries().size() != oddBefore)
        md5_list.append(digest);
}

QString MainWindow::lookupThreatName(const QString &digest)
{
    connOpen();
    const QString name = SignatureDatabase(QString(), QString()).lookupName(digest);
    connClose();
    return name;
}

bool MainWindow::scanFile(QString path)
{
    ensureSignaturesLoaded();
    const FileJudgement judged = judgeFile(m_signatures, archiveLimits(m_config), path,
                                           [this](const QString &hex) { return lookupThreatName(hex); });
    if (!judged.read)
        return false;
    ui->file_name->setTextFormat(Qt::PlainText);
    ui->file_name->setText(path);
    ui->file_name->repaint();

    if (judged.matches == 0 && judged.memberRows.isEmpty())
        return false;
    if (judged.matches > 0)
        appendThreatRow(judged.name, path);
    for (const QString &row : judged.memberRows)
        appendThreatRow(row, path);
    ui->tableWidget->viewport()->update();
    ui->threat_count->setText(QString::number(ui->tableWidget->rowCount()));
    ui->threat_count->repaint();
    return true;
}

void MainWindow::scanFileRtp(QString path)
{
    judgeAndRecord(path, [](const QString &) { return true; });
}

void MainWindow::judgeAndRecord(const QString &path, const std::function<bool(const QString &)> &record)
{
    ensureSignaturesLoaded();
    const FileJudgement judged = judgeFile(m_signatures, archiveLimits(m_config), path,
                                           [this](const QString &hex) { return lookupThreatName(hex); });
    if (!judged.read || !record(judged.hex))
        return;
    // A digest listed more than once gives a row per listing, all under the same name.
    for (int i = 0; i < judged.matches; ++i) {
        appendThreatRow(judged.name, path);
        ui->tableWidget->viewport()->update();
    }
    for (const QString &row : judged.memberRows) {
        appendThreatRow(row, path);
        ui->tableWidget->viewport()->update();
    }
}

void MainWindow::scanFolder(QString path)
{
    QElapsedTimer myTimer;
    myTimer.start();
    ensureSignaturesLoaded();
    // Files judged clean by an earlier scan against these very signatures are not read again.
    const ArchiveScan::Limits limits = archiveLimits(m_config);
    VerdictCache verdicts(VerdictCache::fileIn(appLocation), m_signatures.identity() + limits.identity());
    verdicts.load();

    FolderScan::Settings settings;
    settings.threads = scanThreads();
    settings.cache = &verdicts;
    settings.excludedFiles = QSet<QString>(exclude_file_list.cbegin(), exclude_file_list.cend());
    settings.excludedFolders = QSet<QString>(exclude_folder_list.cbegin(), exclude_folder_list.cend());
    settings.pruned = Platform::virtualMountPoints();
    settings.pause = keepAnswering();
    settings.archiveLimits = limits;
    FolderScan scan(m_signatures, settings);
    ScanNames names(SignatureDatabase::fileIn(appLocation), m_config.databasePassword);
    RealLocations locations;
    // A folder on a virtual file system (/proc, /sys, ...) is walked as an empty one.
    scan.addFolder(path, !Platform::isOnVirtualFileSystem(path));
    int file_count = 0;
    int progressbar_count = 0;
    ui->file_name->setWordWrap(true);
    // A path is shown as the characters it is made of, never read as markup. The numbers
    // are plain too, which spares a look for markup at every entry.
    for (QLabel *label : {ui->file_name, ui->time_label, ui->files_count, ui->threat_count})
        label->setTextFormat(Qt::PlainText);

    _killLoopFlag = false;

    PaintThrottle paint({ui->time_label, ui->file_name, ui->files_count, ui->threat_count, ui->progressBar});
    qint64 shownMs = -1;
    QString shownTime;
    const auto beforeEntry = [&] {
        // The time is shown to the millisecond and several entries often pass within one: the
        // same time needs no new text, unless a walk inside this one showed its own meanwhile.
        const qint64 ms = myTimer.elapsed();
        if (ms != shownMs || ui->time_label->text() != shownTime) {
            shownMs = ms;
            shownTime = ScanRules::elapsedText(ms);
            ui->time_label->setText(shownTime);
        }
        // A stop request stays set when the walk ends on it: the operation that started the
        // walk reads it to start no further work, and clears it when it ends.
        if (_killLoopFlag)
            return false;
        paint.beforeEvents();
        QCoreApplication::processEvents();
        paint.afterEvents();
        return true;
    };
    // A find in an archive is a row of the outermost file, the member named with the threat.
    const auto memberFinds = [&](const FolderScan::Item &item) {
        for (const ArchiveScan::Member &member : item.archive.members) {
            if (member.kind != ArchiveScan::Member::Found) {
                qCInfo(lcScan).noquote() << item.entry.path + QStringLiteral("//") + QString::fromUtf8(member.path)
                        + QStringLiteral(": ") + member.noteText();
                continue;
            }
            const QString name
                = ArchiveScan::threatName(names.lookup(member.hex, [] { return QStringList(); }), member.path);
            const QString location = locations.of(item.entry);
            for (int i = 0; i < member.matches; ++i) {
                if (ScanRules::endsProcesses(item.entry.path))
                    send_to_terminal(ProcessGuard::imageKillCommand(item.entry.name));
                appendThreatRowAt(name, location);
                ui->threat_count->setText(QString::number(ui->tableWidget->rowCount()));
            }
        }
    };
    const auto onEntry = [&](const FolderScan::Item &item) {
        if (item.kind != FolderScan::Item::Judged)
            return;
        if (item.size > ScanRules::kLargeFileBytes)
            delay();

        ++file_count;
        progressbar_count = ScanRules::nextProgress(progressbar_count);
        ui->progressBar->setValue(progressbar_count);
        ui->file_name->setText(item.entry.path);
        ui->files_count->setText(QString::number(file_count));

        if (item.matches > 0) {
            const QString name = names.lookup(item.hex, [&] { return scan.matchedAhead(ScanNames::kNamesAhead); });
            // The row keeps the file's own bytes, which entry.path may have lost.
            const QString location = locations.of(item.entry);
            for (int i = 0; i < item.matches; ++i) {
                if (ScanRules::endsProcesses(item.entry.path))
                    send_to_terminal(ProcessGuard::imageKillCommand(item.entry.name));
                appendThreatRowAt(name, location);
                ui->tableWidget->viewport()->update();
                ui->threat_count->setText(QString::number(ui->tableWidget->rowCount()));
            }
        }
        if (!item.archive.members.empty())
            memberFinds(item);
    };
    if (!scan.run(beforeEntry, onEntry)) {
        ui->tabWidget->setCurrentIndex(2);
        ui->groupBox_2->hide();
        ui->groupBox->show();
        verdicts.save();
        return;
    }
    verdicts.save();
    // Folders the walk could not enter may hold threats: the user is told how many.
    const QList<FolderWalk::Failure> &failures = scan.failures();
    for (const FolderWalk::Failure &failure : failures)
        qCInfo(lcScan) << "folder not scanned:" << failure.path << std::strerror(failure.error);
    if (!failures.isEmpty())
        showBalloon(tr("Folders that could not be scanned: %1").arg(failures.size()));
}
