#pragma once

namespace Platform {

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
        : c >= 'a' && c <= 'f'  ? c - 'a' + 10
        : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                : -1;
}

} // namespace Platform
