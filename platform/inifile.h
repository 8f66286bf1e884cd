#pragma once

#include <QByteArray>
#include <QSettings>

// The INI files of the program (the settings file, the version file, the installation's
// configuration and every key of the file-backed registry) in the file format of Qt's own
// QSettings::IniFormat, read and written by code of ours.
//
// Qt's reader turns a value spelt "@Variant(...)" or "@DateTime(...)" into whatever its
// binary serialisation describes, and that decoder trusts the length fields it finds: a
// value of a few bytes makes it allocate gigabytes and end the process. These files are
// written by other programs (any program of the user can add an autostart value), so a
// reader of ours keeps such a value as the text it is. Everything else reads as Qt reads
// it, and files written either way read the same with both: plain and quoted strings, the
// escapes, comma lists, comments, "@ByteArray(...)", "@String(...)", "@Invalid()" and
// the key escapes.
namespace Platform {

// The format to open every INI file with: QSettings(path, Platform::iniFormat()).
QSettings::Format iniFormat();

// The two halves of the format, on file contents (for tests).
bool readIniData(const QByteArray &data, QSettings::SettingsMap &map);
QByteArray writeIniData(const QSettings::SettingsMap &map);

} // namespace Platform
