// Exclusion lists of the Exclude tab.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include "platform/logging.h"
#include "settings/exclusionlists.h"

#include <QDir>
#include <QListWidget>

namespace {

QStringList rowsOf(const QListWidget *list)
{
    QStringList rows;
    rows.reserve(list->count());
    for (int row = 0; row < list->count(); ++row)
        rows << list->item(row)->text();
    return rows;
}

// A failed save is told once, until a save succeeds: the list in the window stays as it is,
// and every later change tries again.
void writeRows(const QString &file, const QListWidget *list, bool *failedBefore)
{
    QString error;
    if (ExclusionLists::write(file, rowsOf(list), &error)) {
        *failedBefore = false;
        return;
    }
    qCWarning(lcSettings) << "exclusion list not saved:" << error;
    if (*failedBefore)
        return;
    *failedBefore = true;
    Dialogs::information(QObject::tr("The exclusion list could not be saved (%1).\nScans follow the saved "
                                     "list, so the change does not take effect until a later save succeeds.")
                             .arg(error));
}

} // namespace

void MainWindow::loadExclude()
{
    const QStringList folders = ExclusionLists::read(ExclusionLists::folderListFile(appLocation));
    ui->listWidget->addItems(folders);
    exclude_folder_list << folders;

    const QStringList files = ExclusionLists::read(ExclusionLists::fileListFile(appLocation));
    ui->listWidget_2->addItems(files);
    exclude_file_list << files;
}

void MainWindow::loadExcludeFolders()
{
    exclude_folder_list << ExclusionLists::read(ExclusionLists::folderListFile(appLocation));
}

void MainWindow::loadExcludeFiles()
{
    exclude_file_list << ExclusionLists::read(ExclusionLists::fileListFile(appLocation));
}

void MainWindow::saveExcludeFolders()
{
    writeRows(ExclusionLists::folderListFile(appLocation), ui->listWidget, &m_exclusionSaveFailed);
}

void MainWindow::saveExcludeFiles()
{
    writeRows(ExclusionLists::fileListFile(appLocation), ui->listWidget_2, &m_exclusionSaveFailed);
}

void MainWindow::on_pushButton_7_clicked()
{
    const QString folder = Dialogs::getExistingDirectory(this, tr("Select Folder"), QDir::currentPath(),
                                                         QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!folder.isEmpty())
        ui->listWidget->addItem(folder);
    saveExcludeFolders();
    // The scans follow the file, which is what the next start will read as well.
    exclude_folder_list.clear();
    loadExcludeFolders();
}

void MainWindow::on_pushButton_8_clicked()
{
    const QStringList files = Dialogs::getOpenFileNames(this, tr("Select Files"), QString());
    ui->listWidget_2->addItems(files);
    saveExcludeFiles();
    exclude_file_list.clear();
    loadExcludeFiles();
}

void MainWindow::on_pushButton_9_clicked()
{
    // The in-memory list keeps the entry until it is next read from the file.
    qDeleteAll(ui->listWidget->selectedItems());
    saveExcludeFolders();
}

void MainWindow::on_pushButton_11_clicked()
{
    qDeleteAll(ui->listWidget_2->selectedItems());
    saveExcludeFiles();
}
