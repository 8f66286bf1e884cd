#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Archives for the tests, written with libarchive's writer (a rar by hand: no free tool
// writes one), entry by entry straight to the disk, zeros in pieces.
namespace ArchiveFixture {

struct Entry
{
    QByteArray name;
    QByteArray data;
    qint64 zeros = 0; // this many zero bytes instead of data
};
using Entries = QList<Entry>;

Entry file(const QByteArray &name, const QByteArray &data);
Entry zeros(const QByteArray &name, qint64 size);

struct Format
{
    const char *format; // libarchive's name: "zip", "7zip", "pax", "raw", ...
    const char *filter = nullptr; // "gzip", "xz", ...
    const char *options = nullptr; // "zip:compression=store", ...
    const char *passphrase = nullptr;
};

bool write(const QString &path, const Format &format, const Entries &entries);
// The archive's bytes, written through a scratch file in the folder; empty on failure.
QByteArray bytes(const Format &format, const Entries &entries, const QString &scratchFolder);
// A RAR 4 archive of stored members, by the format's published header layout.
QByteArray rarStored(const Entries &entries);

} // namespace ArchiveFixture
