// The interpreter companion ("cmd.exe") that cleans plugged-in devices: whatever command
// line reaches it, it acts inside the one volume it names or refuses the whole line.
#include "fuzzsupport.h"

#include "commandline.h"
#include "platform/blockdevices.h"
#include "protect/commandrunner.h"
#include "protect/devicecleaner.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));

    QStringList arguments = CommandRunner::splitCommand(text);
    if (!arguments.isEmpty())
        arguments.removeFirst();
    const CmdScript::Script script = CmdScript::parse(arguments);
    if (script.ok) {
        FUZZ_CHECK(!script.volume.isNull());
        for (const CmdScript::Command &command : script.commands) {
            // A pattern names entries of the folder being walked, never another place.
            if (command.kind != CmdScript::Command::List) {
                FUZZ_CHECK(!command.pattern.isEmpty());
                FUZZ_CHECK(!command.pattern.contains(QLatin1Char('/')) && !command.pattern.contains(QLatin1Char('\\')));
                FUZZ_CHECK(command.pattern != QLatin1String("..") && command.pattern != QLatin1String("."));
            }
        }
    } else {
        FUZZ_CHECK(script.commands.isEmpty() || !script.error.isEmpty());
    }

    // Every line the device cleaning writes is understood, for the volume it was written for.
    if (!text.isEmpty()) {
        const QString device = text + QLatin1Char('/');
        for (int row = 0; row < DeviceCleaner::kRowCount; ++row) {
            const QString call = DeviceCleaner::interpreterCall(device, row);
            if (call.isEmpty())
                continue;
            QStringList words = CommandRunner::splitCommand(call);
            words.removeFirst();
            const CmdScript::Script written = CmdScript::parse(words);
            FUZZ_CHECK(written.ok);
            FUZZ_CHECK(written.volume == text);
            FUZZ_CHECK(!written.commands.isEmpty());
        }
    }

    // The table of mounts with their ids that the interpreter proves its volume against is
    // written from mount points anyone who mounts a file system chooses.
    const QList<Platform::MountInfoEntry> mounts
        = Platform::parseMountInfo(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    for (const Platform::MountInfoEntry &entry : mounts) {
        FUZZ_CHECK(entry.id >= 0);
        FUZZ_CHECK(entry.mountPoint.startsWith(QLatin1Char('/')));
    }
    return 0;
}
