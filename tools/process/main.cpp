// process.exe: lists every running process whose program file it can name, one
// "path$#pid" line (LF) each, in "file.txt" of the application folder, then ends.
//
// The list goes where the window reads it, its application folder, found the way the window
// finds it. On an installed copy that is the user's data folder while we stay in the
// installed one; started from a folder the user can write (the build's, or a copy in a
// window's own folder) it is the folder beside us, whatever the window's own name. (A
// symbolic link to this file writes beside the link's target: install a copy.)
//
// Exit code 0 when the list was written, 1 when it could not be; nobody reads it but a
// person at a terminal.
#include "platform/appfolder.h"
#include "platform/companions.h"
#include "platform/processlist.h"
#include "protect/processguard.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString listFile
        = QDir(Platform::appLocation(Platform::windowProgramName())).filePath(ProcessGuard::listFileName());
    QString error;
    if (!ProcessGuard::writeList(listFile, Platform::runningProcesses(), &error)) {
        std::fprintf(stderr, "process.exe: cannot write %s: %s\n", qPrintable(listFile), qPrintable(error));
        return 1;
    }
    return 0;
}
