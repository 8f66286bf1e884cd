#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// The processes that run on the machine, as the process guard judges them: by the program
// file each one runs.
namespace Platform {

struct RunningProcess
{
    QString path; // the program file, absolute
    qint64 pid = 0;
    QString name; // the program file's name, as the system's task tools call the process
};

// Every running process whose program file can be named, by process number. A program file
// that was deleted or replaced since the process started cannot be named; nor can a path
// that does not survive the program's file-name encoding. The table is the kernel's own
// (the sandbox does not move it: a process list of nothing would prove nothing).
QList<RunningProcess> runningProcesses();
// The same from a process table laid out like the kernel's (one folder per process number
// holding an "exe" link), for tests.
QList<RunningProcess> runningProcesses(const QString &processTable);

// The process number that an entry of the process table names, by processNumberOf()
// (platform/processnumber.h): 0 for every entry that is none (the table's own files,
// "self", a thread's name).
qint64 processNumber(const QString &entryName);

} // namespace Platform
