#pragma once

#include "platform/status.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class QIODevice;

// Adds the signatures of a downloaded list to the signature table, all or nothing: either
// every line of the updates after the local one, up to the server's, is inserted, or the
// table is left as it was. A half-installed list would be recorded as installed by the
// version number and never be fetched again. A line whose name and digest are already a
// row of the table adds nothing, so installing the same list twice leaves one row per line.
namespace SignatureInstaller {

// A real line is a name, a digest and a number: one longer than this is no signature and is
// skipped whole, without being held.
constexpr qint64 kMaxLineBytes = 4096; // its line break not counted
// The largest list an update downloads, above any real one (a million lines of today's lists
// take some 60 MB): a larger announced size is refused before anything is fetched.
constexpr qint64 kMaxListBytes = qint64(256) << 20;

// error is for the developer; never shown as is.
struct Result : Platform::Status
{
    QStringList digests; // digests inserted, in list order (empty unless ok)
    int skipped = 0; // lines outside the update range
    int tooLong = 0; // lines over kMaxLineBytes, skipped
};

// list: open for reading, read line by line; db: an open connection. beforeCommit, when
// given, runs once every line is in; returning false abandons the whole installation.
Result install(QIODevice &list, QSqlDatabase db, qint64 local, qint64 server,
               const std::function<bool()> &beforeCommit = {});

// The installation of a downloaded list: its lines between localNumber and serverNumber
// (the texts of the version file and of the version reply) go into db, and then
// serverNumber, exactly as sent, becomes the number of the version file of appLocation. A
// crash in between leaves the rows without the number, which the next update completes.
// The list file stays; the caller removes it.
Result installUpdate(const QString &listPath, QSqlDatabase db, const QString &appLocation, const QString &localNumber,
                     const QString &serverNumber);

} // namespace SignatureInstaller
