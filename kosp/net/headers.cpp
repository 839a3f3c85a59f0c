/*
 * Translates request and response headers between the structs the program works with and the byte
 * layouts of protocol levels 5 to 7, plus the plain request header of levels 1 to 4. Outgoing
 * functions write to a caller's buffer and return the bytes written, or -94 for a level they
 * cannot write. Incoming functions copy the wire bytes out, widen older levels into the level 7
 * structs and check the sizes before reporting success. A message is its header first, then its
 * blocks, each with its own call. Apart from a cached process id, no state is kept between calls.
 */
#include "kosp/net/headers.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>

#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/hooks.h"

using kosp::detail::copy_fixed;

namespace {

// Goes through memcpy because a header may start at any byte of a received buffer, where reading
// through a cast pointer would break alignment and aliasing rules. T must be trivially copyable,
// and the caller checks beforehand that sizeof(T) bytes are there.
template <typename T>
T load(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The number of bytes written follows from the type of value, not from the field it is meant for,
// so callers cast to the exact width of the field.
template <typename T>
void store(char* p, T value)
{
    std::memcpy(p, &value, sizeof value);
}

#ifdef __SSE2__
// Bit i is set where byte i of the 16 at p is zero.
inline unsigned zeroBytes16(const char* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}
#endif

// Length of the text in a fixed field of W bytes (may be unterminated): a
// few vector compares instead of a library call per field.
template <size_t W>
inline size_t fieldLength(const char* field)
{
#ifdef __SSE2__
    static_assert(W % 16 == 0);
    for (size_t i = 0; i < W; i += 16) {
        // The count of trailing zero bits is taken only when some bit is set, since it is
        // undefined for 0. With the first zero at byte 18, the block at i = 16 yields a mask whose
        // lowest set bit is 2, and the result is 16 + 2 = 18.
        if (const unsigned zeros = zeroBytes16(field + i)) return i + static_cast<size_t>(__builtin_ctz(zeros));
    }
    // No zero in the field: the text fills it completely, and callers must not expect a
    // terminator.
    return W;
#else
    return strnlen(field, W);
#endif
}

// Copies the text of a fixed field of W bytes into another of the same
// width: cut at its first zero, the rest zero; the source is read whole.
template <size_t W>
inline void copyField(char* out, const char* source)
{
#ifdef __SSE2__
    static_assert(W <= 64);   // so that n - i below fits a signed byte
    const int n = static_cast<int>(fieldLength<W>(source));
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (size_t i = 0; i < W; i += 16) {
        // Keeps the bytes whose index lies below n - i. For W = 32 and a text of 20, the first
        // block compares with 20 and keeps all 16 bytes, the second compares with 4 and keeps
        // bytes 16 to 19. Past the end of the text the limit is zero or negative and the block
        // becomes all zero, so bytes behind the terminator in the source never reach the wire.
        const __m128i keep = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(n - static_cast<int>(i))));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(v, keep));
    }
#else
    copy_fixed(out, W, source);
#endif
}

// Cuts trailing blanks of a fixed field (the field may be unterminated).
template <size_t W>
void trimTrailingBlanks(char (&field)[W])
{
    // Works back from the end of the text, so blanks inside a name stay and a field of blanks
    // alone becomes empty. Writing stays inside the field even when it has no terminator.
    size_t n = fieldLength<W>(field);
    while (n > 0 && field[n - 1] == ' ') field[--n] = 0;
}

// Copies a text into a fixed field that is already zero, cut to the width.
inline void copyText(char* field, size_t width, const char* text)
{
    if (text == nullptr) return;
    // A text as long as the field fills it without a terminator; a shorter one relies on the zeros
    // already there to end it.
    for (size_t i = 0; i < width && text[i] != 0; ++i) field[i] = text[i];
}

