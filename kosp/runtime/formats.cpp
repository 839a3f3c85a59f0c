/*
 * Answers questions about format codes: name, element size, classes, segments, and the layout of
 * records with a header. Codes are reduced modulo 256 before a lookup, so 5 and 517 mean the same
 * format; the answer then comes from kTable, built at compile time, or from the small set of
 * Compound layouts. Total sizes combine an element size from the table, a header from the layout
 * and a structure's size from the registry. MakeMDA fills a record instead of describing one. The
 * mutable state is the DataTagging switch and a text buffer per thread in itof.
 */
#include "kosp/runtime/formats.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace kosp;

// While nonzero, isTaggableFormat answers 1 for every code, even one without a table entry;
// resetFormats puts it back to 0.
std::atomic<int32_t> DataTagging{0};

namespace {

// Bits of FormatInfo::classes, freely combined. Queueing is stored in the negative, so a code with
// no bits set counts as queueable.
enum Class : uint16_t {
    C_INTEGER = 1 << 0,
    C_NUMBER = 1 << 1,
    C_SIMPLE = 1 << 2,
    C_SIMPLE_STRING = 1 << 3,
    C_STRING = 1 << 4,
    C_TAGGABLE = 1 << 5,
    C_VARIABLE = 1 << 6,
    C_NOT_QUEUEABLE = 1 << 7,
    C_TIME = 1 << 8,
};

// The defaults describe a code that make_table does not mention: no name, size 0, one segment and
// no classes.
struct FormatInfo {
    const char* name = nullptr; // itof name; null: the decimal code
    int size = 0;
    int segments = 1;
    uint16_t classes = 0;
};

// Integers are also numbers and simple. The bitfields spell out their bits instead, because they
// are integers and numbers but not simple.
constexpr int kInteger = C_INTEGER | C_NUMBER | C_SIMPLE;
constexpr int kFloating = C_NUMBER | C_SIMPLE;
constexpr int kFixedText = C_SIMPLE | C_SIMPLE_STRING | C_STRING;

constexpr std::array<FormatInfo, 256> make_table()
{
    std::array<FormatInfo, 256> t{};
    // A code outside 512 to 767 would index past the array, which the compiler rejects because
    // kTable is a constant expression. A second entry for the same code would silently replace the
    // first.
    auto set = [&t](int code, const char* name, int size, int segments = 1, int classes = 0) {
        t[code - 512] = FormatInfo{name, size, segments, static_cast<uint16_t>(classes)};
    };
    set(FMT_DOUBLE, "double", 8, 1, kFloating);
    set(FMT_INT16, "INT16", 2, 1, kInteger);
    set(FMT_BYTE, "BYTE", 1, 1, kInteger);
    set(FMT_INT32, "INT32", 4, 1, kInteger);
    set(FMT_CHAR, "char", 1, 1, kFixedText);
    set(FMT_FLOAT, "float", 4, 1, kFloating);
    set(FMT_INT64, "INT64", 8, 1, kInteger);
    set(FMT_STRUCT, "STRUCT", 1, 1, C_TAGGABLE);
    set(FMT_NAME8, "NAME8", 8, 1, kFixedText);
    set(FMT_NAME16, "NAME16", 16, 1, kFixedText);
    set(FMT_NAME16FLTINT, "NAME16FLTINT", 24, 3);
    set(523, nullptr, 4);
    set(524, nullptr, 6);
    set(FMT_NAME32, "NAME32", 32, 1, kFixedText);
    set(FMT_FLTINT, "FLTINT", 8, 2);
    set(FMT_INTINT, "INTINT", 8, 2);
    set(528, nullptr, 12);
    set(529, nullptr, 6);
    set(FMT_INTFLTINT, "INTFLTINT", 12, 3);
    set(FMT_NAME48, "NAME48", 48, 1, kFixedText);
    set(FMT_NAME8I, "NAME8I", 12, 2);
    set(FMT_NAME16I, "NAME16I", 20, 2);
    set(FMT_NAME32I, "NAME32I", 36, 2);
    set(FMT_NAME48I, "NAME48I", 52, 2);
    set(FMT_USTRING, "USTRING", 96, 5, C_STRING);
    set(FMT_FLTFLTINT, "FLTFLTINT", 12, 3);
    set(FMT_FLTINTINT, "FLTINTINT", 12, 3);
    set(FMT_FILTER, "FILTER", 16, 4);
    set(FMT_SPECTRUM, "SPECTRUM", 4);
    set(FMT_ADDRESS, "ADDRESS", 16, 4);
    set(FMT_WINDOW, "WINDOW", 16, 4);
    set(FMT_POINT, "POINT", 8, 2);
    set(544, nullptr, 12);
    set(FMT_BOOLEAN, "BOOLEAN", 4, 1, C_SIMPLE);
    set(FMT_IIFF, "IIFF", 16, 4);
    set(FMT_FIFI, "FIFI", 16, 4);
    set(FMT_NAME64, "NAME64", 64, 1, kFixedText);
    set(FMT_NAME64I, "NAME64I", 68, 2);
    set(550, nullptr, 12);
    set(551, nullptr, 12);
    set(FMT_DBLDBL, "DBLDBL", 16, 2);
    set(FMT_NAME16DBLDBL, "NAME16DBLDBL", 32, 3);
    set(FMT_NAME16INTINT, "NAME16INTINT", 24, 3);
    set(FMT_INTINTINT, "INTINTINT", 12, 3);
    set(FMT_NAME32DBLDBL, "NAME32DBLDBL", 48, 3);
    set(FMT_NAME64DBLDBL, "NAME64DBLDBL", 80, 3);
    set(FMT_UNAME, "UNAME", 32, 5, C_STRING);
    set(FMT_XML, "xml", 1);
    set(FMT_DBLDBLDBL, "DBLDBLDBL", 24, 3);
    set(FMT_NAME64DBLDBLDBL, "NAME64DBLDBLDBL", 88, 4);
    set(FMT_BITFIELD8, "BITFIELD8", 1, 1, C_INTEGER | C_NUMBER | C_TAGGABLE);
    set(FMT_BITFIELD16, "BITFIELD16", 2, 1, C_INTEGER | C_NUMBER | C_TAGGABLE);
    set(FMT_BITFIELD32, "BITFIELD32", 4, 1, C_INTEGER | C_NUMBER | C_TAGGABLE);
    set(565, nullptr, 0, 1, C_TAGGABLE);
    set(FMT_NAME64DBL, "NAME64DBL", 72, 2);
    set(FMT_IMAGE, "IMAGE", 1, 1, C_VARIABLE | C_NOT_QUEUEABLE);
    set(FMT_HISTORY, "HISTORY", 1, 1, C_TAGGABLE);
    set(FMT_STRING, "STRING", 1, 1, C_STRING | C_TAGGABLE | C_VARIABLE);
    set(FMT_ASPECTRUM, "ASPECTRUM", 4, 1, C_TAGGABLE | C_VARIABLE | C_NOT_QUEUEABLE);
    set(FMT_AIMAGE, "AIMAGE", 1, 1, C_TAGGABLE | C_VARIABLE | C_NOT_QUEUEABLE);
    set(FMT_KEYVALUE, "KEYVALUE", 1, 1, C_STRING | C_TAGGABLE | C_VARIABLE);
    set(FMT_DBLTIME, "DBLTIME", 16, 1, C_TIME);
    set(FMT_NAME64TIME, "NAME64TIME", 72, 1, C_TIME);
    set(FMT_MDA, "MDA", 1, 1, C_TAGGABLE);
    set(FMT_UINT16, "UINT16", 2, 1, kInteger);
    set(FMT_UINT32, "UINT32", 4, 1, kInteger);
    set(FMT_UINT64, nullptr, 8, 1, kInteger);
    set(FMT_GSPECTRUM, "GSPECTRUM", 4, 1, C_VARIABLE | C_NOT_QUEUEABLE);
    set(FMT_DEFAULT, "DEFAULT", 1);
    set(FMT_NULL, "NULL", 0);
    return t;
}

constexpr std::array<FormatInfo, 256> kTable = make_table();

// Every name that ftoi accepts, upper case, with its code.
struct NameCode {
    const char* name;
    int code;
};
// Several aliases may share a code; itof gives back the name in kTable, so SHORT comes back as
// INT16. NULL has no entry and needs none, since ftoi returns FMT_NULL for a name it does not
// find.
constexpr NameCode kNames[] = {
    {"DOUBLE", FMT_DOUBLE}, {"INT16", FMT_INT16}, {"SHORT", FMT_INT16}, {"BYTE", FMT_BYTE},
    {"INT8", FMT_BYTE}, {"UINT8", FMT_BYTE}, {"INT32", FMT_INT32}, {"LONG", FMT_INT32},
    {"CHAR", FMT_CHAR}, {"TEXT", FMT_CHAR}, {"FLOAT", FMT_FLOAT}, {"SINGLE", FMT_FLOAT},
    {"INT64", FMT_INT64}, {"DLONG", FMT_INT64}, {"STRUCT", FMT_STRUCT}, {"NAME8", FMT_NAME8},
    {"CHAR8", FMT_NAME8}, {"NAME16", FMT_NAME16}, {"CHAR16", FMT_NAME16},
    {"NAME16FLTINT", FMT_NAME16FLTINT}, {"NAME16FI", FMT_NAME16FLTINT}, {"CHAR16FI", FMT_NAME16FLTINT},
    {"BIT", FMT_BIT}, {"HITTS", FMT_HITTS}, {"NAME32", FMT_NAME32}, {"CHAR32", FMT_NAME32},
    {"FLTINT", FMT_FLTINT}, {"FI", FMT_FLTINT}, {"INTINT", FMT_INTINT}, {"II", FMT_INTINT},
    {"LI", FMT_INTINT}, {"LNGINT", FMT_INTINT}, {"INTFLTINT", FMT_INTFLTINT}, {"TDS", FMT_INTFLTINT},
    {"IFI", FMT_INTFLTINT}, {"NAME48", FMT_NAME48}, {"CHAR48", FMT_NAME48}, {"NAME8I", FMT_NAME8I},
    {"CHAR8I", FMT_NAME8I}, {"NAME16I", FMT_NAME16I}, {"CHAR16I", FMT_NAME16I},
    {"NAME32I", FMT_NAME32I}, {"CHAR32I", FMT_NAME32I}, {"NAME48I", FMT_NAME48I},
    {"CHAR48I", FMT_NAME48I}, {"USTRING", FMT_USTRING}, {"FLTFLTINT", FMT_FLTFLTINT},
    {"XYS", FMT_FLTFLTINT}, {"FFI", FMT_FLTFLTINT}, {"FLTINTINT", FMT_FLTINTINT}, {"FIS", FMT_FLTINTINT},
    {"FILTER", FMT_FILTER}, {"IFFF", FMT_FILTER}, {"INTFLTFLTFLT", FMT_FILTER},
    {"SPECTRUM", FMT_SPECTRUM}, {"ADDRESS", FMT_ADDRESS}, {"INTINTINTINT", FMT_ADDRESS},
    {"IIII", FMT_ADDRESS}, {"WINDOW", FMT_WINDOW}, {"TTII", FMT_WINDOW}, {"POINT", FMT_POINT},
    {"XY", FMT_POINT}, {"FLTFLT", FMT_POINT}, {"TDSI", FMT_INTFLTSHTSHT},
    {"INTFLTSHTSHT", FMT_INTFLTSHTSHT}, {"BOOLEAN", FMT_BOOLEAN}, {"IIFF", FMT_IIFF},
    {"INTINTFLTFLT", FMT_IIFF}, {"FWINDOW", FMT_IIFF}, {"FIFI", FMT_FIFI}, {"FLTINTFLTINT", FMT_FIFI},
    {"NAME64", FMT_NAME64}, {"CHAR64", FMT_NAME64}, {"NAME64I", FMT_NAME64I}, {"CHAR64I", FMT_NAME64I},
    {"LNGDBL", FMT_INTDBL}, {"INTDBL", FMT_INTDBL}, {"FLTDBL", FMT_FLTDBL}, {"DBLDBL", FMT_DBLDBL},
    {"NAME16DBLDBL", FMT_NAME16DBLDBL}, {"NAMEDBLDBL", FMT_NAME16DBLDBL},
    {"NAME16INTINT", FMT_NAME16INTINT}, {"NAME16II", FMT_NAME16INTINT}, {"CHAR16II", FMT_NAME16INTINT},
    {"INTINTINT", FMT_INTINTINT}, {"III", FMT_INTINTINT}, {"NAME32DBLDBL", FMT_NAME32DBLDBL},
    {"NAME64DBLDBL", FMT_NAME64DBLDBL}, {"UNAME", FMT_UNAME}, {"IFFFNAME", FMT_UNAME},
    {"INTFLTFLTFLTNAME", FMT_UNAME}, {"XML", FMT_XML}, {"DBLDBLDBL", FMT_DBLDBLDBL},
    {"NAME64DBLDBLDBL", FMT_NAME64DBLDBLDBL}, {"BITFIELD8", FMT_BITFIELD8},
    {"BITFIELD16", FMT_BITFIELD16}, {"BITFIELD32", FMT_BITFIELD32}, {"NAME64DBL", FMT_NAME64DBL},
    {"IMAGE", FMT_IMAGE}, {"HISTORY", FMT_HISTORY}, {"STRING", FMT_STRING},
    {"ASPECTRUM", FMT_ASPECTRUM}, {"AIMAGE", FMT_AIMAGE}, {"KEYVALUE", FMT_KEYVALUE},
    {"DBLTIME", FMT_DBLTIME}, {"NAME64TIME", FMT_NAME64TIME}, {"MDA", FMT_MDA},
    {"UINT16", FMT_UINT16}, {"UINT32", FMT_UINT32}, {"UINT64", FMT_UINT64},
    {"GSPECTRUM", FMT_GSPECTRUM}, {"DEFAULT", FMT_DEFAULT},
};

// n of a code: its remainder modulo 256 with the sign of the code.
inline int reduce(int format) { return format % 256; }

inline const FormatInfo* info(int format)
{
    // The remainder keeps the sign: -1 stays -1 and has no entry, while -512 leaves 0 and reads
    // the first one.
    const int n = reduce(format);
    return n >= 0 ? &kTable[static_cast<size_t>(n)] : nullptr;
}

inline bool has(int format, uint16_t cls)
{
    const FormatInfo* i = info(format);
    return i != nullptr && (i->classes & cls) != 0;
}

// The compound formats with a header.
struct Compound {
    int header;        // header bytes
    int sizeAt;        // body buffer size offset, -1 none
    int pointerAt;     // body pointer offset, -1 none
    int recordSize;    // GetFormatTypeSize
    int capacity;      // standard capacity
    int bodyFormat;    // element format of the body
};

// SPECTRUM keeps its body inside the record, 96 + 4096 * 4 = 16480 bytes. ASPECTRUM stores a
// 4-byte size at 96 and, after padding, an 8-byte pointer at 104, which ends at 112. The layouts
// are static, so the returned pointer stays valid.
inline const Compound* compound(int format)
{
    static constexpr Compound kSpectrum{96, -1, -1, 16480, 4096, FMT_FLOAT};
    static constexpr Compound kASpectrum{96, 96, 104, 112, 4096, FMT_FLOAT};
    static constexpr Compound kImage{188, 188, 192, 200, 500000, FMT_BYTE};
    static constexpr Compound kGSpectrum{244, 244, 248, 256, 1048576, FMT_FLOAT};
    static constexpr Compound kMda{376, -1, -1, 1, 1, FMT_MDA};
    switch (reduce(format) + 512) {
    case FMT_SPECTRUM: return &kSpectrum;
    case FMT_ASPECTRUM: return &kASpectrum;
    case FMT_IMAGE:
    case FMT_AIMAGE: return &kImage;
    case FMT_GSPECTRUM: return &kGSpectrum;
    case FMT_MDA: return &kMda;
    default: return nullptr;
    }
}

} // namespace

