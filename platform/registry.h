#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace Platform {

// One key of the registry, opened by its full path, e.g.
// "HKEY_CURRENT_USER\\Software\\Veskar" (the short hive names HKCU, HKLM, HKCR, HKU and HKCC
// work too). On Unix every key is one INI file under the hive's registry root, its subkeys
// in the folder of the same name beside it; every write is flushed at once, like the
// native registry commits it. A path that names no known hive opens nothing: it reads as
// empty and every write fails.
class RegistryKey
{
public:
    explicit RegistryKey(const QString &fullPath);
    ~RegistryKey();
    RegistryKey(const RegistryKey &) = delete;
    RegistryKey &operator=(const RegistryKey &) = delete;

    bool isValid() const { return m_settings != nullptr; }

    QVariant value(const QString &name, const QVariant &defaultValue = QVariant()) const;
    // False when the value could not be stored.
    bool setValue(const QString &name, const QVariant &value);
    bool remove(const QString &name);
    bool contains(const QString &name) const;
    // The names of the key's values, in a stable order.
    QStringList valueNames() const;
    // The names of the key's direct subkeys, sorted. A subkey is there while it holds values
    // or subkeys of its own; "HKCU\\A\\B" is listed below "HKCU\\A" as "B".
    QStringList subkeyNames() const;

    // The file that holds the key (for tests and diagnostics).
    QString filePath() const;

private:
    bool flush();
    std::unique_ptr<QSettings> m_settings;
};

// The file that holds a registry key, from its full path; empty when the path names no
// known hive. It always lies under the hive's registry root.
QString registryKeyFile(const QString &fullPath);

} // namespace Platform
