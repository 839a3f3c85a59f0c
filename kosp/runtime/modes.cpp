/*
 * Translates between text and the bit masks for array types, access modes and transfer modes. The
 * parsers copy the text into a bounded upper-cased buffer and search it for keywords; where one
 * keyword contains another, the order of the tests matters. Null text yields 0. In the other
 * direction, itom and GetModeAsString build names in a per-thread buffer, which the next call of
 * the same function on that thread overwrites.
 */
#include "kosp/runtime/modes.h"

#include "kosp/runtime/strings.h"

#include <cstdlib>
#include <cstring>

using namespace kosp;

namespace {

// An upper-cased copy of at most N characters of a text.
template <size_t N>
struct Upper {
    char text[N + 1];
    explicit Upper(const char* t)
    {
        size_t i = 0;
        for (; i < N && t[i] != 0; ++i) text[i] = t[i];
        text[i] = 0;
        strupr(text);
    }
    // Matches anywhere in the text, even inside a longer word: has("SYNC") is also true for
    // "ASYNC".
    bool has(const char* word) const { return std::strstr(text, word) != nullptr; }
};

// Appends word to a bounded buffer, with "|" before all but the first.
void append(char* out, size_t size, const char* word)
{
    const size_t used = std::strlen(out);
    if (used > 0 && used + 1 < size) {
        out[used] = '|';
        out[used + 1] = 0;
    }
    // The limit leaves room for the terminator, so a word that doesn't fit is cut rather than
    // written past the end.
    std::strncat(out, word, size - std::strlen(out) - 1);
}

} // namespace

int getArrayType(const char* text)
{
    if (text == nullptr) return 0;
    // Only what follows the first dot is examined, so keywords in the name before it don't count.
    // Without a dot the whole text is examined, except that a leading "DOUBLE" gives 0.
    if (const char* dot = std::strchr(text, '.'))
        text = dot + 1;
    else if (strnicmp(text, "DOUBLE", 6) == 0)
        return 0;
    const Upper<64> t(text);
    const int base = t.has("DOUBLE") ? AT_DOUBLE : t.has("BOOLEAN") ? AT_BOOLEAN : 0;
    if (t.has("CHANNEL")) return base | AT_CHANNEL;
    if (t.has("SPECTRUM") || t.has("TRACE") || t.has("WAVEFORM")) return base | AT_SPECTRUM;
    // Must come before the STRUCTURED test, since "UNSTRUCTURED" contains that word.
    if (t.has("UNSTRUCTURED") || t.has("BLOB") || t.has("IMAGE")) return base | AT_UNSTRUCTURED;
    if (t.has("STRUCTURED")) return base | AT_STRUCTURED;
    if (t.has("TEXT") || t.has("XML")) return base | AT_SCALAR;
    return base;
}

int GetArrayTypeFromString(const char* text) { return getArrayType(text); }

const char* GetArrayTypeAsString(int type)
{
    // Compares the whole value, not single bits: a combination equal to none of these constants
    // gives "UNKNOWN".
    switch (type) {
    case AT_SCALAR: return "SCALAR";
    case AT_SINGLE: return "SINGLE";
    case AT_DOUBLE: return "DOUBLE";
    case AT_BOOLEAN: return "BOOLEAN";
    case AT_CHANNEL: return "CHANNEL";
    case AT_SPECTRUM: return "SPECTRUM";
    case AT_STRUCTURED: return "STRUCTURED";
    case AT_UNSTRUCTURED: return "UNSTRUCTURED";
    default: return "UNKNOWN";
    }
}

short getArrayRowLength(const char* text)
{
    if (text == nullptr) return 0;
    const Upper<128> t(text);
    const char* p = std::strstr(t.text, ".DOUBLE.");
    if (p == nullptr) return 0;
    p += 8;
    // With two dimensions the number after the X counts: "A.DOUBLE.10X20" gives 20, "A.DOUBLE.10"
    // gives 10.
    if (const char* x = std::strchr(p, 'X')) p = x + 1;
    long n = 0;
    // The mask bounds n however many digits follow; the return then keeps the low 16 bits.
    for (; *p >= '0' && *p <= '9'; ++p) n = (n * 10 + (*p - '0')) & 0xFFFFFFFF;
    return static_cast<short>(n);
}

short GetArrayRowLengthFromString(const char* text) { return getArrayRowLength(text); }

short mtoi(const char* text)
{
    if (text == nullptr) return 0;
    Upper<127> t(text);
    int mode = 0;
    if (char* x = std::strstr(t.text, "XREAD")) {
        // Cuts the word out, terminator moved along, or the READ test below would match inside it:
        // "XREAD|WRITE" becomes "|WRITE" and yields ACC_XREAD | ACC_WRITE.
        std::memmove(x, x + 5, std::strlen(x + 5) + 1);
        mode = ACC_XREAD;
    }
    if (t.has("ASYNC")) {
        // Assigns instead of adding, so XREAD, WRITE and the other words of the else branch have
        // no effect beside ASYNC.
        mode = ACC_READ | ACC_ASYNC;
    } else {
        if (t.has("READ")) mode |= ACC_READ;
        if (t.has("WRITE")) mode |= ACC_WRITE;
        if (t.has("NETWORK")) mode |= ACC_NETWORK | ACC_READ;
        if (t.has("CONNECT")) mode |= ACC_CONNECT;
        if (t.has("SYNC")) mode |= ACC_SYNC | ACC_READ;
    }
    if (t.has("STATIC")) {
        // Clears bits gathered so far; FORCEOUTPUT and INDEPENDENT are handled afterwards and so
        // aren't affected by the mask.
        mode &= 0xED7C;
        mode |= ACC_READ | ACC_STATIC;
    }
    if (t.has("FORCEOUTPUT")) mode |= ACC_FORCEOUTPUT | ACC_READ;
    if (t.has("INDEPENDENT")) mode |= ACC_INDEPENDENT;
    return static_cast<short>(mode);
}

