// process.exe: lists every running process whose program file it can name, one
// "path$#pid" line (LF) each, in "file.txt" of the application folder, then ends.
//
// The application folder is the folder of this executable: the program starts us by the
// path "<application folder>/process.exe" and reads the list from the same folder, so
// writing beside ourselves always meets the reader, whatever the program's own name. (A
// symbolic link to this file writes beside the link's target: install a copy.)
//
// Exit code 0 when the list was written, 1 when it could not be; nobody reads it but a
// person at a terminal.
#include "protect/processguard.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString listFile = QDir(QCoreApplication::applicationDirPath()).filePath(ProcessGuard::listFileName());
    QString error;
    if (!ProcessGuard::writeList(listFile, ProcessGuard::runningProcesses(), &error)) {
        std::fprintf(stderr, "process.exe: cannot write %s: %s\n", qPrintable(listFile), qPrintable(error));
        return 1;
    }
    return 0;
}
