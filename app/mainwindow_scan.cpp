// The scans as the window shows them: the signature database's connection, a file judged on
// its own, the folder walk's panel. What is scanned and how is the scan session's.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "platform/logging.h"
#include "protect/processguard.h"
#include "scan/archivescan.h"
#include "scan/delay.h"
#include "scan/digestpool.h"
#include "scan/filedigest.h"
#include "scan/scanrules.h"
#include "scan/signaturedatabase.h"
#include "scan/signatureset.h"
#include "history/safedelete.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>

#include <cstring>
#include <vector>

namespace {

// While a folder walk runs, its labels and the progress bar change at every entry, far more
// often than a screen shows. They take paints only in the walk's frames (at most twenty-five
// a second): painting each entry would cost more than digesting it, and even sixty paints a
// second (the panel's group box and tab frame are drawn again under every label) took a
// sixth of a one-core scan.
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

    // Around a frame's event processing the widgets take paints, so what changed is painted
    // once, in one pass.
    void beforeEvents()
    {
        for (const Held &held : m_widgets) {
            if (held.wasEnabled) // otherwise an outer walk holds it and paints it
                held.widget->setUpdatesEnabled(true);
        }
    }
    void afterEvents()
    {
        for (const Held &held : m_widgets) {
            if (held.wasEnabled)
                held.widget->setUpdatesEnabled(false);
        }
    }

    static constexpr int kFrameMs = 40;

private:
    struct Held
    {
        QWidget *widget;
        bool wasEnabled;
        QSize minimum;
        QSize maximum;
    };
    std::vector<Held> m_widgets;
};

// During a long digest the window goes on answering: the digest hands control to the event
// loop between its reads.
const FileDigest::Pause &keepAnswering()
{
    static const FileDigest::Pause pause = [] { QCoreApplication::processEvents(); };
    return pause;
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
    m_session.setSignatures(std::move(loaded));
    return md5_list;
}

void MainWindow::ensureSignaturesLoaded(bool tellWhenNone)
{
    if (!m_session.signatures().isEmpty())
        return;
    loadDatabase();
    // The Home tab follows what the load found: a database that came back protects again.
    if (m_session.signatures().isEmpty() && tellWhenNone)
        noteNoSignatures();
    else
        showProtection(!m_session.signatures().isEmpty());
}

int MainWindow::signatureMatches(const QString &digest) const
{
    return m_session.signatures().matchCount(digest);
}

void MainWindow::addSignature(const QString &digest)
{
    // Before the first load the table itself is read at the next scan; adding now would
    // make the set look loaded and hide every other signature.
    if (m_session.signatures().isEmpty())
        return;
    const qsizetype oddBefore = m_session.signatures().oddEntries().size();
    m_session.addSignature(digest);
    if (m_session.signatures().oddEntries().size() != oddBefore)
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
    const ScanSession::FileJudgement judged = m_session.judgeFile(
        path, [this](const QString &hex) { return lookupThreatName(hex); }, keepAnswering());
    if (!judged.read)
        return false;
    ui->file_name->setTextFormat(Qt::PlainText);
    ui->file_name->setText(path);
    ui->file_name->repaint();

    if (judged.matches == 0 && judged.memberFinds.isEmpty())
        return false;
    if (judged.matches > 0)
        appendThreatRow(judged.threatName, path);
    for (const ScanSession::MemberFind &member : judged.memberFinds)
        appendThreatRow(member.threatName, path);
    ui->tableWidget->viewport()->update();
    ui->threat_count->setText(QString::number(ui->tableWidget->rowCount()));
    ui->threat_count->repaint();
    return true;
}

int MainWindow::scanFileRtp(QString path, QString *threatName)
{
    return judgeAndRecord(path, {}, threatName);
}

