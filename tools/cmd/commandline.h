#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The commands of the interpreter's line (its shape: platform/interpreterline.h), as the
// device cleaning writes them. The volume word is taken whole (a mount point may hold
// blanks, brackets or "&"). A line with anything this interpreter does not know is refused
// as a whole, before anything runs.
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
