#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <QtGlobal>

#include <cstdio>

// File operations on one mounted volume. Every walk starts from the volume's top folder,
// works relative to open folder handles, never follows a symbolic link and never enters
// another mounted file system, so nothing outside the volume can be reached.
namespace Quarantine {
class Store;
}

namespace VolumeOps {

// Deeper folders than this are left alone; a tree that deep is made to exhaust us.
constexpr int kMaxDepth = 256;

// Case-insensitive wildcard match of a file name ("*" any run, "?" one character). The
// pattern "*." (and any pattern ending in a dot) matches names without an extension.
bool matches(const QString &pattern, const QString &name);

class Volume
{
public:
    // Opens the top folder of the volume mounted at mountPoint. Fails when what was opened
    // is not the top folder of a volume that the mount table lists there (the device has
    // gone, before or while it was opened) or the path is not a plain folder.
    static bool open(const QString &mountPoint, Volume *volume, QString *error);

    Volume() = default;
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    // "dir /a": every entry of the top folder, one per line.
    void list(FILE *out) const;
    // "attrib": sets or clears the hidden and system attributes of the matching entries
    // (folders too when includeFolders). Volumes without such attributes are left alone.
    void setAttributes(const QString &pattern, unsigned setMask, unsigned clearMask, bool recursive,
                       bool includeFolders) const;
    // A file the deletion left on the volume because it could not be kept first.
    struct KeptBack
    {
        QByteArray path;
        QString reason;
    };
    // "del": deletes the matching regular files, whatever their attributes, each only once
    // the quarantine keeps it; the others stay and are added to *keptBack. Returns how many
    // were deleted.
    int deleteFiles(const QString &pattern, bool recursive, Quarantine::Store &quarantine,
                    QList<KeptBack> *keptBack) const;

private:
    QByteArray m_path;
    int m_fd = -1;
    quint64 m_device = 0; // of the volume's file system: a walk stays on it
};

} // namespace VolumeOps
