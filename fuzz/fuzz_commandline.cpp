// Command lines built from outside text: file names found on disk (taskkill by image name),
// process numbers from the process list, mount points of plugged-in devices. A word must
// reach the program as exactly that one word, whatever it holds.
#include "fuzzsupport.h"

#include "protect/commandrunner.h"
#include "protect/devicecleaner.h"
#include "protect/processguard.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const QString text = QString::fromUtf8(input.constData(), input.size());

    CommandRunner::splitCommand(text);

    // Words separated by NUL: quoted one by one and joined, they split back into themselves.
    QStringList words;
    for (const QByteArray &word : input.split('\0')) {
        if (!word.isEmpty())
            words << QString::fromUtf8(word.constData(), word.size());
    }
    QStringList quoted;
    for (const QString &word : qAsConst(words))
        quoted << CommandRunner::quoted(word);
    FUZZ_CHECK(CommandRunner::splitCommand(quoted.join(QLatin1Char(' '))) == words);

    if (!text.isEmpty() && !text.contains(QChar(0))) {
        // A file name found by a scan never adds options to the process-ending tool.
        FUZZ_CHECK(CommandRunner::splitCommand(ProcessGuard::imageKillCommand(text))
                   == (QStringList {QStringLiteral("taskkill"), QStringLiteral("/im"), text, QStringLiteral("/f")}));

        // A mount point reaches the interpreter as one word, or the device gets no call.
        const QString device = text + QLatin1Char('/');
        const QString drive = DeviceCleaner::driveWord(device);
        for (int row = 0; row < DeviceCleaner::kRowCount; ++row) {
            const QString call = DeviceCleaner::interpreterCall(device, row);
            FUZZ_CHECK(call.isEmpty() == drive.isEmpty());
            if (call.isEmpty())
                continue;
            const QStringList callWords = CommandRunner::splitCommand(call);
            FUZZ_CHECK(callWords.size() > 4);
            FUZZ_CHECK(callWords.at(0) == QLatin1String("cmd.exe") && callWords.at(1) == QLatin1String("/c"));
            FUZZ_CHECK(callWords.at(2) == text);
            FUZZ_CHECK(callWords.at(3) == QLatin1String("&&"));
        }
    }

    const QString companion = CommandLine::companion(QStringLiteral("/opt/app ") + text, QStringLiteral("process.exe"));
    FUZZ_CHECK(CommandRunner::splitCommand(companion).size() == 1);
    return 0;
}
