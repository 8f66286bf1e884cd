#pragma once

#include <QString>

// The request a later launch leaves for the running instance: the values "argv1" (the flag)
// and "argv2" (the path) of the registry key HKEY_CURRENT_USER\Software\Veskar. The launch
// writes them and then wakes the running instance, which reads them, clears them and
// carries the request out.
namespace HandOff {

enum class Action {
    Hide, // "-h"
    JudgeFile, // "-s": judge the file named by the path, exactly as stored
    ScanFolder, // "-d": scan the folder named by the path (see folderPath)
    Quit, // "-q"
    Show, // anything else, also nothing stored
};

struct Request
{
    Action action = Action::Show;
    QString path; // empty for every action but JudgeFile and ScanFolder

    bool operator==(const Request &other) const { return action == other.action && path == other.path; }
};

// The two values as they are stored.
struct Values
{
    QString argv1;
    QString argv2;
    bool present = false; // false when the store held no request at all
};

QString storeKey();

// The folder a "-d" request names. The request may spell it the Windows way, so "\" becomes
// "/", but only where the path does not exist as written: on Linux "\" is an ordinary
// character of a name.
QString folderPath(const QString &argv2);

// The flags are compared exactly, case included: "-D" and "/d" only show the window.
Request decide(const QString &argv1, const QString &argv2);

// Stores a launch's request, both values, also when they are empty: a launch without
// arguments then asks for nothing but the window, instead of leaving an earlier request in
// place for its wake-up to repeat. A relative path of "-s" and "-d" is made absolute against
// the launch's own working folder, which the running instance does not share. The store's file
// is readable and writable by the user only. False when the values could not be written.
bool store(const QString &argv1, const QString &argv2);

// The values stored now, and putting them back as they were (a launch that found nobody to
// hand its request to leaves the store as it found it).
Values storedValues();
bool restore(const Values &values);

// Reads the two values from the store (a missing or unreadable value reads as empty).
Request readStored();

// Reads the request and clears the store, so that the request is carried out once: a
// second wake-up without a new request only shows the window.
Request takeStored();

} // namespace HandOff
