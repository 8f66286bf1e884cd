#pragma once

#include "settings/protectionsettings.h"

#include <QString>
#include <QtGlobal>

#include <functional>

// The six protection settings in the settings file: group "T3", keys "P1" to "P6", each
// value the cipher's Base64 text of "1" (on) or "0" (off). Nothing else in the file is
// touched, so other groups survive a save.
class SettingsStore
{
public:
    enum Setting { RealTime, Usb, Mail, MaliciousUrl, Ransomware, BlockUsb };
    static constexpr int SettingCount = 6;

    // appLocation: the application folder; the file is <appLocation>/config/app.ini.
    SettingsStore(const QString &appLocation, quint64 cipherKey);

    QString filePath() const { return m_filePath; }
    static QString keyName(Setting setting); // "P1".."P6"

    static bool value(const ProtectionSettings &settings, Setting setting);
    static void setValue(ProtectionSettings &settings, Setting setting, bool on);

    // A value that is missing, empty, damaged, written with another key or stored in
    // clear reads as off: only a value that deciphers to exactly "1" is on.
    ProtectionSettings load() const;

    // Called right after a setting's value is stored, so its effect on the system follows
    // the value it belongs to. All settings that are on come first, then all that are off,
    // each group in key order. False for a switch-on means the system refused it: the
    // setting is then stored off instead and takes its place among those that are off (its
    // call comes again, with on false), so what is stored never claims a protection that is
    // not in force. What a switch-off returns is not looked at.
    using AfterStore = std::function<bool(Setting setting, bool on)>;

    // Stores all six values; the file is written out after every AfterStore call has run.
    // *stored (when given) gets the values as stored, refused switch-ons off.
    // False (and *error set) when the file could not be written; the previous file is then
    // left as it was, since the settings class replaces it atomically.
    bool save(const ProtectionSettings &settings, const AfterStore &afterStore = AfterStore(), QString *error = nullptr,
              ProtectionSettings *stored = nullptr) const;

private:
    QString m_filePath;
    quint64 m_key;
};