int MainWindow::judgeAndRecord(const QString &path, const std::function<bool(const QString &)> &record,
                               QString *threatName)
{
    ensureSignaturesLoaded();
    const ScanSession::FileJudgement judged = m_session.judgeFile(
        path, [this](const QString &hex) { return lookupThreatName(hex); }, keepAnswering());
    if (!judged.read)
        return -1;
    if (record && !record(judged.hex))
        return 0;
    // A digest listed more than once gives a row per listing, all under the same name.
    appendThreatRow(judged.threatName, path, judged.matches);
    int found = judged.matches;
    QString first = judged.matches > 0 ? judged.threatName : QString();
    for (const ScanSession::MemberFind &member : judged.memberFinds) {
        appendThreatRow(member.threatName, path, member.matches);
        if (found == 0)
            first = member.threatName;
        found += member.matches;
    }
    if (found > 0)
        ui->tableWidget->viewport()->update();
    if (threatName)
        *threatName = first;
    return found;
}

void MainWindow::scanFolder(QString path)
{
    QElapsedTimer myTimer;
    myTimer.start();
    ensureSignaturesLoaded();

    ScanSession::Options options;
    options.appLocation = appLocation;
    options.databasePassword = m_config.databasePassword;
    options.excludedFiles = exclude_file_list;
    options.excludedFolders = exclude_folder_list;
    options.threads = scanThreads();
    options.frameMs = PaintThrottle::kFrameMs;
    options.realLocation = &SafeDelete::realLocation;
    options.pause = keepAnswering();

    int file_count = 0;
    int progressbar_count = 0;
    ui->file_name->setWordWrap(true);
    // A path is shown as the characters it is made of, never read as markup. The numbers
    // are plain too, which spares a look for markup at every entry.
    for (QLabel *label : {ui->file_name, ui->time_label, ui->files_count, ui->threat_count})
        label->setTextFormat(Qt::PlainText);

    PaintThrottle paint({ui->time_label, ui->file_name, ui->files_count, ui->threat_count, ui->progressBar});
    // The elapsed time and the number of files scanned change at every entry, but no one can
    // see a text that is never painted: they are set at every frame, before anything else
    // runs (so whatever runs in the frame reads them as they stand at the entry told last),
    // and once more when the walk ends. The progress bar, the file's name, the rows and the
    // threat count follow every entry.
    int shownCount = 0;
    bool framed = false;
    const auto showCounts = [&] {
        ui->time_label->setText(ScanRules::elapsedText(myTimer.elapsed()));
        if (file_count != shownCount) {
            shownCount = file_count;
            ui->files_count->setText(QString::number(file_count));
        }
    };
    ScanSession::Consumer consumer;
    consumer.frame = [&] {
        framed = true;
        showCounts();
        paint.beforeEvents();
        QCoreApplication::processEvents();
        paint.afterEvents();
    };
    consumer.judged = [&](const ScanSession::Judged &item) {
        if (item.size > ScanRules::kLargeFileBytes)
            delay();

        ++file_count;
        progressbar_count = ScanRules::nextProgress(progressbar_count);
        ui->progressBar->setValue(progressbar_count);
        ui->file_name->setText(item.path);

        int found = item.matches;
        for (const ScanSession::MemberFind &member : item.memberFinds)
            found += member.matches;
        // A find in an archive ends the processes of the outermost file, the one on disk.
        for (int i = 0; i < found; ++i) {
            if (ScanRules::endsProcesses(item.path))
                send_to_terminal(ProcessGuard::imageKillCommand(item.fileName));
        }
        if (found > 0) {
            appendThreatRowAt(item.threatName, item.location, item.matches);
            for (const ScanSession::MemberFind &member : item.memberFinds)
                appendThreatRowAt(member.threatName, item.location, member.matches);
            ui->tableWidget->viewport()->update();
            ui->threat_count->setText(QString::number(ui->tableWidget->rowCount()));
        }
    };
    const ScanSession::Outcome outcome = m_session.scanFolder(path, options, consumer);
    if (framed)
        showCounts();
    if (!outcome.completed) {
        ui->tabWidget->setCurrentIndex(2);
        ui->groupBox_2->hide();
        ui->groupBox->show();
        return;
    }
    // Folders the walk could not enter may hold threats: the user is told how many.
    for (const FolderWalk::Failure &failure : outcome.failures)
        qCInfo(lcScan) << "folder not scanned:" << failure.path << std::strerror(failure.error);
    if (!outcome.failures.isEmpty())
        showBalloon(tr("Folders that could not be scanned: %1").arg(outcome.failures.size()));
}
