// Threat history: the threat table, its file and the deletion of threats.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"
#include "quarantinedialog.h"

#include "history/quarantine.h"
#include "history/safedelete.h"
#include "history/threathistory.h"
#include "scan/archivescan.h"
#include "platform/logging.h"
#include "platform/nativename.h"

#include <QHeaderView>

#include <algorithm>
#include <QMap>
#include <QTableWidgetItem>
#include <QTimer>

namespace {

enum Column { SelectColumn = 0, NameColumn = 1, PathColumn = 2 };

QString cellText(const QTableWidget *table, int row, int column)
{
    const QTableWidgetItem *item = table->item(row, column);
    return item ? item->text() : QString();
}

Qt::CheckState checkStateAt(const QTableWidget *table, int row)
{
    const QTableWidgetItem *item = table->item(row, SelectColumn);
    return item ? item->checkState() : Qt::Unchecked;
}

bool isTicked(const QTableWidget *table, int row)
{
    return checkStateAt(table, row) == Qt::Checked;
}

// The path takes whatever width the other two columns leave, shortened in the middle when it
// does not fit, so rows that differ only at the end can still be told apart.
void setUpThreatTable(QTableWidget *table)
{
    table->horizontalHeader()->setSectionResizeMode(PathColumn, QHeaderView::Stretch);
    // A wrapped cell is cut at its end whatever the elide mode says.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
}

void addRow(QTableWidget *table, const QString &name, const QString &path)
{
    const int row = table->rowCount();
    table->insertRow(row);
    auto *select = new QTableWidgetItem;
    select->setCheckState(Qt::Checked);
    table->setItem(row, SelectColumn, select);
    // A find in an archive, "NAME (in MEMBER)", is longer than its column; either text cell
    // shows its whole text on hover.
    auto *nameItem = new QTableWidgetItem(name);
    nameItem->setToolTip(name);
    table->setItem(row, NameColumn, nameItem);
    auto *pathItem = new QTableWidgetItem(path);
    pathItem->setToolTip(path);
    table->setItem(row, PathColumn, pathItem);
}

// A row stays unless its threat is gone: deleted now, no file of that name any more, or what
// lies there now is no threat (a clean file, a folder, a pipe; left as it is).
bool threatIsGone(SafeDelete::Outcome outcome)
{
    switch (outcome) {
    case SafeDelete::Outcome::Deleted:
    case SafeDelete::Outcome::Missing:
    case SafeDelete::Outcome::NotRegularFile:
    case SafeDelete::Outcome::NotAThreat:
        return true;
    case SafeDelete::Outcome::LinkInPath:
    case SafeDelete::Outcome::Replaced:
    case SafeDelete::Outcome::Failed:
    case SafeDelete::Outcome::NotKept:
        break;
    }
    return false;
}

QString keptReason(SafeDelete::Outcome outcome, const QString &notKept)
{
    switch (outcome) {
    case SafeDelete::Outcome::NotKept:
        return QObject::tr("%1; a file is deleted only once the quarantine keeps it").arg(notKept);
    case SafeDelete::Outcome::LinkInPath:
        return QObject::tr("a symbolic link now lies on its path, and a deletion never follows one");
    case SafeDelete::Outcome::Replaced:
        return QObject::tr("the file changed while it was being checked");
    default:
        return QObject::tr("the file could not be read or deleted (no right to delete it, or a read error)");
    }
}

QString threatsKept(int count)
{
    return count == 1 ? QObject::tr("1 threat was not deleted and stays in the list")
                      : QObject::tr("%1 threats were not deleted and stay in the list").arg(count);
}

} // namespace

void MainWindow::appendThreatRow(const QString &name, const QString &path, int listings)
{
    // The row keeps where the file really is: its deletion follows no link.
    appendThreatRowAt(name, SafeDelete::realLocation(path), listings);
}

const ThreatHistory::RecordedThreats &MainWindow::recordedThreats()
{
    if (m_recordedThreatsStale) {
        const QTableWidget *table = ui->tableWidget;
        m_recordedThreats.clear();
        for (int row = 0; row < table->rowCount(); ++row)
            m_recordedThreats.add(cellText(table, row, NameColumn), cellText(table, row, PathColumn));
        m_recordedThreatsStale = false;
    }
    return m_recordedThreats;
}

void MainWindow::appendThreatRowAt(const QString &name, const QString &realPath, int listings)
{
    QTableWidget *table = ui->tableWidget;
    if (listings <= 0 || recordedThreats().contains(name, realPath))
        return;
    m_appendingThreat = true;
    for (int i = 0; i < listings; ++i)
        addRow(table, name, realPath);
    m_appendingThreat = false;
    m_recordedThreats.add(name, realPath);
    // Once the view has taken in the new row (its scroll range grows only then), it is brought
    // into view; a folder scan processes events between files, so this happens as rows arrive.
    // Scrolling lays the whole table out again (its row header measures up to two hundred of
    // its labels), which costs far more than the row: rows that arrive within one frame share
    // one scroll, and a steady stream still scrolls every frame. A table out of sight (a scan
    // shows its progress panel) is scrolled only a few times a second: nobody sees it move.
    static const QString scrollerName = QStringLiteral("brevald_scrollToNewest");
    auto *scroller = table->findChild<QTimer *>(scrollerName, Qt::FindDirectChildrenOnly);
    if (!scroller) {
        scroller = new QTimer(table);
        scroller->setObjectName(scrollerName);
        scroller->setSingleShot(true);
        QObject::connect(scroller, &QTimer::timeout, table, &QAbstractItemView::scrollToBottom);
    }
    if (!scroller->isActive())
        scroller->start(table->isVisible() ? 16 : 250);
    table->viewport()->update();
}

