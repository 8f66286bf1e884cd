#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "platform/processlist.h"

#include <functional>

#include "platform/status.h"

// Words of the single-string command lines that the runner splits (see CommandRunner).
namespace CommandLine {

// The command line that starts one of our companion programs, which lie in the application
// folder. Empty when there is no application folder: a bare "\name" would otherwise name a
// program at the root of the file system.
QString companion(const QString &appLocation, const QString &fileName);

} // namespace CommandLine

// Ending malicious programs that already run. The lister companion ("process.exe") writes
// one "path$#pid" line per running process into the application folder's "file.txt"; the
// check judges every listed program file and ends the processes of the malicious ones with
// "taskkill". The start-up kill list ends a fixed set of image names without judging.
class ProcessGuard
{
public:
    // One line of the list as the check reads it.
    struct Record
    {
        QString path; // first field; a line without "$#" keeps its line end here
        QString pidField; // second field as written (may carry the line end), or empty
        bool hasPid = false;
    };

    // Not ok: there was no list to read (nothing was judged); error says why.
    struct CheckResult : Platform::Status
    {
        int lines = 0;
        int malicious = 0; // lines whose program file was judged malicious
    };

    // Judges one program path; true when it is malicious (the verdict records the threat).
    using Verdict = std::function<bool(const QString &path)>;
    // Receives the second field of every malicious line (empty when the line had none).
    using Killer = std::function<void(const QString &pidField)>;

    using RunningProcess = Platform::RunningProcess;

    static QString listFileName() { return QStringLiteral("file.txt"); }
    static QString listerFileName() { return QStringLiteral("process.exe"); }
    // "<appLocation>\file.txt" in native spelling; empty without an application folder.
    static QString listFilePath(const QString &appLocation);
    static QString listerCommand(const QString &appLocation);

    // Splits one line (line end included, as read) at every "$#".
    static Record parseLine(const QByteArray &line);

    // The process number of a second field: white space at both ends is dropped and the rest
    // must name a process by Platform::processNumberOf() (platform/processnumber.h). Empty
    // otherwise: 0 and out-of-range numbers would address a process group or every process.
    static QString pidNumber(const QString &pidField);
    // "taskkill /pid N /f", or empty when the field names no process.
    static QString killCommand(const QString &pidField);

    // The image names ended at start-up, in the order they are ended.
    static QStringList killListImageNames();
    // "taskkill /im NAME /f", the name reaching the tool as one argument whatever it holds:
    // blanks, line breaks and quotes inside it cannot split it or add options.
    static QString imageKillCommand(const QString &imageName);
    // One imageKillCommand() per image name.
    static QStringList killListCommands();

    // Reads the list, judges every line in file order and passes the second field of each
    // malicious line to the killer; the list file is removed afterwards, also when it could
    // not be read, so no later check acts on process numbers that may have been reused.
    static CheckResult check(const QString &listFile, const Verdict &verdict, const Killer &killer);

    // Lister side (the processes come from Platform::runningProcesses()): the list line of one
    // process, or empty when the path cannot be carried by the format (line breaks, "$#").
    static QByteArray listLine(const RunningProcess &process);
    // Writes the list atomically (a reader never sees half a list), replacing any earlier one.
    static bool writeList(const QString &listFile, const QList<RunningProcess> &processes, QString *error = nullptr);
};