// Returns a table name with static lifetime, or the code in decimal: 11 gives the text 523. The
// decimal form sits in a buffer of the calling thread that the next unnamed code overwrites.
const char* itof(int format)
{
    thread_local char buffer[64];
    const int n = reduce(format);
    if (n >= 0 && kTable[static_cast<size_t>(n)].name != nullptr) return kTable[static_cast<size_t>(n)].name;
    std::snprintf(buffer, sizeof buffer, "%d", n + 512);
    return buffer;
}

const char* GetFormatAsString(int format) { return itof(format); }

int ftoi(const char* name)
{
    if (name == nullptr) return FMT_NULL;
    char work[65];
    size_t len = 0;
    // A name ends at a dot or after 64 characters, so float.80 reads as FLOAT; the 65th byte of
    // work holds the terminator. Only ASCII letters are folded, whatever the locale.
    while (len < 64 && name[len] != 0 && name[len] != '.') {
        const char c = name[len];
        work[len] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        ++len;
    }
    work[len] = 0;
    for (const NameCode& nc : kNames)
        if (std::strcmp(nc.name, work) == 0) return nc.code;
    return FMT_NULL;
}

int GetFormatFromString(const char* name) { return ftoi(name); }

// Size of one element, not of a record: ASPECTRUM gives 4 here and 112 in GetFormatTypeSize. A
// code without an entry gives 0.
int GetFormatSize(int format)
{
    const FormatInfo* i = info(format);
    return i != nullptr ? i->size : 0;
}

