/*
 * Stores each registry key as an INI file and reaches its values through QSettings. The key path
 * is turned into a file path once, in the constructor; reads then ask the settings object, while a
 * write or removal ends in flush, whose result is what the caller gets.
 */
#include "registry.h"

#include "locations.h"

#include <QDir>
#include <QFileInfo>

namespace Platform {

QString registryKeyFile(const QString &fullPath)
{
    // Separators are unified before the split, so HKCU\Software\App yields the hive
    // HKEY_CURRENT_USER and the file Software/App.ini under that hive's root.
    QString path = nativePath(fullPath);
    const int slash = path.indexOf(QLatin1Char('/'));
    QString hive = slash < 0 ? path : path.left(slash);
    QString rest = slash < 0 ? QString() : path.mid(slash + 1);
    if (hive == QLatin1String("HKCU"))
        hive = QStringLiteral("HKEY_CURRENT_USER");
    else if (hive == QLatin1String("HKLM"))
        hive = QStringLiteral("HKEY_LOCAL_MACHINE");
    // Key names never climb out of their hive.
    QStringList parts;
    // Dropping empty parts makes doubled or trailing separators name the same key.
    const QStringList segments = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            continue;
        parts << segment;
    }
    // A bare hive leaves no part to name a file after, so its own values go to "(root).ini".
    const QString leaf = parts.isEmpty() ? QStringLiteral("(root)") : parts.join(QLatin1Char('/'));
    return registryRoot(hive) + QLatin1Char('/') + leaf + QStringLiteral(".ini");
}

RegistryKey::RegistryKey(const QString &fullPath)
{
    const QString file = registryKeyFile(fullPath);
    m_settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

RegistryKey::~RegistryKey() = default;

QVariant RegistryKey::value(const QString &name, const QVariant &defaultValue) const
{
    return m_settings->value(name, defaultValue);
}

bool RegistryKey::flush()
{
    // The folder must exist before sync can create the file in it, as on the first write to a new
    // key.
    QDir().mkpath(QFileInfo(m_settings->fileName()).absolutePath());
    m_settings->sync();
    // Write errors show up in the status only once sync has tried to store the data.
    return m_settings->status() == QSettings::NoError;
}

bool RegistryKey::setValue(const QString &name, const QVariant &value)
{
    m_settings->setValue(name, value);
    return flush();
}

bool RegistryKey::remove(const QString &name)
{
    m_settings->remove(name);
    return flush();
}

bool RegistryKey::contains(const QString &name) const
{
    return m_settings->contains(name);
}

QStringList RegistryKey::valueNames() const
{
    return m_settings->childKeys();
}

QString RegistryKey::filePath() const
{
    return m_settings->fileName();
}

} // namespace Platform