// The fields that every level's request block carries under the same
// names, after the names: module, sizes, access, formats and tags.
template <typename B>
void writeBlockTail(B& b, const LinkRequestFields* link, const char* eqm)
{
    copyText(b.eqm, sizeof b.eqm, eqm);
    b.sizeIn = link->sizeIn;
    b.sizeOut = link->sizeOut;
    b.access = static_cast<uint8_t>(link->access & 0xff);
    b.formatIn = formatToWire(link->formatIn);
    b.formatOut = formatToWire(link->formatOut);
    copyText(b.tagIn, sizeof b.tagIn, link->strTagIn);
    copyText(b.tagOut, sizeof b.tagOut, link->strTagOut);
}

// The request-block fields before the names that levels 5 and 6 share.
template <typename B>
void readBlockHead(SubReqHdr& out, const B& b)
{
    // The older blocks hold these sizes in signed 16 bits. Going through uint16_t keeps large ones
    // positive: 40000 is stored as -25536 and comes back as 40000, where a direct widening would
    // give a negative size.
    out.msgSize = static_cast<uint16_t>(b.msgSize);
    out.mtu = static_cast<uint16_t>(b.mtu);
    out.blkId = b.blkId;
    out.numBlks = b.numBlks;
    out.blkNum = b.blkNum;
    out.id = b.id;
    out.mode = b.mode;
    out.interval = b.pollingRate;
    out.startTime = b.startTime;
}

// Each copy takes the width of the wire field, so the output struct must be zeroed beforehand for
// the remainder of a wider field to be zero.
template <typename B>
void readBlockTail(SubReqHdr& out, const B& b)
{
    std::memcpy(out.eqm, b.eqm, sizeof b.eqm);
    out.sizeIn = b.sizeIn;
    out.sizeOut = b.sizeOut;
    out.handle = b.handle;
    out.access = b.access;
    out.formatIn = b.formatIn;
    out.formatOut = b.formatOut;
    std::memcpy(out.tagIn, b.tagIn, sizeof b.tagIn);
    std::memcpy(out.tagOut, b.tagOut, sizeof b.tagOut);
}

// The response-block fields that levels 6 and 7 share by name, either way.
template <typename To, typename From>
void copyResponseFields(To& to, const From& from)
{
    // Sizes, format, protocol and start time are not in this list because their names or
    // conversions differ between the two structs; each caller sets them itself.
    to.subId = from.subId;
    to.compCode = from.compCode;
    to.numBlks = from.numBlks;
    to.blkNum = from.blkNum;
    to.counter = from.counter;
    to.xferReason = from.xferReason;
    to.statusSize = from.statusSize;
    to.statusCode = from.statusCode;
    to.tv_sec = from.tv_sec;
    to.tv_usec = from.tv_usec;
    to.userStamp = from.userStamp;
    to.sysStamp = from.sysStamp;
}