int GetFormatHeaderSize(int format)
{
    const Compound* c = compound(format);
    return c != nullptr ? c->header : 0;
}

int GetFormatTypeSize(int format)
{
    const Compound* c = compound(format);
    return c != nullptr ? c->recordSize : GetFormatSize(format);
}

// Counts elements, not bytes. STRING and KEYVALUE have no header layout, so they are handled
// apart.
int GetFormatStandardCapacity(int format)
{
    if (const Compound* c = compound(format)) return c->capacity;
    const int n = reduce(format) + 512;
    return (n == FMT_STRING || n == FMT_KEYVALUE) ? 128 : 1;
}

int GetFormatDataType(int format)
{
    const Compound* c = compound(format);
    return c != nullptr ? c->bodyFormat : format;
}

int GetNumberSegments(int format)
{
    const FormatInfo* i = info(format);
    return i != nullptr ? i->segments : 1;
}

// Codes outside the list pass through unreduced and are cut to a short: 5 stays 5 and does not
// turn into 517.
short getPrimaryFormat(int format)
{
    switch (reduce(format) + 512) {
    case FMT_NAME16FLTINT:
    case FMT_NAME16I:
    case FMT_NAME16INTINT: return FMT_NAME16;
    case FMT_NAME32I: return FMT_NAME32;
    case FMT_NAME48I: return FMT_NAME48;
    case FMT_NAME64I:
    case FMT_NAME64DBL:
    case FMT_NAME64DBLDBL:
    case FMT_NAME64DBLDBLDBL:
    case FMT_NAME16DBLDBL:
    case FMT_NAME32DBLDBL: return FMT_NAME64;
    case FMT_FLTINT:
    case FMT_FLTFLTINT:
    case FMT_FLTINTINT:
    case FMT_POINT:
    case FMT_FIFI: return FMT_FLOAT;
    case FMT_INTINT:
    case FMT_ADDRESS:
    case FMT_INTINTINT: return FMT_INT32;
    case FMT_DBLDBL:
    case FMT_DBLDBLDBL:
    case FMT_DBLTIME: return FMT_DOUBLE;
    default: return static_cast<short>(format);
    }
}

