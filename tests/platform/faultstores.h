#pragma once

// The files the program rewrites, each through the function the program uses, in two
// generations: a small one and a large one. Shared by the storage fault test and the writer
// it kills.

#include "history/threathistory.h"
#include "platform/inifile.h"
#include "protect/hostsfile.h"
#include "settings/exclusionlists.h"
#include "settings/settingscipher.h"
#include "settings/settingsstore.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace FaultStores {

constexpr quint64 kCipherKey = Q_UINT64_C(0x1122334455667788);

inline QStringList kinds()
{
    return {QStringLiteral("history"), QStringLiteral("exclusions"), QStringLiteral("settings"),
            QStringLiteral("hosts")};
}

// Generation 1 is large enough that a write of it takes a while and does not fit on a full
// disk even in the buffer of the writer; generations 0 and 2 are small and differ. (The
// settings and the hosts file have two generations only: 0 and 1.)
inline int entryCount(int generation)
{
    return generation == 1 ? 20000 : 3 + generation;
}

inline QVector<ThreatRecord> historyRows(int generation)
{
    QVector<ThreatRecord> rows;
    for (int i = 0; i < entryCount(generation); ++i)
        rows.append({QStringLiteral("Threat.%1.%2").arg(generation).arg(i),
                     QStringLiteral("/home/user/Downloads/generation-%1/file-%2.exe").arg(generation).arg(i),
                     i % 2 == 0});
    return rows;
}

inline QStringList exclusionEntries(int generation)
{
    QStringList entries;
    for (int i = 0; i < entryCount(generation); ++i)
        entries << QStringLiteral("/home/user/generation-%1/excluded-folder-%2").arg(generation).arg(i);
    return entries;
}

inline ProtectionSettings settings(int generation)
{
    ProtectionSettings s;
    s.realTime = s.usb = s.mail = s.maliciousUrl = s.ransomware = s.blockUsb = generation == 1;
    return s;
}

// The file each kind writes, inside folder.
inline QString filePath(const QString &kind, const QString &folder)
{
    if (kind == QLatin1String("history"))
        return ThreatHistory::filePath(folder);
    if (kind == QLatin1String("exclusions"))
        return ExclusionLists::folderListFile(folder);
    if (kind == QLatin1String("settings"))
        return SettingsStore(folder, kCipherKey).filePath();
    return folder + QStringLiteral("/etc/hosts");
}

inline QString blockListPath(const QString &folder)
{
    return folder + QStringLiteral("/hosts.txt");
}

inline QByteArray originalHosts()
{
    return QByteArrayLiteral("127.0.0.1 localhost\n::1 localhost\n# the user's own\n10.1.2.3 intranet\n");
}

inline QByteArray blockList()
{
    static const QByteArray list = [] {
        QByteArray text;
        text.reserve(entryCount(1) * 32);
        for (int i = 0; i < entryCount(1); ++i) {
            text.append("0.0.0.0 tracker-");
            text.append(QByteArray::number(i));
            text.append(".example\n");
        }
        return text;
    }();
    return list;
}

// What must sit in <folder> before the first write: the config folder, the block list and
// the hosts file as the user had it. The block list may lie elsewhere (off a full disk).
inline bool prepare(const QString &kind, const QString &folder, const QString &blockListFolder)
{
    QDir().mkpath(folder + QStringLiteral("/config"));
    if (kind != QLatin1String("hosts"))
        return true;
    QDir().mkpath(folder + QStringLiteral("/etc"));
    QFile list(blockListPath(blockListFolder));
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(blockList()) != blockList().size())
        return false;
    list.close();
    QFile hosts(filePath(kind, folder));
    return hosts.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && hosts.write(originalHosts()) == originalHosts().size();
}

// Writes one generation the way the program does; false when the program's writer reports
// that the file was left as it was.
inline bool write(const QString &kind, const QString &folder, const QString &blockListFolder, int generation)
{
    if (kind == QLatin1String("history"))
        return ThreatHistory::save(filePath(kind, folder), historyRows(generation));
    if (kind == QLatin1String("exclusions"))
        return ExclusionLists::write(filePath(kind, folder), exclusionEntries(generation));
    if (kind == QLatin1String("settings"))
        return SettingsStore(folder, kCipherKey).save(settings(generation));
    if (generation == 1)
        return HostsFile::enable(filePath(kind, folder), blockListPath(blockListFolder)).ok;
    return HostsFile::disable(filePath(kind, folder)).ok;
}

// Which generation the file holds in full, or -1 when it is neither (damaged, cut
// short, mixed). Generation 0 of the hosts file is the user's file as it was.
inline int generationOf(const QString &kind, const QString &folder)
{
    const QString file = filePath(kind, folder);
    if (kind == QLatin1String("history")) {
        const QVector<ThreatRecord> rows = ThreatHistory::load(file);
        for (int g = 0; g < 3; ++g) {
            QVector<ThreatRecord> expected = historyRows(g);
            for (ThreatRecord &row : expected)
                row.ticked = true; // the saved state is not restored
            if (rows == expected)
                return g;
        }
        return -1;
    }
    if (kind == QLatin1String("exclusions")) {
        const QStringList entries = ExclusionLists::read(file);
        for (int g = 0; g < 3; ++g) {
            if (entries == exclusionEntries(g))
                return g;
        }
        return -1;
    }
    if (kind == QLatin1String("settings")) {
        // Each save enciphers anew, so the bytes differ; the six values must all be there
        // and all agree. The file is read directly: a settings object of this process would
        // answer from the settings class's cache, which holds what was last set.
        QFile in(file);
        QSettings::SettingsMap map;
        if (!in.open(QIODevice::ReadOnly) || !Platform::readIniData(in.readAll(), map))
            return -1;
        SettingsCipher cipher(kCipherKey);
        int on = 0;
        int off = 0;
        for (int i = 0; i < SettingsStore::SettingCount; ++i) {
            const QString value = cipher.decryptToString(
                map.value(QStringLiteral("T3/") + SettingsStore::keyName(SettingsStore::Setting(i))).toString());
            on += value == QLatin1String("1") ? 1 : 0;
            off += value == QLatin1String("0") ? 1 : 0;
        }
        return on == 6 ? 1 : off == 6 ? 0 : -1;
    }
    QFile hosts(file);
    if (!hosts.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray content = hosts.readAll();
    if (content == originalHosts())
        return 0;
    if (content == HostsFile::withBlock(originalHosts(), blockList()))
        return 1;
    return -1;
}

} // namespace FaultStores