// The process id, cached (and taken again in a forked child).
uint32_t processId()
{
    static std::atomic<uint32_t> pid{0};
    // The static initialiser registers the fork handler once per process. The handler only resets
    // the cache to 0 in the child, whose next call then asks for its own id instead of sending the
    // parent's.
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { pid.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    uint32_t p = pid.load(std::memory_order_relaxed);
    // Threads that arrive here together all store the same id, so neither a lock nor a stronger
    // memory order is needed.
    if (p == 0) {
        p = static_cast<uint32_t>(getpid());
        pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

// Only the upper end is limited; zero and negative intervals pass through unchanged.
int capInterval(int interval) { return interval > kMaxWireInterval ? kMaxWireInterval : interval; }

// Level 5 carries a device of more than 16 characters in two pieces when
// the property leaves room: the device's first 15 characters and "&", and
// its characters 16 to 30 in the property's last 15 bytes.
void splitLevel5Names(SubInfoPkt3& b, const char* property, const char* device)
{
    const size_t deviceLength = strnlen(device, 64);
    const size_t propertyLength = strnlen(property, 64);
    // Both conditions are needed, because the tail of the device name takes the place of property
    // characters from 17 on. A device of 20 characters sends 15 plus the mark and the other 5 in
    // the property field. With a property longer than 16, the device name is cut to its own field
    // instead.
    if (deviceLength > 16 && propertyLength <= 16) {
        copy_fixed(b.property, sizeof b.property, property);
        std::memcpy(b.deviceName, device, 15);
        b.deviceName[15] = '&';
        const size_t rest = deviceLength - 15 > 15 ? 15 : deviceLength - 15;
        // Byte 16 of the property field is left alone and stays zero from the caller's cleared
        // block, which ends a property of exactly 16 characters. Characters of the device beyond
        // the 30th are not sent.
        std::memcpy(b.property + 17, device + 15, rest);
        return;
    }
    copy_fixed(b.property, sizeof b.property, property);
    copy_fixed(b.deviceName, sizeof b.deviceName, device);
}

void joinLevel5Names(SubReqHdr& out, const SubInfoPkt3& b)
{
    std::memset(out.property, 0, sizeof out.property);
    std::memset(out.deviceName, 0, sizeof out.deviceName);
    // The mark in the last byte of the device field tells that the name was split.
    if (b.deviceName[15] == '&') {
        std::memcpy(out.deviceName, b.deviceName, 15);
        std::memcpy(out.deviceName + 15, b.property + 17, strnlen(b.property + 17, 15));
        // Only the first 16 bytes belong to the property here; copying the whole field would bring
        // the device's tail into it.
        std::memcpy(out.property, b.property, 16);
    } else {
        std::memcpy(out.property, b.property, sizeof b.property);
        std::memcpy(out.deviceName, b.deviceName, sizeof b.deviceName);
    }
}

// Reads the request header of any level; total says whether the whole
// request must lie within the received bytes.
int readRequestHeader(ReqHdrStruct* header, const char* message, int received, bool total)
{
    if (header == nullptr || message == nullptr || received < static_cast<int>(sizeof(PktHdrStruct))) return 103;
    // The level is read before the layout is known, so the old and the level 7 header must both
    // hold it at byte 18. Zero and negative levels are read with the old layout too and are left
    // for the caller to judge.
    const int16_t level = load<int16_t>(message + 18);
    if (level <= 6) {
        const auto old = load<PktHdrStruct>(message);
        std::memset(header, 0, sizeof *header);
        header->totalSizeBytes = old.totalSize;
        header->headerSizeBytes = sizeof(PktHdrStruct);
        // Any level and count a peer sends: wraps instead of overflowing.
        header->kospVersion = static_cast<int32_t>(static_cast<int64_t>(old.payloadType) * 65536 + old.numParts);
        // For levels 5 and 6, prepOutgoingRequestHdr writes kLegacyPartsMark into this field, so
        // from such a sender it is a mark and not a count of blocks.
        header->numberSegments = old.numParts;
        header->kospProtocol = old.payloadType;
        std::memcpy(header->userName, old.userName, sizeof header->userName);
        copy_fixed(header->userType, sizeof header->userType, "LEGACY");
    } else {
        if (received < static_cast<int>(sizeof(ReqHdrStruct))) return 103;
        *header = load<ReqHdrStruct>(message);
        // A header longer than the known struct is accepted and its extra bytes ignored, so the
        // blocks must be looked for at headerSizeBytes. A shorter one gives 94, one reaching past
        // the received bytes 103.
        if (header->headerSizeBytes < sizeof(ReqHdrStruct)) return 94;
        if (header->headerSizeBytes > static_cast<uint32_t>(received)) return 103;
    }
    // A total of 0 passes: the intake refuses it with a code of its own.
    if (header->totalSizeBytes != 0 && header->totalSizeBytes < header->headerSizeBytes) return 103;
    // The peek variant skips this test, so it can report the total size from the first piece of a
    // request that is still arriving.
    if (total && header->totalSizeBytes > static_cast<uint32_t>(received)) return 103;
    return 0;
}

} // namespace

int requestHeaderSize(int level)
{
    if (level == 7) return sizeof(ReqHdrStruct);
    // Levels 1 to 4 have a request header but no block layout here, so requestBlockSize gives 0
    // for them.
    return level >= 1 && level < 7 ? static_cast<int>(sizeof(PktHdrStruct)) : 0;
}

int requestBlockSize(int level)
{
    switch (level) {
    case 5: return sizeof(SubInfoPkt3);
    case 6: return sizeof(SubInfoPkt);
    case 7: return sizeof(SubReqHdr);
    default: return 0;
    }
}

int responseBlockSize(int level)
{
    switch (level) {
    case 5: return sizeof(PrdrHdr3);
    case 6: return sizeof(PrdrHdr);
    case 7: return sizeof(SubRspHdr);
    default: return 0;
    }
}

int prepOutgoingRequestHdr(int level, int totalSize, int numBlocks, const char* userName, const char* userType,
                           char* out)
{
    if (level < 1 || level > 7) return -94;
    if (level < 7) {
        PktHdrStruct h{};
        // The old header has 16 bits for the total, so below level 7 the caller has to keep a
        // request within 65535 bytes.
        h.totalSize = static_cast<uint16_t>(totalSize);
        if (userName != nullptr) std::memcpy(h.userName, userName, strnlen(userName, sizeof h.userName));
        h.payloadType = static_cast<int16_t>(level);
        h.numParts = level >= 5 ? kLegacyPartsMark : static_cast<int16_t>(numBlocks);
        std::memcpy(out, &h, sizeof h);
        return sizeof h;
    }
    ReqHdrStruct h{};
    h.totalSizeBytes = static_cast<uint32_t>(totalSize);
    h.headerSizeBytes = sizeof h;
    h.pid = processId();
    h.kospVersion = kKospVersion;
    h.numberSegments = static_cast<int16_t>(numBlocks);
    h.kospProtocol = 7;
    copy_fixed(h.userName, sizeof h.userName, userName);
    copy_fixed(h.userType, sizeof h.userType, userType);
    std::memcpy(out, &h, sizeof h);
    return sizeof h;
}

int prepIncomingRequestHdr(ReqHdrStruct* header, const char* message, int received)
{
    return readRequestHeader(header, message, received, true);
}

int peekIncomingRequestHdr(ReqHdrStruct* header, const char* message, int received)
{
    return readRequestHeader(header, message, received, false);
}

int prepOutgoingSubRequestHdr(int level, LinkRequestFields* link, const char* eqm, int inputBytes, int linkId,
                              char* out)
{
    if (level < 5 || level > 7) return -94;
    const int mode = link->mode & kWireModeMask;
    // The wire mode was taken on the line before, so kModeRepeated can affect at most this block;
    // blocks built later from the same link go without it until it is set again.
    link->mode &= ~kModeRepeated;
    const int extSize = link->devNameExtSize > 0 ? link->devNameExtSize : 0;
    if (level == 7) {
        // Written in place, every byte once: the hot path of every request.
        static_assert(sizeof link->prpName == sizeof SubReqHdr::property &&
                      sizeof link->devName == sizeof SubReqHdr::deviceName &&
                      sizeof link->strTagIn == sizeof SubReqHdr::tagIn &&
                      sizeof link->strTagOut == sizeof SubReqHdr::tagOut && sizeof SubReqHdr::eqm == 8);
        // The width written is that of the value's type. The casts below therefore matter: a value
        // wider than its field would overwrite the start of the next one.
        auto put = [out](size_t offset, auto value) { store(out + offset, value); };
        // The size counts the device-name extension and the input data, though only the fixed
        // block is written here; the caller places those bytes after it. An extension of 20 and an
        // input of 100 give the block size plus 120.
        put(offsetof(SubReqHdr, msgSize), static_cast<int32_t>(sizeof(SubReqHdr) + extSize + inputBytes));
        put(offsetof(SubReqHdr, extSize), static_cast<int32_t>(extSize));
        put(offsetof(SubReqHdr, mtu), link->maxChunk);
        put(offsetof(SubReqHdr, blkId), link->blkId);
        put(offsetof(SubReqHdr, numBlks), static_cast<int16_t>(link->numBlks));
        put(offsetof(SubReqHdr, blkNum), static_cast<int16_t>(link->blkNum));
        put(offsetof(SubReqHdr, id), static_cast<int16_t>(linkId));
        put(offsetof(SubReqHdr, mode), static_cast<int16_t>(mode));
        put(offsetof(SubReqHdr, interval), link->pollRate);
        put(offsetof(SubReqHdr, startTime), link->starttime);
        copyField<sizeof SubReqHdr::property>(out + offsetof(SubReqHdr, property), link->prpName);
        copyField<sizeof SubReqHdr::deviceName>(out + offsetof(SubReqHdr, deviceName), link->devName);
        // One 8-byte store clears the whole field, as the assertion above guarantees its width.
        // copyText needs that, because it writes no zeros and out may hold old bytes.
        put(offsetof(SubReqHdr, eqm), uint64_t{0});
        copyText(out + offsetof(SubReqHdr, eqm), sizeof SubReqHdr::eqm, eqm);
        put(offsetof(SubReqHdr, sizeIn), link->sizeIn);
        put(offsetof(SubReqHdr, sizeOut), link->sizeOut);
        put(offsetof(SubReqHdr, handle), uint8_t{0});
        put(offsetof(SubReqHdr, access), static_cast<uint8_t>(link->access & 0xff));
        put(offsetof(SubReqHdr, formatIn), formatToWire(link->formatIn));
        put(offsetof(SubReqHdr, formatOut), formatToWire(link->formatOut));
        copyField<sizeof SubReqHdr::tagIn>(out + offsetof(SubReqHdr, tagIn), link->strTagIn);
        copyField<sizeof SubReqHdr::tagOut>(out + offsetof(SubReqHdr, tagOut), link->strTagOut);
        return sizeof(SubReqHdr);
    }
    if (level == 6) {
        SubInfoPkt b{};
        b.msgSize = static_cast<int16_t>(static_cast<int>(sizeof b) + extSize + inputBytes);
        b.extSize = static_cast<int16_t>(extSize);
        b.mtu = static_cast<int16_t>(link->maxChunk);
        b.numBlks = static_cast<int16_t>(link->numBlks);
        b.blkNum = static_cast<int16_t>(link->blkNum);
        b.id = static_cast<int16_t>(linkId);
        b.mode = static_cast<int16_t>(mode);
        b.blkId = static_cast<int16_t>(link->blkId);
        b.pollingRate = link->pollRate;
        b.startTime = link->starttime;
        copyText(b.property, sizeof b.property, link->prpName);
        copyText(b.deviceName, sizeof b.deviceName, link->devName);
        writeBlockTail(b, link, eqm);
        std::memcpy(out, &b, sizeof b);
        return sizeof b;
    }
    SubInfoPkt3 b{};
    // Level 5 has no field for the extension size, so the extension is not counted here.
    b.msgSize = static_cast<int16_t>(static_cast<int>(sizeof b) + inputBytes);
    b.mtu = static_cast<int16_t>(link->maxChunk);
    b.numBlks = static_cast<uint8_t>(link->numBlks);
    b.blkNum = static_cast<uint8_t>(link->blkNum);
    b.id = static_cast<int16_t>(linkId);
    b.mode = static_cast<int16_t>(mode);
    b.blkId = static_cast<int16_t>(link->blkId);
    b.pollingRate = link->pollRate;
    b.startTime = link->starttime;
    char property[65] = {};
    char device[65] = {};
    // The local copies are one byte longer than the 64 taken, so a name that fills its field still
    // ends in a zero for splitLevel5Names.
    std::memcpy(property, link->prpName, strnlen(link->prpName, 64));
    std::memcpy(device, link->devName, strnlen(link->devName, 64));
    splitLevel5Names(b, property, device);
    writeBlockTail(b, link, eqm);
    std::memcpy(out, &b, sizeof b);
    return sizeof b;
}

// Returns 0, 94 for a level without a block layout, or 103 for sizes that do not fit. The fields
// are filled in before the sizes are checked, so after 103 out may hold values that must not be
// used.
int prepIncomingSubRequestHdr(int level, SubReqHdr* out, const char* data, int received)
{
    const int headerSize = requestBlockSize(level);
    if (headerSize == 0) return 94;
    if (out == nullptr || data == nullptr || received < headerSize) return 103;
    if (level == 7) {
        std::memcpy(out, data, sizeof(SubReqHdr));
    } else if (level == 6) {
        const auto b = load<SubInfoPkt>(data);
        *out = SubReqHdr{};
        readBlockHead(*out, b);
        out->extSize = static_cast<uint16_t>(b.extSize);
        std::memcpy(out->property, b.property, sizeof b.property);
        std::memcpy(out->deviceName, b.deviceName, sizeof b.deviceName);
        readBlockTail(*out, b);
    } else {
        const auto b = load<SubInfoPkt3>(data);
        *out = SubReqHdr{};
        readBlockHead(*out, b);
        joinLevel5Names(*out, b);
        readBlockTail(*out, b);
    }
    out->interval = capInterval(out->interval);
    trimTrailingBlanks(out->property);
    trimTrailingBlanks(out->deviceName);
    // The first test makes msgSize - headerSize non-negative, and comparing the extension with
    // that difference avoids a sum that could overflow.
    if (out->msgSize < headerSize || out->extSize < 0 || out->extSize > out->msgSize - headerSize) return 103;
    // A later block of a split request counts the device-name extension that
    // only the first block carries.
    const int carried = out->blkNum > 1 ? out->msgSize - out->extSize : out->msgSize;
    // For block 2 of a request with msgSize 300 and extSize 40, only 260 bytes have to be present;
    // for block 1 all 300.
    if (carried > received) return 103;
    return 0;
}

int prepOutgoingResponseHdr(int level, int totalSize, int numBlocks, const char* fecName, int wideSize, char* out)
{
    if (level == 7) {
        RspHdrStruct h{};
        h.kospProtocol = 7;
        h.totalSizeBytes = static_cast<uint32_t>(totalSize);
        h.headerSizeBytes = sizeof h;
        h.numberSegments = static_cast<int16_t>(numBlocks);
        copy_fixed(h.fecName, sizeof h.fecName, fecName);
        std::memcpy(out, &h, sizeof h);
        return sizeof h;
    }
    if (level != 5 && level != 6) return -94;
    // Stream transports carry a 32-bit size and datagrams a 16-bit one. prepIncomingResponseHdr
    // makes the same choice from streamLength, so both ends must agree on the transport.
    if (wideSize) {
        const auto size = static_cast<uint32_t>(totalSize);
        std::memcpy(out, &size, sizeof size);
        return sizeof size;
    }
    const auto size = static_cast<uint16_t>(totalSize);
    std::memcpy(out, &size, sizeof size);
    return sizeof size;
}

int prepOutgoingSubResponseHdr(int level, const SubRspHdr* block, char* out)
{
    if (level == 7) {
        std::memcpy(out, block, sizeof(SubRspHdr));
        // The protocol is set after the copy, so the block goes out as level 7 whatever the
        // caller's struct says.
        store(out + offsetof(SubRspHdr, kospProtocol), int16_t{7});
        return sizeof(SubRspHdr);
    }
    if (level == 6) {
        PrdrHdr b{};
        copyResponseFields(b, *block);
        b.msgSize = static_cast<int16_t>(block->msgSize);
        b.mtu = static_cast<int16_t>(block->mtu);
        b.formatOut = static_cast<int16_t>(block->dataFormat & 0xff);
        b.kospProtocol = 6;
        b.startTimeTag = block->starttime;
        std::memcpy(out, &b, sizeof b);
        return sizeof b;
    }
    if (level != 5) return -94;
    PrdrHdr3 b{};
    b.msgSize = static_cast<int16_t>(block->msgSize);
    b.subId = block->subId;
    b.compCode = block->compCode;
    b.numBlks = block->numBlks;
    b.blkNum = block->blkNum;
    b.mtu = static_cast<int16_t>(block->mtu);
    // Level 5 sends whole milliseconds: 123456 microseconds leave as 123 and are read back as
    // 123000.
    b.timestampMsec = static_cast<int16_t>(block->tv_usec / 1000);
    b.formatOut = static_cast<uint8_t>(block->dataFormat & 0xff);
    // Only the low 8 bits of the counter travel, so 300 arrives as 44.
    b.counter = static_cast<uint8_t>(block->counter);
    b.timestampSec = block->tv_sec;
    b.startTimeTag = block->starttime;
    std::memcpy(out, &b, sizeof b);
    return sizeof b;
}

// Returns the protocol level, or 0 when the bytes are too few or the sizes do not agree. The
// summary describes the first block only and is reset to its defaults before parsing, so a
// response without blocks leaves it empty.
int prepIncomingResponseHdr(RspHdrStruct* header, ResponseSummary* summary, const char* data, int received,
                            int streamLength)
{
    if (header == nullptr || data == nullptr || received < 4) return 0;
    if (summary != nullptr) *summary = ResponseSummary{};
    const uint32_t first = load<uint32_t>(data);
    // A level 7 response begins with its protocol number. An older one begins with its size, which
    // with a block behind it is always larger than 7, so the two cannot be confused.
    if (first == 7) {
        if (received < static_cast<int>(sizeof(RspHdrStruct))) return 0;
        *header = load<RspHdrStruct>(data);
        if (header->headerSizeBytes < sizeof(RspHdrStruct) || header->totalSizeBytes < header->headerSizeBytes ||
            header->totalSizeBytes > static_cast<uint32_t>(received))
            return 0;
        if (summary != nullptr && header->numberSegments > 0) {
            if (received < static_cast<int>(sizeof(RspHdrStruct) + sizeof(SubRspHdr))) return 0;
            const auto b = load<SubRspHdr>(data + sizeof(RspHdrStruct));
            summary->protocol = b.kospProtocol;
            summary->subId = b.subId;
            summary->compCode = b.compCode;
            summary->dataFormat = b.dataFormat;
            summary->statusSize = b.statusSize;
            summary->starttime = b.starttime;
            summary->sysStamp = b.sysStamp;
            summary->userStamp = b.userStamp;
        }
        return 7;
    }
    // Levels 5 and 6: only a size precedes the blocks (32 bits on stream
    // transports).
    const int sizeBytes = streamLength > 0 ? 4 : 2;
    int level;
    // On a datagram these 32 bits hold the 16-bit size and two bytes of the block. A size of 8 or
    // more still makes the whole value at least 8; a smaller value is taken as the level itself.
    if (first >= 8) {
        if (received < sizeBytes + 18) return 0;
        // A level 6 block has its protocol number at byte 16; whatever else stands there is read
        // as level 5.
        level = load<int16_t>(data + sizeBytes + 16) == 6 ? 6 : 5;
    } else {
        level = static_cast<int>(first);
    }
    header->kospProtocol = level;
    // On a stream the larger of the two lengths counts: 500 from the transport and 480 in the
    // message give 500. On a datagram the size is read again as 16 bits, because first also
    // contains bytes of the block.
    header->totalSizeBytes = streamLength > 0 ? (static_cast<uint32_t>(streamLength) > first ? streamLength : first)
                                              : load<uint16_t>(data);
    header->headerSizeBytes = sizeBytes;
    header->numberSegments = 0;
    header->endianness = 0;
    header->encoding = 0;
    if (level <= 4) return level;
    const int blockSize = responseBlockSize(level);
    if (header->totalSizeBytes > static_cast<uint32_t>(received) || received < sizeBytes + blockSize) return 0;
    const char* block = data + sizeBytes;
    char name[16];
    // Levels 5 and 6 send no server name, so it is looked up by the link id at byte 2 of the
    // block. When the lookup fails, fecName keeps what the caller had in it.
    if (kosp::hooks::linkServerName(load<int16_t>(block + 2), name)) std::memcpy(header->fecName, name, sizeof name);
    if (summary != nullptr) {
        summary->protocol = static_cast<int16_t>(level);
        if (level == 6) {
            const auto b = load<PrdrHdr>(block);
            summary->subId = b.subId;
            summary->compCode = b.compCode;
            summary->dataFormat = b.formatOut;
            summary->statusSize = b.statusSize;
            summary->starttime = b.startTimeTag;
            summary->sysStamp = b.sysStamp;
            summary->userStamp = b.userStamp;
        } else {
            const auto b = load<PrdrHdr3>(block);
            summary->subId = b.subId;
            summary->compCode = b.compCode;
            summary->dataFormat = b.formatOut;
            // Level 5 sends no status size; a non-zero completion code implies one of fixed
            // length.
            summary->statusSize = b.compCode != 0 ? kLevel5StatusSize : 0;
            summary->starttime = b.startTimeTag;
        }
    }
    return level;
}

int prepIncomingSubResponseHdr(int level, SubRspHdr* out, const char* data, int received)
{
    const int headerSize = responseBlockSize(level);
    if (headerSize == 0) return 94;
    if (out == nullptr || data == nullptr || received < headerSize) return 103;
    if (level == 7) {
        std::memcpy(out, data, sizeof(SubRspHdr));
    } else if (level == 6) {
        const auto b = load<PrdrHdr>(data);
        *out = SubRspHdr{};
        copyResponseFields(*out, b);
        out->msgSize = static_cast<uint16_t>(b.msgSize);
        out->mtu = static_cast<uint16_t>(b.mtu);
        out->dataFormat = b.formatOut;
        out->kospProtocol = b.kospProtocol;
        out->starttime = b.startTimeTag;
    } else {
        // The fields without a level-5 counterpart (xferReason, userStamp,
        // sysStamp, dataSize, sizeElements) keep what the caller had in them.
        const auto b = load<PrdrHdr3>(data);
        out->msgSize = static_cast<uint16_t>(b.msgSize);
        out->subId = b.subId;
        out->compCode = b.compCode;
        out->numBlks = b.numBlks;
        out->blkNum = b.blkNum;
        out->mtu = static_cast<uint16_t>(b.mtu);
        // The completion code stands in for the status code too, as level 5 has no separate field
        // for it.
        out->statusCode = b.compCode;
        out->statusSize = static_cast<int16_t>(b.compCode != 0 ? kLevel5StatusSize : 0);
        out->dataFormat = b.formatOut;
        out->counter = b.counter;
        out->tv_sec = b.timestampSec;
        out->tv_usec = b.timestampMsec * 1000;
        out->starttime = b.startTimeTag;
        out->kospProtocol = 5;
    }
    // The block must cover its own header and lie wholly within the received bytes, so a caller
    // that gets 0 can step to the next block by msgSize and always moves forward.
    if (out->msgSize < headerSize || out->msgSize > received) return 103;
    return 0;
}

void prepOutgoingData(void* destination, const void* source, int length)
{
    // Zero and negative lengths copy nothing, which also keeps a negative value from turning into
    // a huge size_t. The two ranges must not overlap.
    if (length > 0) std::memcpy(destination, source, static_cast<size_t>(length));
}
