#pragma once

// How the digest opens a path, for the Unix code beside it that opens by path the same way
// (the walk's root, a path named to brevald-scan). Not a portable interface, like
// platform/filestatus_unix_p.h.
#include <QByteArray>

namespace FileDigest {

// open(2) for a path of any length: a path longer than the system's limit is opened one
// part after the other, each relative to the folder before it. -1 with errno on failure.
int openNative(const QByteArray &path, int flags);

} // namespace FileDigest
