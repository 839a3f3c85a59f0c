/*
 * Folds only the letters a to z to capitals and builds hashing, comparison, search and yes/no
 * parsing on that single folding, so two names that stricmp finds equal also have the same hash.
 * The trim functions shift the text within the caller's buffer. Reads end at the terminating zero
 * or, where a width is given, at that width, because a full name field has no terminator.
 */
#include "kosp/runtime/strings.h"

#include <cctype>
#include <cstring>

#include "kosp/runtime/fixed_text.h"

namespace {
// ASCII only: names on the wire are ASCII, and the locale must not change
// how a name hashes.
inline char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
} // namespace

uint32_t ElfHash(const char* text, size_t width)
{
    uint32_t h = 0;
    if (text == nullptr) return 0;
    for (size_t i = 0; i < width && text[i] != 0; ++i) {
        const auto c = static_cast<int32_t>(static_cast<signed char>(upper(text[i])));
        // "ab" is hashed as "AB": 0x41 first, then 0x410 + 0x42 = 0x452.
        h = (h << 4) + static_cast<uint32_t>(c);
        // The top four bits are folded back into bits 4 to 7 and then cleared, so the hash stays
        // below 2^28 after every step.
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
        // The index never passes n - 1: with n = 3 the characters at 0, 1 and 2 can decide the
        // result.
        if (upper(a[i]) != upper(b[i]) || i >= n - 1 || a[i] == 0) break;
        ++i;
    }
    // Signed here but unsigned in stricmp, so characters from 0x80 up sort below ASCII here and
    // above it there.
    return static_cast<signed char>(upper(a[i])) - static_cast<signed char>(upper(b[i]));
}

const char* stristr(const char* text, const char* sought)
{
    if (text == nullptr || sought == nullptr) return nullptr;
    for (const char* p = text;; ++p) {
        size_t i = 0;
        while (sought[i] != 0 && upper(p[i]) == upper(sought[i])) ++i;
        // Tested before the end of text, so that an empty sought matches even in an empty text.
        if (sought[i] == 0) return p;
        if (*p == 0) return nullptr;
    }
}

char* strupr(char* text)
{
    if (text == nullptr) return text;
    for (char* p = text; *p != 0; ++p) *p = upper(*p);
    return text;
}

int stricmp(const char* a, const char* b)
{
    size_t i = 0;
    while (a[i] != 0 && b[i] != 0 && upper(a[i]) == upper(b[i])) ++i;
    return static_cast<unsigned char>(upper(a[i])) - static_cast<unsigned char>(upper(b[i]));
}

namespace {
// White space of the trim functions; characters from 127 up never are.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

void fillField(char* field, size_t width, const char* text) { kosp::detail::copy_fixed(field, width, text); }

void fillText(char* field, size_t size, const char* text)
{
    // Without this, size - 1 would wrap around to a huge width.
    if (size == 0) return;
    fillField(field, size - 1, text);
    field[size - 1] = 0;
}

int strtobool(const char* text)
{
    if (text == nullptr) return 0;
    char t[9] = {};
    // Eight characters at most also keep the sums below from overflowing.
    for (int i = 0; i < 8 && text[i] != 0; ++i) t[i] = upper(text[i]);
    if (t[0] == '0' && t[1] == 'X') {
        if (t[2] == 0) return 0;
        unsigned long long v = 0;
        for (const char* p = t + 2; *p; ++p) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else return 0;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v > 0 ? 1 : 0;
    }
    if (t[0] >= '0' && t[0] <= '9') {
        unsigned long long v = 0;
        for (const char* p = t; *p; ++p) {
            if (*p < '0' || *p > '9') return 0;
            v = v * 10 + static_cast<unsigned>(*p - '0');
        }
        return v > 0 ? 1 : 0;
    }
    return (std::strcmp(t, "TRUE") == 0 || std::strcmp(t, "YES") == 0 || std::strcmp(t, "ON") == 0) ? 1 : 0;
}

char* strtrm(char* text)
{
    if (text == nullptr) return nullptr;
    size_t start = 0;
    while (isBlank(text[start])) ++start;
    size_t end = std::strlen(text + start) + start;
    while (end > start && isBlank(text[end - 1])) --end;
    // The ranges may overlap, which memmove allows and memcpy does not.
    std::memmove(text, text + start, end - start);
    text[end - start] = 0;
    return text;
}

char* strntrm(char* text, int n)
{
    if (text == nullptr || n <= 0) return text;
    const auto limit = static_cast<size_t>(n);
    const size_t len = strnlen(text, limit);
    size_t start = 0;
    while (start < len && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    size_t end = len;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::memmove(text, text + start, end - start);
    const size_t kept = end - start;
    if (kept < limit) {
        text[kept] = 0;
        text[limit - 1] = 0;
    }
    return text;
}
