// The window of an installed copy, driven from inside: the installed-layout test copies this
// program into the installed application folder and runs it as another user, so that it
// finds its folders exactly as the installed window does. One step per run:
//   installprobe save FILE     ticks settings, adds exclusions, judges FILE, saves all
//   installprobe show          prints what a new window loaded
//   installprobe update FILE   runs the update, then judges FILE
// Every step ends by printing the window's state, one "key=value" line each.
#include "mainwindow.h"
#include "windowaccess.h"
#include "ui_mainwindow.h"

#include "dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QTableWidget>

#include <cstdio>

namespace {

using Access = MainWindowTestAccess;

void save(MainWindow &window, const QString &file)
{
    Ui::MainWindow *ui = Access::ui(window);
    ui->mail_check->setChecked(true);
    ui->rw_check->setChecked(true);
    Access::saveSettings(window);
    ui->listWidget->addItem(QStringLiteral("/srv/excluded folder"));
    Access::saveExcludeFolders(window);
    ui->listWidget_2->addItem(QStringLiteral("/srv/excluded.exe"));
    Access::saveExcludeFiles(window);
    Access::scanFileRtp(window, file);
    Access::saveThreats(window);
}

void update(MainWindow &window, const QString &file)
{
    Access::clickUpdate(window);
    Access::scanFileRtp(window, file);
}

void print(const QString &key, const QString &value)
{
    std::printf("%s=%s\n", qPrintable(key), value.toUtf8().constData());
}

QStringList items(const QListWidget *list)
{
    QStringList result;
    for (int i = 0; i < list->count(); ++i)
        result << list->item(i)->text();
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Dialogs::setRecording(true);
    const QStringList args = app.arguments();
    const QString step = args.value(1);
    MainWindow window;
    if (step == QLatin1String("save"))
        save(window, args.value(2));
    else if (step == QLatin1String("update"))
        update(window, args.value(2));
    else if (step != QLatin1String("show"))
        return 2;

    Ui::MainWindow *ui = MainWindowTestAccess::ui(window);
    print(QStringLiteral("folder"), MainWindowTestAccess::location(window));
    print(QStringLiteral("mail"), QString::number(ui->mail_check->isChecked()));
    print(QStringLiteral("ransomware"), QString::number(ui->rw_check->isChecked()));
    print(QStringLiteral("excludedFolders"), items(ui->listWidget).join(QLatin1Char('|')));
    print(QStringLiteral("excludedFiles"), items(ui->listWidget_2).join(QLatin1Char('|')));
    QStringList rows;
    for (int row = 0; row < ui->tableWidget->rowCount(); ++row)
        rows << ui->tableWidget->item(row, 1)->text() + QLatin1Char(' ') + ui->tableWidget->item(row, 2)->text();
    print(QStringLiteral("history"), rows.join(QLatin1Char('|')));
    print(QStringLiteral("messages"), Dialogs::takeMessages().join(QLatin1Char('|')));
    return 0;
}