// Pairs a value format with a second field: another double for DOUBLE, an INT32 for the others
// listed. The 16-bit integers become INTINT as well, so their values need widening to 4 bytes.
// Formats not listed come back as passed.
short getElevatedMcaFormat(int format)
{
    switch (reduce(format) + 512) {
    case FMT_DOUBLE: return FMT_DBLDBL;
    case FMT_INT16:
    case FMT_INT32:
    case FMT_UINT16:
    case FMT_UINT32: return FMT_INTINT;
    case FMT_FLOAT: return FMT_FLTINT;
    case FMT_NAME16: return FMT_NAME16I;
    case FMT_NAME32: return FMT_NAME32I;
    case FMT_NAME64: return FMT_NAME64I;
    default: return static_cast<short>(format);
    }
}

// Negative results are not sizes: -2 for STRUCT and HISTORY, whose names alone fix no length, and
// the negated completion code for an unknown name. The constants are separate from
// GetFormatTypeSize: SPECTRUM is 4192 here and 16480 there. The 500188 of IMAGE is its 188-byte
// header plus 500000 bytes.
int getCarriedFormatSize(const char* name)
{
    const int code = ftoi(name);
    switch (code) {
    case FMT_STRUCT:
    case FMT_HISTORY: return -2;
    case FMT_SPECTRUM:
    case FMT_ASPECTRUM: return 4192;
    case FMT_IMAGE:
    case FMT_AIMAGE: return 500188;
    case FMT_STRING:
    case FMT_KEYVALUE: return 128;
    case FMT_GSPECTRUM: return 1048820;
    // FMT_NULL means that no format has this name, so it is tried as a structure tag, uncut and in
    // its own case. A format name therefore hides a structure of the same name.
    case FMT_NULL: {
        const StructListEntry* s = findstruct(name);
        return s != nullptr ? s->wireSize : -cc::invalid_structure_tag;
    }
    default: return GetFormatSize(code);
    }
}

