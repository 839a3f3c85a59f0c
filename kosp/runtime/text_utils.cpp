#include "kosp/runtime/text_utils.h"

#include <cstring>
#include <vector>

namespace {
// Value of a hexadecimal digit, or -1.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

char* BytesToHex(const unsigned char* bytes, char* text, int n)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    if (text == nullptr) return nullptr;
    char* p = text;
    for (int i = 0; bytes != nullptr && i < n; ++i) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0xF];
    }
    *p = 0;
    return p;
}

void HexToBytes(const char* text, unsigned char* bytes, int length)
{
    if (text == nullptr || bytes == nullptr || length < 2) return;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    const auto have = static_cast<int>(std::strlen(text));
    int pad = length - have;
    if (pad < 0) pad = 0;
    if (pad > 12) pad = 12;
    // The padded digits, zero-filled so that a text still too short reads
    // its missing pairs as 0.
    std::vector<char> digits(static_cast<size_t>(pad + (have > length ? have : length)) + 1, 0);
    std::memset(digits.data(), '0', static_cast<size_t>(pad));
    std::memcpy(digits.data() + pad, text, static_cast<size_t>(have));
    for (int i = 0; i < length / 2; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const int d = hexDigit(digits[static_cast<size_t>(2 * i + k)]);
            if (d < 0) break;
            v = v * 16 + static_cast<unsigned>(d);
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
}

uint32_t HexToDec(const char* text)
{
    if (text == nullptr) return 0;
    uint32_t value = 0;
    uint32_t weight = 1;
    for (size_t i = std::strlen(text); i > 0; --i) {
        const int d = hexDigit(text[i - 1]);
        value += static_cast<uint32_t>(d < 0 ? 0 : d) * weight;
        weight *= 16;
    }
    return value;
}

char* strlwr(char* text)
{
    if (text == nullptr) return text;
    for (char* p = text; *p != 0; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

char* strrev(char* text)
{
    if (text == nullptr) return text;
    char* a = text;
    char* b = text + std::strlen(text);
    while (b - a > 1) {
        --b;
        const char c = *a;
        *a++ = *b;
        *b = c;
    }
    return text;
}

int zerocmp(const void* bytes, int n)
{
    if (bytes == nullptr) return -1;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < n; ++i)
        if (p[i] != 0) return i + 1;
    return 0;
}

int isReservedFileName(const char*)
{
    return 0;
}

bool hasControlCharacter(const char* text, bool allowTab)
{
    for (const char* p = text; *p != 0; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 || c == 0x7f) && !(allowTab && c == '\t')) return true;
    }
    return false;
}
