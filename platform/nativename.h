#pragma once

#include <QByteArray>
#include <QString>

// A Linux file name is a string of bytes that need not be UTF-8. QFile::decodeName turns the
// bytes that are not into U+FFFD, so two different files can end up with the same QString
// and the way back lands on a third. Where a name must lead back to the very file it came
// from (a threat row, an exclusion), it goes through this pair instead: every byte that is
// not part of valid UTF-8 becomes the lone surrogate U+DC00 + byte (which no valid UTF-8 can
// produce), and comes back as that byte. For a valid UTF-8 name both give exactly what
// QFile::decodeName and QFile::encodeName give, but for a leading byte-order mark, which
// decodeName drops and nameFromBytes keeps.
namespace Platform {

QString nameFromBytes(const QByteArray &bytes);
QByteArray nameToBytes(const QString &name);

// Whether the name holds a byte that is not valid UTF-8 (shown as U+FFFD in the window).
bool nameHasRawBytes(const QString &name);

} // namespace Platform