// Adds the header to element size times structure size times count: 1024 elements of ASPECTRUM
// give 96 + 4 * 1024 = 4192, ten structures of 40 bytes give 1 * 40 * 10 = 400. The unsigned
// arithmetic wraps on overflow instead of being undefined.
int GetFormatSizeInBytesFromDataType(const DTYPE* dtype)
{
    if (dtype == nullptr) return 0;
    uint32_t m = 1;
    if (dtype->format == FMT_STRUCT) {
        // The tag may fill all 16 bytes without a terminator; the zeroed 17th byte supplies one.
        char tag[17] = {};
        std::memcpy(tag, dtype->tag, 16);
        const int size = GetStructSize(tag);
        // A result of 1 or less leaves the factor at 1, so elementCount then counts bytes.
        if (size > 1) m = static_cast<uint32_t>(size);
    }
    const int n = reduce(dtype->format);
    const uint32_t header = static_cast<uint32_t>(GetFormatHeaderSize(dtype->format));
    const uint32_t element = static_cast<uint32_t>(GetFormatSize(512 + n));
    return static_cast<int>(header + element * m * static_cast<uint32_t>(dtype->elementCount));
}

// Reads the pointer out of the record without copying the body. SPECTRUM has its body in the
// record itself and thus gives null. The memcpy lets the record lie at an unaligned address.
void* GetFormatBodyPtr(const void* record, int format)
{
    const Compound* c = compound(format);
    if (record == nullptr || c == nullptr || c->pointerAt < 0 || reduce(format) + 512 == FMT_MDA) return nullptr;
    void* p;
    std::memcpy(&p, static_cast<const char*>(record) + c->pointerAt, sizeof p);
    return p;
}

