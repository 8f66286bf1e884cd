// "cmd.exe" for Unix: runs the interpreter lines of the device cleaning on one mounted
// volume. Exit code 0 when the switch to the volume succeeded, 1 otherwise.
#include "commandline.h"
#include "volumeops.h"

#include "history/quarantine.h"
#include "platform/appfolder.h"
#include "platform/companions.h"
#include "protect/devicecleaner.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const CmdScript::Script script = CmdScript::parse(app.arguments().mid(1));
    if (!script.ok) {
        std::fprintf(stderr, "cmd.exe: %s\n", qPrintable(script.error));
        return 1;
    }

    VolumeOps::Volume volume;
    QString error;
    if (!VolumeOps::Volume::open(script.volume, &volume, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    // Every file deleted goes to the quarantine of the user running the window first; the
    // window names its application folder, and where the files kept back are to be told.
    const QByteArray owner = qgetenv(DeviceCleaner::kQuarantineVariable);
    Quarantine::Store quarantine(owner.isEmpty() ? Platform::appLocation(Platform::windowProgramName())
                                                 : QFile::decodeName(owner));
    QList<VolumeOps::Volume::KeptBack> keptBack;

    for (const CmdScript::Command &command : script.commands) {
        switch (command.kind) {
        case CmdScript::Command::List:
            volume.list(stdout);
            break;
        case CmdScript::Command::Attributes:
            volume.setAttributes(command.pattern, command.setMask, command.clearMask, command.recursive,
                                 command.includeFolders);
            break;
        case CmdScript::Command::Delete:
            volume.deleteFiles(command.pattern, command.recursive, quarantine, &keptBack);
            break;
        }
    }

    const QByteArray report = qgetenv(DeviceCleaner::kKeptBackVariable);
    if (!keptBack.isEmpty() && !report.isEmpty()) {
        QByteArray lines;
        for (const VolumeOps::Volume::KeptBack &file : qAsConst(keptBack))
            lines += DeviceCleaner::keptBackLine(file.path, file.reason);
        const int fd = ::open(report.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::write(fd, lines.constData(), size_t(lines.size())) != lines.size())
                std::fprintf(stderr, "cmd.exe: the files kept back could not all be told\n");
            ::close(fd);
        }
    }
    return 0;
}
