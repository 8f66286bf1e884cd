#pragma once

#include <QString>
#include <QStringList>

// The application folder: where a program's data, settings and history live.
namespace Platform {

// The candidate application folders of a program (by default the running one), in order:
// user data, machine data, the executable's folder, its "data" subfolder.
QStringList appDataCandidates(const QString &programName = QString());
// The folder holding a program's data, with "/" appended; empty when no candidate exists.
// It is the first candidate that exists, unless the user cannot write that one (an
// installed copy): then it is the user's data folder (the first candidate), made with its
// config/ subfolder when missing. A user's data folder in front of a folder the user cannot
// write is kept complete: every data file of that folder (regular, not executable, at its
// top level or in config/) that the user's folder lacks is copied in; nothing the user has
// is replaced. Programs are never copied: they are run from companionFolder().
QString appLocation(const QString &programName = QString());

} // namespace Platform