// Gives the slot itself so that a caller can set the body. Access through it needs a record
// aligned for a pointer, unlike the copying reader above.
void** GetFormatBodyPtrAddr(void* record, int format)
{
    const Compound* c = compound(format);
    if (record == nullptr || c == nullptr || c->pointerAt < 0) return nullptr;
    return reinterpret_cast<void**>(static_cast<char*>(record) + c->pointerAt);
}

// 0 can mean an empty buffer, a null record or a format without a size field;
// GetFormatBodyBufferSizeAddr tells the first from the others.
int GetFormatBodyBufferSize(const void* record, int format)
{
    const Compound* c = compound(format);
    if (record == nullptr || c == nullptr || c->sizeAt < 0) return 0;
    int32_t size;
    std::memcpy(&size, static_cast<const char*>(record) + c->sizeAt, sizeof size);
    return size;
}

int32_t* GetFormatBodyBufferSizeAddr(void* record, int format)
{
    const Compound* c = compound(format);
    if (record == nullptr || c == nullptr || c->sizeAt < 0) return nullptr;
    return reinterpret_cast<int32_t*>(static_cast<char*>(record) + c->sizeAt);
}

int isIntegerFormat(int format) { return has(format, C_INTEGER) ? 1 : 0; }
int isNumberFormat(int format) { return has(format, C_NUMBER) ? 1 : 0; }
int isSimpleFormat(int format) { return has(format, C_SIMPLE) ? 1 : 0; }
int isSimpleStringFormat(int format) { return has(format, C_SIMPLE_STRING) ? 1 : 0; }
int isStringFormat(int format) { return has(format, C_STRING) ? 1 : 0; }
int isVariableLengthFormat(int format) { return has(format, C_VARIABLE) ? 1 : 0; }
int isTimeFormat(int format) { return has(format, C_TIME) ? 1 : 0; }

