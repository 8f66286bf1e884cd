#pragma once

namespace Platform {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at data[i], or 0 when
// none starts there: a stray continuation byte, a sequence cut short by the end (size), an
// overlong form, an encoded surrogate or a value past U+10FFFF. The one test of UTF-8 for
// names kept as their bytes and for paths printed as text.
int utf8SequenceLength(const unsigned char *data, int size, int i);

} // namespace Platform
