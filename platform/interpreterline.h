#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "platform/status.h"

// The one line the program hands the command interpreter ("cmd.exe", our companion on
// Unix), written by the device cleaning and read by the interpreter:
//
//   cmd.exe /c <volume> && (<command> & <command> ...)
//
// The volume is one word, however it is quoted. The commands after "&&" run only when the
// switch to the volume succeeded, each whether or not the one before it did. Both sides keep
// to this shape, so a line one writes is a line the other reads.
namespace Platform {

QString interpreterProgram();

// The call: volumeWord already quoted so that it splits back into one word; commands joined
// by " & ".
QString interpreterLine(const QString &volumeWord, const QString &commands);

struct InterpreterLine : Status
{
    QString volume;
    QList<QStringList> commands; // the words of each command, in order
};

// The line's words after the program name, taken apart. Not ok for anything but the shape
// above, or for any other operator ("&&", "||", a pipe, a redirection, a bracket inside).
InterpreterLine splitInterpreterLine(const QStringList &arguments);

} // namespace Platform
