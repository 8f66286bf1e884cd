#pragma once

#include <QString>

namespace Platform {

// An operation that only succeeds or fails returns bool and fills a QString *error. One that
// also hands back data returns a struct holding this, so that every caller reads the outcome
// under the same two names.
struct Status
{
    bool ok = false;
    QString error; // why not ok, in plain words; empty when ok
};

} // namespace Platform
