#pragma once

#include <QString>

// The folders of the user running the program (inside the sandbox, of the sandboxed home).
namespace Platform {

// The login name of the user running the program.
QString userName();
// The user's home folder (inside the sandbox: <root>/home/<user>).
QString homeFolder();
// The folder holding every user's home ("R\Users" on Windows, /home here).
QString usersRoot();
// The per-user application settings folder ("R\Users\U\AppData" on Windows, ~/.local here).
QString userAppDataRoot();
// The user's configuration, data and state folders (~/.config, ~/.local/share and
// ~/.local/state unless the session names others).
QString userConfigFolder();
QString userDataFolder();
QString userStateFolder();
// The user's Startup folder (the autostart folder here).
QString startupFolder();
QString desktopFolder();
QString downloadsFolder();
QString documentsFolder();
QString tempFolder();
// A private folder for the user's sockets: the session's runtime folder (XDG_RUNTIME_DIR;
// in the sandbox <root>/run/user/<uid>, created with mode 0700 when missing), or, in a
// session without one, a folder of a random name in the temporary folder, recorded in the
// user's state folder (~/.local/state/brevald). Empty when the session's folder is not a
// folder of this user (it could not be kept private) or no private folder could be made.
QString runtimeFolder();

} // namespace Platform
