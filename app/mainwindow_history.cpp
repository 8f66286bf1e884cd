// Threat history: the threat table, its file and the deletion of threats.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "history/safedelete.h"
#include "history/threathistory.h"

#include <QLoggingCategory>
#include <QTableWidgetItem>

namespace {

Q_LOGGING_CATEGORY(lcHistory, "brevald.history")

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

} // namespace

void MainWindow::appendThreatRow(const QString &name, const QString &path)
{
    QTableWidget *table = ui->tableWidget;
    const int row = table->rowCount();
    table->insertRow(row);
    auto *select = new QTableWidgetItem;
    select->setCheckState(Qt::Checked);
    table->setItem(row, SelectColumn, select);
    table->setItem(row, NameColumn, new QTableWidgetItem(name));
    table->setItem(row, PathColumn, new QTableWidgetItem(path));
    table->viewport()->update();
}

void MainWindow::saveThreatsToFile()
{
    const QTableWidget *table = ui->tableWidget;
    QVector<ThreatRecord> rows;
    rows.reserve(table->rowCount());
    for (int row = 0; row < table->rowCount(); ++row)
        rows.append({cellText(table, row, NameColumn), cellText(table, row, PathColumn), isTicked(table, row)});
    const ThreatHistory::SaveResult saved = ThreatHistory::save(ThreatHistory::filePath(appLocation), rows);
    // Nobody is told, as before; the table keeps its rows and the next save tries again.
    if (!saved.ok)
        qCWarning(lcHistory) << "threat history not saved:" << saved.message;
}

void MainWindow::loadThreatsFromFile()
{
    const QVector<ThreatRecord> rows = ThreatHistory::load(ThreatHistory::filePath(appLocation));
    for (const ThreatRecord &row : rows)
        appendThreatRow(row.name, row.path);
    ui->tableWidget->viewport()->update();
}

void MainWindow::deleteThreatFile(const QString &path)
{
    const SafeDelete::Outcome outcome = SafeDelete::deleteThreat(path, [this](const QString &digest) {
        ensureSignaturesLoaded();
        return signatureMatches(digest) > 0;
    });
    if (outcome != SafeDelete::Outcome::Deleted)
        qCDebug(lcHistory) << "threat file" << path << SafeDelete::describe(outcome);
}

void MainWindow::on_pushButton_4_clicked()
{
    QTableWidget *table = ui->tableWidget;
    for (int row = 0; row < table->rowCount();) {
        if (!isTicked(table, row)) {
            ++row;
            continue;
        }
        // The row goes whatever became of the file; the next row moves up into its place.
        deleteThreatFile(cellText(table, row, PathColumn));
        table->removeRow(row);
    }
    saveThreatsToFile();
}

void MainWindow::on_pushButton_3_clicked()
{
    QTableWidget *table = ui->tableWidget;
    for (int row = 0; row < table->rowCount(); ++row) {
        qCDebug(lcHistory) << "Delete All: row" << row << "check state" << checkStateAt(table, row);
        if (!isTicked(table, row))
            continue;
        // One ticked row is the confirmation: every row goes, ticked or not.
        while (table->rowCount() > 0) {
            deleteThreatFile(cellText(table, 0, PathColumn));
            table->removeRow(0);
        }
        break;
    }
    saveThreatsToFile();
}
