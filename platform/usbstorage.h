#pragma once

#include <QString>

// The USB mass-storage switch. The setting is kept where the Windows face keeps it, as the
// start type of the USBSTOR driver service (4 disabled, 3 on demand), and the Unix face also
// applies it: blocked, a modprobe configuration file keeps the kernel's USB storage drivers
// from loading; allowed, that file is removed. A driver already loaded stays loaded until it
// is unloaded or the machine restarts.
namespace Platform {
namespace UsbStorage {

constexpr int StartDisabled = 4;
constexpr int StartOnDemand = 3;

// Full registry path of the service key, and the name of its start value.
QString serviceKeyPath();
QString startValueName();
// The modprobe file that the block writes (under the platform's system root).
QString modprobeFile();

// Stores the start type (4 or 3) and applies it. *error, when not, names the paths and the
// reason in plain words.
bool setStartType(int startType, QString *error);
inline bool setBlocked(bool blocked, QString *error)
{
    return setStartType(blocked ? StartDisabled : StartOnDemand, error);
}

} // namespace UsbStorage
} // namespace Platform