int isTaggableFormat(int format)
{
    if (DataTagging.load(std::memory_order_relaxed) != 0) return 1;
    return has(format, C_TAGGABLE) ? 1 : 0;
}

int isQueueableFormat(int format) { return has(format, C_NOT_QUEUEABLE) ? 0 : 1; }

// Compares the code as given, so unlike the predicates above it does not recognise the reduced
// form of STRING.
int isAdjustableLengthFormat(int format) { return (format >= FMT_STRING && format <= FMT_KEYVALUE) ? 1 : 0; }

int IsIntegerFormat(short format) { return isIntegerFormat(format); }
int IsNumberFormat(short format) { return isNumberFormat(format); }
int IsSimpleFormat(short format) { return isSimpleFormat(format); }
int IsSimpleStringFormat(short format) { return isSimpleStringFormat(format); }
int IsStringFormat(short format) { return isStringFormat(format); }
int IsTaggableFormat(short format) { return isTaggableFormat(format); }
int IsVariableLengthFormat(short format) { return isVariableLengthFormat(format); }

// The variadic arguments must be pointers to MdaDimension, at least as many as are read:
// number_of_dimensions, or kMdaMaxDimensions if that is smaller. The record keeps the data
// pointer, not a copy, so the array must outlive its use there.
int MakeMDA(void* record, const char* name, int element_format, void* data, int number_of_dimensions, ...)
{
    if (record == nullptr) return cc::parameter_error;
    if (number_of_dimensions < 1) return cc::array_dimension_error;
    if (number_of_dimensions > kMdaMaxDimensions) {
        msglog(0, "multi-dimensional array number dimensions truncated to %d", kMdaMaxDimensions);
        number_of_dimensions = kMdaMaxDimensions;
    }
    // Clearing the whole record leaves unused dimensions zero. The error returns above come before
    // it and leave the record untouched, while a null dimension further down returns with the
    // record cleared, perhaps partly filled, and its dimension count still 0.
    MdaRecord mda{};
    std::memcpy(record, &mda, sizeof mda);
    va_list args;
    va_start(args, number_of_dimensions);
    for (int i = 0; i < number_of_dimensions; ++i) {
        const auto* dim = va_arg(args, const MdaDimension*);
        if (dim == nullptr) {
            va_end(args);
            return cc::parameter_error;
        }
        std::memcpy(static_cast<char*>(record) + offsetof(MdaRecord, dimensions) + i * sizeof(MdaDimension), dim,
                    sizeof(MdaDimension));
    }
    va_end(args);
    auto* out = static_cast<MdaRecord*>(record);
    // A name as wide as the field is stored without a terminator, and a null name becomes all
    // zeros.
    detail::copy_fixed(out->name, sizeof out->name, name);
    out->numberOfDimensions = number_of_dimensions;
    out->elementFormat = element_format;
    out->data = data;
    return cc::success;
}

namespace kosp::detail {
void resetFormats() { DataTagging.store(0); }
} // namespace kosp::detail
