#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The interpreter's command line, as the device cleaning writes it:
//
//   cmd.exe /c "<volume>" && (<command> & <command> ...)
//
// The volume word is taken whole (a mount point may hold blanks, brackets or "&"). The
// commands after "&&" run only when the switch to the volume succeeded, each whether or not
// the one before it did. A line with anything this interpreter does not know is refused as
// a whole, before anything runs.
namespace CmdScript {

struct Command
{
    enum Kind { List, Attributes, Delete };
    Kind kind = List;
    QString pattern;
    unsigned setMask = 0; // attributes to set
    unsigned clearMask = 0; // attributes to clear
    bool recursive = false;
    bool includeFolders = false;
};

struct Script
{
    bool ok = false;
    QString error;
    QString volume;
    QList<Command> commands;
};

// arguments: everything after the program name.
Script parse(const QStringList &arguments);

} // namespace CmdScript
