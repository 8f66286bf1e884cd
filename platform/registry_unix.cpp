#include "registry.h"

#include "inifile.h"
#include "systempaths.h"

#include <QDir>
#include <QFileInfo>

namespace Platform {

namespace {

// The hives the Windows registry knows, with the short forms its tools accept. Names are
// compared without regard to case, as the registry does.
QString canonicalHive(const QString &name)
{
    static const struct
    {
        const char *longName;
        const char *shortName;
    } hives[] = {
        {"HKEY_CURRENT_USER", "HKCU"}, {"HKEY_LOCAL_MACHINE", "HKLM"},  {"HKEY_CLASSES_ROOT", "HKCR"},
        {"HKEY_USERS", "HKU"},         {"HKEY_CURRENT_CONFIG", "HKCC"},
    };
    for (const auto &hive : hives) {
        if (name.compare(QLatin1String(hive.longName), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String(hive.shortName), Qt::CaseInsensitive) == 0)
            return QLatin1String(hive.longName);
    }
    return QString();
}

} // namespace

QString registryKeyFile(const QString &fullPath)
{
    const QStringList segments = nativePath(fullPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return QString();
    // Anything but a known hive would name a folder of its own beside the hives' roots.
    const QString hive = canonicalHive(segments.first());
    if (hive.isEmpty())
        return QString();
    // Key names are names, not paths: "." and ".." never climb out of the hive.
    QStringList parts;
    for (int i = 1; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            continue;
        parts << segment;
    }
    const QString leaf = parts.isEmpty() ? QStringLiteral("(root)") : parts.join(QLatin1Char('/'));
    return registryRoot(hive) + QLatin1Char('/') + leaf + QStringLiteral(".ini");
}

RegistryKey::RegistryKey(const QString &fullPath)
{
    const QString file = registryKeyFile(fullPath);
    if (!file.isEmpty())
        m_settings = std::make_unique<QSettings>(file, iniFormat());
}

RegistryKey::~RegistryKey() = default;

QVariant RegistryKey::value(const QString &name, const QVariant &defaultValue) const
{
    return m_settings ? m_settings->value(name, defaultValue) : defaultValue;
}

bool RegistryKey::flush()
{
    QDir().mkpath(QFileInfo(m_settings->fileName()).absolutePath());
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

bool RegistryKey::setValue(const QString &name, const QVariant &value)
{
    if (!m_settings)
        return false;
    m_settings->setValue(name, value);
    return flush();
}

bool RegistryKey::remove(const QString &name)
{
    if (!m_settings)
        return false;
    m_settings->remove(name);
    return flush();
}

bool RegistryKey::contains(const QString &name) const
{
    return m_settings && m_settings->contains(name);
}

QStringList RegistryKey::valueNames() const
{
    return m_settings ? m_settings->childKeys() : QStringList();
}

QStringList RegistryKey::subkeyNames() const
{
    if (!m_settings)
        return QStringList();
    // The subkeys lie in the folder named like the key's file; the hive's own key is the
    // file "(root).ini" in the hive's folder, beside its subkeys.
    const QFileInfo file(m_settings->fileName());
    const QString rootName = QStringLiteral("(root)");
    const bool isHive = file.completeBaseName() == rootName;
    const QDir folder(isHive ? file.absolutePath() : file.absolutePath() + QLatin1Char('/') + file.completeBaseName());
    QStringList names;
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        QString name;
        if (entry.isDir()) {
            // A link to a folder is not a key of the store: followed, it could list a key
            // as its own subkey without end.
            if (entry.isSymLink())
                continue;
            name = entry.fileName();
        } else if (entry.fileName().endsWith(QLatin1String(".ini"))) {
            name = entry.fileName();
            name.chop(int(qstrlen(".ini")));
        }
        if (name.isEmpty() || (isHive && name == rootName) || names.contains(name))
            continue;
        names << name;
    }
    names.sort();
    return names;
}

QString RegistryKey::filePath() const
{
    return m_settings ? m_settings->fileName() : QString();
}

} // namespace Platform
