// "cmd.exe" for Unix: runs the interpreter lines of the device cleaning on one mounted
// volume. Exit code 0 when the switch to the volume succeeded, 1 otherwise.
#include "commandline.h"
#include "volumeops.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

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
            volume.deleteFiles(command.pattern, command.recursive);
            break;
        }
    }
    return 0;
}
