#include "usbstorage.h"

#include "atomicfile.h"
#include "systempaths.h"
#include "registry.h"
#include "writeaccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Platform {
namespace UsbStorage {

namespace {

// "install ... /bin/false" stops every load, also an explicit modprobe; "blacklist" alone
// only stops loading by device alias. uas is the other USB storage driver and needs
// usb-storage, so both are named.
const char blockRules[] = "# Written by Brevald Antivirus (\"Block USB\"): keeps USB storage drivers from loading.\n"
                          "# Switch \"Block USB\" off in Brevald Antivirus to remove this file.\n"
                          "blacklist usb-storage\n"
                          "blacklist uas\n"
                          "install usb-storage /bin/false\n"
                          "install uas /bin/false\n";

bool failure(QString *error, const QString &message)
{
    *error = message;
    return false;
}

bool writeBlockRules(QString *error)
{
    const QString path = modprobeFile();
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == blockRules)
        return true;
    existing.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return failure(error,
                       QStringLiteral("could not create the folder of %1 (%2)")
                           .arg(path, systemFileRefusal(path, QStringLiteral("a file stands in its place"))));
    QString reason;
    if (!writeFileAtomically(path, QByteArray(blockRules), &reason))
        return failure(error, QStringLiteral("could not write %1 (%2)").arg(path, systemFileRefusal(path, reason)));
    return true;
}

bool removeBlockRules(QString *error)
{
    const QString path = modprobeFile();
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    QFile file(path);
    if (!file.remove())
        return failure(
            error, QStringLiteral("could not remove %1 (%2)").arg(path, systemFileRefusal(path, file.errorString())));
    return true;
}

} // namespace

QString serviceKeyPath()
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\USBSTOR");
}

QString startValueName()
{
    return QStringLiteral("Start");
}

QString modprobeFile()
{
    return modprobeFolder() + QStringLiteral("/brevald-block-usb-storage.conf");
}

bool setStartType(int startType, QString *error)
{
    QString why;
    bool ok = true;
    {
        RegistryKey key(serviceKeyPath());
        const QVariant stored = key.value(startValueName());
        // Nothing to store when the value is already there. Allowing on a system where the
        // switch was never set asks for no change either (on demand is the drivers' own
        // state), so an ordinary user is not refused it for want of rights to the key.
        const bool alreadyThere = stored.isValid() && stored.toInt() == startType;
        const bool neverSet = !stored.isValid() && startType == StartOnDemand;
        if (!alreadyThere && !key.setValue(startValueName(), startType) && !neverSet)
            ok = failure(&why,
                         QStringLiteral("could not store the USB storage start type in %1 (%2)")
                             .arg(key.filePath(), systemFileRefusal(key.filePath(), QString())));
    }
    QString applied;
    if (!(startType == StartDisabled ? writeBlockRules(&applied) : removeBlockRules(&applied))) {
        ok = false;
        why = why.isEmpty() ? applied : why + QStringLiteral("; ") + applied;
    }
    if (!ok && error)
        *error = why;
    return ok;
}

} // namespace UsbStorage
} // namespace Platform
