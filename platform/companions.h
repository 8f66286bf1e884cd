#pragma once

#include <QString>

// The companion programs: the window's helpers, installed beside it.
namespace Platform {

// Where the program and its companions are installed: the executable's own folder.
QString companionFolder();
// The window program's name, which names the data folders that its companions and the
// console scanner share with it.
QString windowProgramName();

} // namespace Platform
