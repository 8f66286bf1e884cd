/*
 * Checks one UTF-8 sequence by its lead byte, its continuation bytes and the decoded value; i must
 * be below size, because the lead is read before the bound is tested.
 */
#include "utf8.h"

namespace Platform {

int utf8SequenceLength(const unsigned char *data, int size, int i)
{
    const unsigned char lead = data[i];
    if (lead < 0x80)
        return 1;
    int length;
    unsigned value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        if ((data[i + k] & 0xC0) != 0x80)
            return 0;
        // E2 82 AC gives 0x2, 0x82, then 0x20AC.
        value = (value << 6) | (data[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0, too small for three bytes.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
        return 0;
    if (value >= 0xD800 && value <= 0xDFFF)
        return 0;
    return length;
}

} // namespace Platform
