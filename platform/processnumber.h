#pragma once

#include <climits>
#include <cstddef>

namespace Platform {

// The process number a text names: one or more ASCII decimal digits whose value is 1 ..
// the largest pid (INT_MAX); 0 for every other text (empty, a sign, a blank, another
// script's digits, 0, a larger value). The entries of the process table, the lister's list
// lines and taskkill's argument are read by this one rule, so a number that passes names one
// process, never a process group (0, negative) or an option. Plain C++, no Qt: taskkill
// links no library.
constexpr long long processNumberOf(const char *text, std::size_t length)
{
    if (length == 0)
        return 0;
    long long value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return 0;
    }
    return value;
}

} // namespace Platform
