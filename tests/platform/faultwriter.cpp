// Rewrites one of the program's files over and over, alternating its two generations, until
// it is killed. The storage fault test kills it at random moments.
//
//   fault-writer KIND FOLDER
#include "faultstores.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 || !FaultStores::kinds().contains(args.at(1))) {
        std::fprintf(stderr, "usage: fault-writer KIND FOLDER\n");
        return 2;
    }
    const QString kind = args.at(1);
    const QString folder = args.at(2);
    for (unsigned round = 0;; ++round) {
        FaultStores::write(kind, folder, folder, int(round % 2));
        if (round == 0) {
            // The test starts counting once the first complete file is there.
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
