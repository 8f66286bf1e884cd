#pragma once

#include <QString>

// The request a later launch hands to the running instance. It travels with the launch's
// connection (encode, decode), so that each launch's own request arrives, however many
// launches overlap. The launch also leaves it in the values "argv1" (the flag) and "argv2"
// (the path) of the registry key HKEY_CURRENT_USER\Software\Veskar, where others may look;
// the running instance no longer needs them.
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
    // Empty for every action but JudgeFile and ScanFolder. A name's bytes that are not UTF-8
    // are kept as Platform::nameFromBytes keeps them.
    QString path;
    // False: a judgement or scan is carried out without showing the window (the first
    // launch's own request, where the notification area holds the program). Never sent.
    bool showWindow = true;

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

// The request of a launch with these arguments, as the running instance is to carry it out:
// a relative path of "-s" and "-d" made absolute against the launch's own working folder,
// which the running instance does not share.
Request ofLaunch(const QString &argv1, const QString &argv2);

// The request as one message on the connection: the action's letter, then the path's bytes.
// decode is false for anything encode does not make.
QByteArray encode(const Request &request);
bool decode(const QByteArray &message, Request *request);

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

} // namespace HandOff
