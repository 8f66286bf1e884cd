// "file.txt" is written by the lister companion, but lies in the application folder: whoever
// can write there decides which process numbers the check passes to taskkill.
#include "fuzzsupport.h"

#include "protect/commandrunner.h"
#include "platform/processlist.h"
#include "protect/processguard.h"

#include <QFile>

#include <climits>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    Fuzz::initialize(argc, argv);
    return 0;
}

static void checkKillCommand(const QString &pidField)
{
    const QString pid = ProcessGuard::pidNumber(pidField);
    const QString command = ProcessGuard::killCommand(pidField);
    FUZZ_CHECK(pid.isEmpty() == command.isEmpty());
    if (pid.isEmpty())
        return;
    // One real process, never 0, a negative number (a process group) or an option.
    bool ok = false;
    const qlonglong value = pid.toLongLong(&ok);
    FUZZ_CHECK(ok && value >= 1 && value <= INT_MAX);
    FUZZ_CHECK(CommandRunner::splitCommand(command)
               == (QStringList {QStringLiteral("taskkill"), QStringLiteral("/pid"), pid, QStringLiteral("/f")}));
}

// An entry of the process table names a process exactly when its name is the plain number
// that a list line would carry.
static void checkTableEntry(const QString &entry)
{
    const qint64 pid = Platform::processNumber(entry);
    FUZZ_CHECK(pid >= 0 && pid <= INT_MAX);
    if (pid > 0)
        FUZZ_CHECK(ProcessGuard::pidNumber(entry) == QString::number(pid));
    else if (entry.size() <= 10 && entry.trimmed() == entry)
        FUZZ_CHECK(ProcessGuard::pidNumber(entry).isEmpty());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);

    checkKillCommand(QString::fromUtf8(input));
    checkTableEntry(QString::fromUtf8(input));
    // The text of a line ends at a NUL byte, which no path can hold.
    const ProcessGuard::Record whole = ProcessGuard::parseLine(input);
    const int nul = input.indexOf('\0');
    FUZZ_CHECK(whole.hasPid == (nul < 0 ? input : input.left(nul)).contains("$#"));

    const QString file = Fuzz::writeInput(QStringLiteral("file.txt"), input);
    int judged = 0;
    int killed = 0;
    const ProcessGuard::CheckResult result = ProcessGuard::check(
        file,
        [&](const QString &path) {
            ++judged;
            // Judge about half of the lines malicious, so both ways are taken.
            return path.size() % 2 == 1;
        },
        [&](const QString &pidField) {
            ++killed;
            checkKillCommand(pidField);
        });
    const int lines = int(input.count('\n')) + (input.isEmpty() || input.endsWith('\n') ? 0 : 1);
    FUZZ_CHECK(result.ok);
    FUZZ_CHECK(result.lines == lines && judged == lines);
    FUZZ_CHECK(result.malicious == killed);
    // No later check may act on process numbers that could have been reused meanwhile.
    FUZZ_CHECK(!QFile::exists(file));
    return 0;
}
