// Times the real-time watch of a Downloads folder that holds many files, offscreen, inside a
// private sandbox of the system. Not a test: the benchmark script runs it.
//
//   watch_bench --files N [--rounds R]
//
// Prints "watch on S s files N; new file S s; changed file S s; listing S s; warnings W":
// switching the watch on over the folder, handling the notification of one file that arrives
// in it and of one listed file that is written to (medians of R rounds), listing the folder
// alone (what every notification of it costs by rule), and the warnings written meanwhile.
#include "mainwindow.h"
#include "dialogs.h"
#include "sandbox.h"
#include "watchfixture.h"
#include "windowaccess.h"

#include "protect/folderwatch.h"
#include "platform/userfolders.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

std::atomic<int> g_warnings {0};
QtMessageHandler g_previous = nullptr;

void countWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        ++g_warnings;
    if (g_warnings <= 3 && g_previous)
        g_previous(type, context, message);
}

double seconds(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    int files = -1;
    int rounds = 20;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--files"))
            files = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--rounds"))
            rounds = qMax(1, args.at(i + 1).toInt());
    }
    if (files < 0) {
        std::fprintf(stderr, "usage: watch_bench --files N [--rounds R]\n");
        return 2;
    }

    Sandbox sandbox;
    Dialogs::setRecording(true);
    const QString folder = Platform::downloadsFolder();
    QString error;
    if (!WatchFixture::fillFolder(folder, files, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }

    MainWindow window;
    g_previous = qInstallMessageHandler(countWarnings);
    QElapsedTimer clock;
    clock.start();
    MainWindowTestAccess::setRealTime(window, true);
    const double on = seconds(clock);

    std::vector<double> arrivals, changes, listings;
    for (int round = 0; round < rounds; ++round) {
        const QString arrived = folder + QStringLiteral("/new-%1.bin").arg(round);
        QFile file(arrived);
        if (!file.open(QIODevice::WriteOnly) || file.write("new") != 3)
            return 2;
        file.close();
        clock.restart();
        window.directoryUpdated(folder);
        arrivals.push_back(seconds(clock));

        const QString listed = WatchFixture::filePath(folder, round % qMax(1, files));
        if (files > 0) {
            QFile old(listed);
            if (!old.open(QIODevice::Append) || old.write("+") != 1)
                return 2;
            old.close();
            clock.restart();
            window.fileUpdated(listed);
            changes.push_back(seconds(clock));
        }

        clock.restart();
        const QStringList listing = FolderWatch::entryListing(folder);
        listings.push_back(seconds(clock));
        if (listing.size() < files)
            return 2;
    }
    qInstallMessageHandler(g_previous);
    std::printf("watch on %.6f s files %d; new file %.6f s; changed file %.6f s; listing %.6f s; warnings %d\n", on,
                files, median(arrivals), median(changes), median(listings), int(g_warnings));
    return 0;
}
