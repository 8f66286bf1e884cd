// Times the window's folder scan, offscreen, with every label and progress update, inside
// a private sandbox of the system. Not a test: the benchmark script runs it.
//
//   scanfolder_bench --database FILE [--repeat N] FOLDER
#include "scanfixture.h"

#include "sandbox.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString database;
    int repeat = 1;
    QString folder;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--database") && i + 1 < args.size())
            database = args.at(++i);
        else if (args.at(i) == QLatin1String("--repeat") && i + 1 < args.size())
            repeat = qMax(1, args.at(++i).toInt());
        else
            folder = args.at(i);
    }
    if (database.isEmpty() || folder.isEmpty()) {
        std::fprintf(stderr, "usage: scanfolder_bench --database FILE [--repeat N] FOLDER\n");
        return 2;
    }

    Sandbox sandbox;
    // Verdicts are remembered as on this system: its writeback window, not a test's.
    qunsetenv("BREVALD_VERDICT_WINDOW_MS");
    QDir().mkpath(sandbox.root() + QStringLiteral("/proc/sys"));
    QFile::link(QStringLiteral("/proc/sys/vm"), sandbox.root() + QStringLiteral("/proc/sys/vm"));
    const QString target = sandbox.appDir() + QStringLiteral("/config/signature.db");
    QFile::remove(target);
    if (!QFile::copy(database, target)) {
        std::fprintf(stderr, "cannot copy the database\n");
        return 2;
    }

    MainWindow window;
    window.show();
    Ui::MainWindow *ui = MainWindowTestAccess::ui(window);
    for (int run = 0; run < repeat; ++run) {
        ui->tabWidget->setCurrentIndex(1);
        ui->groupBox->hide();
        ui->groupBox_2->show();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        MainWindowTestAccess::scanFolder(window, folder);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        std::printf("scanFolder %.3f s files %s threats %d\n", seconds, qPrintable(ui->files_count->text()),
                    ui->tableWidget->rowCount());
        std::fflush(stdout);
        ui->tableWidget->setRowCount(0);
    }
    return 0;
}
