// rclean.exe: removes from the machine-wide and the current user's "RunOnce" keys every
// entry that does not point into a "Program Files" folder, by the rule the program applies
// to the "Run" keys just before it starts us. Takes no arguments and reports nothing to the
// program; a key the store refuses to change (the machine-wide one for a normal user) is
// left as it is and named on the error output for a person at a terminal.
#include "protect/startupcleaner.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int refused = 0;
    const QStringList keys = StartupCleaner::runOnceKeys();
    for (const QString &key : keys) {
        const StartupCleaner::KeyResult result = StartupCleaner::cleanKey(key);
        for (const QString &name : result.failed) {
            std::fprintf(stderr, "rclean.exe: cannot remove %s from %s\n", qPrintable(name), qPrintable(key));
            ++refused;
        }
    }
    return refused == 0 ? 0 : 1;
}
