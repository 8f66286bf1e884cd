#pragma once

// The file-status seam for the Unix code that works by descriptor (a walk relative to its
// open folders, a deletion that proves the name it removes, the device companion): the
// same FileStatus from what the kernel reports of a descriptor or of a name in an open
// folder. Not a portable interface: only code that already holds descriptors includes it.
#include "platform/filestatus.h"

struct stat;

namespace Platform::Unix {

FileStatus statusFrom(const struct stat &st);
FileStatus statusOfDescriptor(int fd);
FileStatus statusAt(int dirFd, const char *name, Links links);

} // namespace Platform::Unix
