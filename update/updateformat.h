#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The texts the update server and the client exchange: the version reply and the lines of
// the signature list. The client parses them here, and the publishing tool writes them with
// the same functions, so the two cannot drift apart.
namespace UpdateFormat {

// The only list file name the client accepts; anything else would let a server choose which
// file of the application folder gets written.
inline QString listFileName() { return QStringLiteral("update.txt"); }

// "NUMBER@SIZE@ADDRESS": fields are taken as sent (never trimmed), extra fields ignored.
struct VersionReply
{
    QString number;   // the server's newest update number, stored locally exactly as sent
    QString size;     // announced size of the list file in bytes
    QString address;  // where the list file is fetched from
    int fieldCount = 0;
};
VersionReply parseVersionReply(const QByteArray &body);
QByteArray formatVersionReply(qint64 number, qint64 listSize, const QString &address);

// Decimal whole number; empty or malformed text counts as 0, as do numbers out of range.
qint64 number(const QString &text);

// Last segment of the address's path, fully decoded: the name the download is stored under.
QString fileNameOf(const QString &address);

// "NAME@DIGEST@UPDATE"
struct SignatureLine
{
    QString name;
    QString digest;
    qint64 update = 0;
};
SignatureLine parseSignatureLine(const QByteArray &rawLine);
QByteArray formatSignatureLine(const QString &name, const QString &digest, qint64 update);

// A line belongs to the updates after the local one, up to and including the server's.
inline bool isInstalled(qint64 update, qint64 local, qint64 server)
{
    return update > local && update <= server;
}

} // namespace UpdateFormat