short GetAccessMode(const char* text) { return mtoi(text); }

const char* itom(int mode)
{
    // Room for every word at once.
    thread_local char buffer[80];
    buffer[0] = 0;
    struct Word {
        int bit;
        const char* word;
        // ACC_NETWORK alone reads "READ|NETWORK", but with ACC_WRITE set it reads "WRITE|NETWORK".
        const char* first; // text when it would lead
    };
    static constexpr Word kWords[] = {
        {ACC_READ, "READ", "READ"},
        {ACC_XREAD, "XREAD", "XREAD"},
        {ACC_WRITE, "WRITE", "WRITE"},
        {ACC_CONNECT, "CONNECT", "CONNECT"},
        {ACC_NETWORK, "NETWORK", "READ|NETWORK"},
        {ACC_ASYNC, "ASYNC", "READ|ASYNC"},
        {ACC_STATIC, "STATIC", "READ|STATIC"},
        {ACC_FORCEOUTPUT, "FORCEOUTPUT", "READ|FORCEOUTPUT"},
    };
    for (const Word& w : kWords)
        if ((mode & w.bit) != 0) append(buffer, sizeof buffer, buffer[0] == 0 ? w.first : w.word);
    // INDEPENDENT is recognised by the sign, so the mode must arrive sign-extended from 16 bits.
    if (mode < 0) append(buffer, sizeof buffer, buffer[0] == 0 ? "WRITE|INDEPENDENT" : "INDEPENDENT");
    if (buffer[0] == 0) return "NO";
    return buffer;
}

// The cast makes bit 15 the sign that itom tests: 0x8001 passed as an int becomes -32767.
const char* GetAccessAsString(int mode) { return itom(static_cast<short>(mode)); }

short getTransferMode(const char* text)
{
    if (text == nullptr) return 0;
    const Upper<511> t(text);
    // The base mode is a single choice and the first match wins: "READ|EVENT" gives XF_SINGLE. The
    // flags below are added to it in any number.
    int mode = XF_CANCEL;
    if (t.has("READ") || t.has("WRITE") || t.has("SINGLE"))
        mode = XF_SINGLE;
    else if (t.has("REFRESH") || t.has("DATACHANGE"))
        mode = XF_DATACHANGE;
    else if (t.has("POLL") || t.has("TIMER"))
        mode = XF_TIMER;
    else if (t.has("REGISTER"))
        mode = XF_REGISTER;
    else if (t.has("RECEIVE"))
        mode = XF_RECEIVE;
    else if (t.has("EVENT"))
        mode = XF_EVENT;
    struct Flag {
        const char* word;
        int bit;
    };
    static constexpr Flag kFlags[] = {
        {"CONNECT", XF_CONNECT}, {"NODUPLICATES", XF_NODUPLICATES}, {"SEEKPATTERN", XF_SEEKPATTERN},
        {"MISSPATTERN", XF_MISSPATTERN}, {"STREAM", XF_STREAM}, {"BCAST", XF_NETWORK}, {"MCAST", XF_NETWORK},
        {"NETWORK", XF_NETWORK}, {"USEONERROR", XF_USEONERROR}, {"GROUPED", XF_GROUPED},
        {"SYNCGROUP", XF_SYNCGROUP}, {"WAIT", XF_WAIT}, {"SYNCNOTIFY", XF_SYNCNOTIFY},
    };
    for (const Flag& f : kFlags)
        if (t.has(f.word)) mode |= f.bit;
    return static_cast<short>(mode);
}

short GetTransferMode(const char* text) { return getTransferMode(text); }

const char* GetModeAsString(int mode)
{
    // Indexed by the masked base mode, so the order must follow the XF_ base values and the mask
    // must not exceed 7.
    static constexpr const char* modetoa[] = {"CANCEL", "SINGLE", "DATACHANGE", "TIMER",
                                              "REGISTER", "RECEIVE", "EVENT", "INVALID"};
    thread_local char buffer[128];
    std::strncpy(buffer, modetoa[mode & XF_BASE_MASK], 16);
    buffer[16] = 0;
    // Only the first of these three that is set is shown, whereas the flags after them are each
    // appended.
    if ((mode & XF_CONNECT) != 0)
        std::strcat(buffer, "|CONNECT");
    else if ((mode & XF_STREAM) != 0)
        std::strcat(buffer, "|STREAM");
    else if ((mode & XF_NETWORK) != 0)
        std::strcat(buffer, "|NETWORK");
    if ((mode & XF_GROUPED) != 0) std::strcat(buffer, "|GROUPED");
    if ((mode & XF_SYNCNOTIFY) != 0) std::strcat(buffer, "|SYNCNOTIFY");
    if ((mode & XF_WAIT) != 0) std::strcat(buffer, "|WAIT");
    return buffer;
}

int isActiveTransferMode(int mode)
{
    // Masking drops the flags, so XF_TIMER | XF_CONNECT counts as active just like XF_TIMER.
    switch (mode & XF_BASE_MASK) {
    case XF_SINGLE:
    case XF_DATACHANGE:
    case XF_TIMER:
    case XF_RECEIVE:
    case XF_EVENT: return 1;
    default: return 0;
    }
}
