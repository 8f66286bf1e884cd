#pragma once

#include <QString>

// The request a later launch leaves for the running instance: the values "argv1" (the flag)
// and "argv2" (the path) of the registry key HKEY_CURRENT_USER\Software\Veskar. The launch
// writes them; the running instance reads and carries them out when it is woken.
namespace HandOff {

enum class Action {
    Hide,        // "-h"
    JudgeFile,   // "-s": judge the file named by the path, exactly as stored
    ScanFolder,  // "-d": scan the folder named by the path, with "/" separators
    Quit,        // "-q"
    Show,        // anything else, also nothing stored
};

struct Request
{
    Action action = Action::Show;
    QString path;  // empty for every action but JudgeFile and ScanFolder
};

QString storeKey();

// The flags are compared exactly, case included: "-D" and "/d" only show the window.
Request decide(const QString &argv1, const QString &argv2);

// Reads the two values from the store (a missing or unreadable value reads as empty).
Request readStored();

} // namespace HandOff
