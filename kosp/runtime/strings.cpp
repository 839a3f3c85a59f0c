#include "kosp/runtime/strings.h"

namespace {
// ASCII only: names on the wire are ASCII, and the locale must not change
// how a name hashes.
inline char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
} // namespace

uint32_t ElfHash(const char* text)
{
    uint32_t h = 0;
    if (text == nullptr) return 0;
    for (const char* p = text; *p != 0; ++p) {
        const auto c = static_cast<int32_t>(static_cast<signed char>(upper(*p)));
        h = (h << 4) + static_cast<uint32_t>(c);
        const uint32_t g = h & 0xF0000000u;
        h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

int strnicmp(const char* a, const char* b, int n)
{
    int i = 0;
    while (b[i] != 0) {
        if (upper(a[i]) != upper(b[i]) || i >= n - 1 || a[i] == 0) break;
        ++i;
    }
    return static_cast<signed char>(upper(a[i])) - static_cast<signed char>(upper(b[i]));
}

char* strupr(char* text)
{
    if (text == nullptr) return text;
    for (char* p = text; *p != 0; ++p) *p = upper(*p);
    return text;
}
