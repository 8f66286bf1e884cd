#pragma once

#include <QString>
#include <QStringList>

// The application folder: where a program's data, settings and history live.
namespace Platform {

// The file that the install rules put into an installed application folder. It lists the
// data files the installation ships (one path a line, relative to the folder; "#" lines
// are comments): only those are copied into a user's folder.
QString installationMarkerName();
// Whether the folder is an installation (it holds the marker). An installation is never
// written by the program, whoever runs it: root, too, keeps its data in its own home.
bool isInstallation(const QString &folder);

// The candidate application folders of a program (by default the running one), in order:
// user data, machine data, the executable's folder, its "data" subfolder.
QStringList appDataCandidates(const QString &programName = QString());
// The folder holding a program's data, with "/" appended; empty when no candidate exists.
// It is the first candidate that exists, unless the user cannot write that one or it is an
// installation: then it is the user's data folder (the first candidate), made with its
// config/ subfolder when missing. A user's data folder in front of an installation or a
// folder the user cannot write is kept complete: every data file of that folder (regular,
// not executable, at its top level or in config/; of an installation, those its marker
// lists) that the user's folder lacks is copied in; nothing the user has is replaced. Programs are never copied: they
// are run from companionFolder(). Settings files ("*.conf") are not copied either: they are read where they lie (see
// AppConfig), so that a change made there reaches every user.
QString appLocation(const QString &programName = QString());

} // namespace Platform
