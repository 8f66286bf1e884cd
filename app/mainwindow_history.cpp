// Threat history: the threat table, its file and the deletion of threats.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "history/safedelete.h"
#include "history/threathistory.h"
#include "platform/logging.h"

#include <QHeaderView>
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
    table->setItem(row, NameColumn, new QTableWidgetItem(name));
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
        break;
    }
    return false;
}

QString keptReason(SafeDelete::Outcome outcome)
{
    switch (outcome) {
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

void MainWindow::appendThreatRow(const QString &name, const QString &path)
{
    // The row keeps where the file really is: its deletion follows no link.
    appendThreatRowAt(name, SafeDelete::realLocation(path));
}

void MainWindow::appendThreatRowAt(const QString &name, const QString &realPath)
{
    QTableWidget *table = ui->tableWidget;
    addRow(table, name, realPath);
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
    QMap<QString, int> kept; // reason -> rows
    int keptRows = 0;
    // From the last row up, so the rows still to do keep their numbers.
    for (int k = chosen.size() - 1; k >= 0; --k) {
        const int row = chosen.at(k);
        const QString path = cellText(table, row, PathColumn);
        const SafeDelete::Outcome outcome = SafeDelete::deleteThreat(path, isThreat);
        qCDebug(lcHistory) << "threat file" << path << SafeDelete::describe(outcome);
        if (threatIsGone(outcome)) {
            table->removeRow(row);
        } else {
            ++kept[keptReason(outcome)];
            ++keptRows;
        }
    }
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
    for (int row = 0; row < table->rowCount() && !confirmed; ++row)
        confirmed = isTicked(table, row);
    if (confirmed)
        deleteThreatRows(true);
    else
        saveThreatsToFile();
}
