#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Reading the program's own files in the application folder (and the system files it
// edits). Anyone who may write there can put a named pipe, a device or a link to a virtual
// file in the place of such a file; read as a file, a pipe without a writer would block the
// program for ever, a device or a file of /proc would never end.
namespace Platform {

enum class OwnFileLinks {
    Follow, // a symbolic link is followed to what it points to (a version file, the hosts file)
    Refuse, // a symbolic link in the file's place is not read at all
};

// The whole content of the file at path, into *content (replaced). Only a regular file is
// read, opened without waiting for a writer; maxBytes (when not negative) bounds the
// content, and a longer file is not read. False when the file is missing (*missing set, when
// given) or is not read, with *error (when given) saying why in plain words.
bool readOwnFile(const QString &path, QByteArray *content, QString *error = nullptr,
                 OwnFileLinks links = OwnFileLinks::Refuse, qint64 maxBytes = -1, bool *missing = nullptr);

// The same rules for a reader that takes a large file piece by piece (the signature index):
// on success *fd is the open file (the caller closes it) and *size its size at the open,
// past which the reader must not go, as the file may grow. False with -1 when the file is
// missing (*missing set, when given) or refused.
bool openOwnFile(const QString &path, int *fd, qint64 *size, QString *error = nullptr,
                 OwnFileLinks links = OwnFileLinks::Refuse, qint64 maxBytes = -1, bool *missing = nullptr);

} // namespace Platform