void MainWindow::saveThreatsToFile()
{
    const QTableWidget *table = ui->tableWidget;
    QVector<ThreatRecord> rows;
    rows.reserve(table->rowCount());
    for (int row = 0; row < table->rowCount(); ++row)
        rows.append({cellText(table, row, NameColumn), cellText(table, row, PathColumn), isTicked(table, row)});
    const QString file = ThreatHistory::filePath(appLocation);
    QString error;
    if (ThreatHistory::save(file, rows, &error)) {
        m_historySaveFailed = false;
        return;
    }
    qCWarning(lcHistory) << "threat history not saved:" << error;
    // The table keeps its rows and every later save tries again; the user is told once.
    if (m_historySaveFailed)
        return;
    m_historySaveFailed = true;
    Dialogs::information(tr("The threat history could not be saved (%1).\nThe rows stay in this window, "
                            "but they will be lost when the program ends unless a later save succeeds.")
                             .arg(error));
}

void MainWindow::loadThreatsFromFile()
{
    setUpThreatTable(ui->tableWidget);
    // Whatever changes the rows' names or paths, other than a find, is read again at the next
    // find: the table stays the one record of what was found.
    QAbstractItemModel *model = ui->tableWidget->model();
    const auto stale = [this] {
        if (!m_appendingThreat)
            m_recordedThreatsStale = true;
    };
    connect(model, &QAbstractItemModel::rowsRemoved, this, stale);
    connect(model, &QAbstractItemModel::rowsInserted, this, stale);
    connect(model, &QAbstractItemModel::modelReset, this, stale);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [stale](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                if (bottomRight.column() >= NameColumn && topLeft.column() <= PathColumn)
                    stale();
            });
    const QVector<ThreatRecord> rows = ThreatHistory::load(ThreatHistory::filePath(appLocation));
    for (const ThreatRecord &row : rows)
        addRow(ui->tableWidget, row.name, row.path);
    ui->tableWidget->viewport()->update();
}

void MainWindow::deleteThreatRows(bool everyRow)
{
    QTableWidget *table = ui->tableWidget;
    QVector<int> chosen;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (everyRow || isTicked(table, row))
            chosen.append(row);
    }
    if (chosen.isEmpty()) {
        saveThreatsToFile();
        return;
    }

    // Without signatures nothing can be told to be a threat: that must not read as "no longer
    // a threat", which would drop every row and leave every file.
    ensureSignaturesLoaded(false);
    if (m_session.signatures().isEmpty()) {
        qCWarning(lcHistory) << "deletion refused: no signature could be read";
        Dialogs::information(threatsKept(chosen.size())
                             + tr(": the signature database could not be read, so no file could be checked."));
        return;
    }

    const SafeDelete::ThreatTest isThreat = [this](const QString &digest) { return signatureMatches(digest) > 0; };
    Quarantine::Store quarantine(appLocation);
    QMap<QString, int> kept; // reason -> rows
    int keptRows = 0;
    QVector<int> gone;
    {
        // One flush of the quarantine for many files, each unlinked only after it; from the
        // last row up, as the rows always went.
        ArchiveScan::Options archive;
        archive.signatures = &m_session.signatures();
        archive.limits = m_session.archiveLimits();
        SafeDelete::Batch batch(quarantine, isThreat, [&archive](Platform::FileHandle file, qint64 size) {
            return ArchiveScan::holdsThreat(file, size, archive);
        });
        for (int k = chosen.size() - 1; k >= 0; --k) {
            const int row = chosen.at(k);
            const QString path = cellText(table, row, PathColumn);
            batch.add(Platform::nameToBytes(path), cellText(table, row, NameColumn),
                      [&, row, path](SafeDelete::Outcome outcome, const QString &notKept) {
                          qCDebug(lcHistory) << "threat file" << path << SafeDelete::describe(outcome);
                          if (threatIsGone(outcome)) {
                              gone.append(row);
                          } else {
                              ++kept[keptReason(outcome, notKept)];
                              ++keptRows;
                          }
                      });
        }
    }
    // From the last row up, so the rows still to go keep their numbers.
    std::sort(gone.begin(), gone.end());
    for (int k = gone.size() - 1; k >= 0; --k)
        table->removeRow(gone.at(k));
    saveThreatsToFile();
    if (keptRows == 0)
        return;
    QString text = threatsKept(keptRows) + QLatin1Char(':');
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        text += QStringLiteral("\n\u2022 %1: %2").arg(it.value()).arg(it.key());
    Dialogs::information(text);
}

void MainWindow::on_pushButton_4_clicked()
{
    deleteThreatRows(false);
}

void MainWindow::on_pushButton_3_clicked()
{
    // One ticked row is the confirmation: then every row is deleted, ticked or not.
    QTableWidget *table = ui->tableWidget;
    bool confirmed = false;
    for (int row = 0; row < table->rowCount() && !confirmed; ++row) {
        confirmed = isTicked(table, row);
        qCDebug(lcHistory).nospace() << "Delete All: row " << row << (confirmed ? " ticked" : " not ticked");
    }
    if (confirmed)
        deleteThreatRows(true);
    else
        saveThreatsToFile();
}

void MainWindow::on_quarantineButton_clicked()
{
    QuarantineDialog dialog(appLocation, this);
    // A restored file that is still a threat is the user's choice; it is left out of the
    // scans only when asked.
    dialog.setExclude([this](const QString &path) {
        ui->listWidget_2->addItem(path);
        saveExcludeFiles();
        exclude_file_list.clear();
        loadExcludeFiles();
    });
    dialog.exec();
}
