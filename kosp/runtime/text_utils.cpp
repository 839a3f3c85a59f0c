/*
 * Converts between bytes and hexadecimal text, edits texts in place and replaces bytes that would
 * break up a name or log line. The two hexadecimal readers share one digit lookup that yields -1
 * for a non-digit, and each decides for itself what that means. Log cleaning makes two passes over
 * the same buffer: ASCII controls first, then a UTF-8 walk that asks a classifier how many bytes
 * to keep or replace. The in-place edits keep a text's length, so they need no more room than it
 * already has.
 */
#include "kosp/runtime/text_utils.h"

#include <algorithm>
#include <climits>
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

// With length 8, "0x1F" loses its prefix, gets six zeros in front and reads as 00 00 00 1F. With
// length 32, "1" gets only twelve zeros, so the 1 opens the seventh pair; the zero byte after it
// ends that pair early, and the seventh byte becomes 01, not 10.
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
    // Runs from the last digit, whose weight is 1. After eight digits the weight has wrapped to 0,
    // so further digits add nothing. "1G2" gives 2 + 0 + 256 = 258.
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

void sanitizeText(char* text, int size)
{
    for (int i = 0; i < size && text[i] != 0; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) text[i] = '?';
}

namespace {

// The bytes at p that make one character a log line may hold (a positive
// count), or the bytes to replace by '?' (a negative count): a C1 control
// (U+0080 to U+009F) or a line or paragraph separator (U+2028, U+2029),
// which some readers take for line ends, whole; a byte that starts no
// valid UTF-8 sequence alone. The text's terminating zero ends every
// sequence.
int logCharacter(const unsigned char* p)
{
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // Callers test the bytes in order and stop at the first failure. The terminating zero is no
    // continuation byte, so nothing behind it is read.
    auto cont = [p](int i, unsigned char low = 0x80, unsigned char high = 0xbf) { return p[i] >= low && p[i] <= high; };
    if (c >= 0xc2 && c <= 0xdf) {
        if (!cont(1)) return -1;
        return c == 0xc2 && p[1] < 0xa0 ? -2 : 2;
    }
    if (c >= 0xe0 && c <= 0xef) {
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would be a surrogate; neither is valid UTF-8.
        const bool second = c == 0xe0 ? cont(1, 0xa0) : c == 0xed ? cont(1, 0x80, 0x9f) : cont(1);
        if (!second || !cont(2)) return -1;
        return c == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9) ? -3 : 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const bool second = c == 0xf0 ? cont(1, 0x90) : c == 0xf4 ? cont(1, 0x80, 0x8f) : cont(1);
        return second && cont(2) && cont(3) ? 4 : -1;
    }
    return -1;
}

} // namespace

void sanitizeLogText(char* text, bool keepTabs)
{
    if (text == nullptr) return;
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n') --len;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && !(keepTabs && c == '\t')) || c == 0x7f) text[i] = '?';
    }
    auto* p = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; i < len;) {
        const int n = logCharacter(p + i);
        if (n > 0) {
            i += static_cast<size_t>(n);
            continue;
        }
        // Each replaced byte gets its own '?': C2 85 becomes two of them, and the text keeps its
        // length.
        for (int k = 0; k < -n; ++k) p[i++] = '?';
    }
}
