#pragma once

#include "testfiles.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace GuardFixture {

// Copies the system's "sleep" to the path with a unique tail appended, so that no other
// program on the machine shares its digest: a signature made from it can end only our copy.
// Returns the copy's MD5 (lowercase hex), empty on failure.
QString makeUniqueProgram(const QString &path);

// Writes an executable shell script.
bool writeScript(const QString &path, const QByteArray &body);

// A stand-in for a system tool or companion that appends each call to "<name>.log" beside
// itself: a line "--" and then one line per argument. Extra shell lines run afterwards.
bool writeLoggingStandIn(const QString &folder, const QString &name, const QByteArray &extra = QByteArray());
// The calls logged by a stand-in, each as its argument list.
QList<QStringList> loggedCalls(const QString &folder, const QString &name);

using TestFiles::installCompanion;
using TestFiles::readAll;

} // namespace GuardFixture

// A child program that runs until the test ends it (or someone else does).
class RunningProgram
{
public:
    RunningProgram() = default;
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    bool start(const QString &program, const QStringList &arguments = {QStringLiteral("60")});
    // Zero once the program has ended.
    qint64 pid() const { return m_process.processId(); }
    // True when the program has not ended within the time. (The process state alone lags
    // behind: it learns of an end only when it is waited for.)
    bool stillRunning(int ms = 500);
    // True when the program ended within the time (by a signal or otherwise).
    bool waitEnded(int ms = 10000);

private:
    QProcess m_process;
};
