/*
 * Translates request and response headers between the structs used in memory and their wire
 * layouts at levels 5, 6 and 7; message headers alone also exist for levels 1 to 4. The outgoing
 * functions fill a wire struct, copy it to the caller's buffer and return the bytes written, or
 * -94 for a level they refuse. The incoming ones check the received length before they read, and
 * widen older blocks into the level 7 structs so that callers handle one form. A reader takes the
 * message header first, because its level selects the size and layout of the blocks behind it. No
 * state is kept between calls.
 */
#include "kosp/client/headers.h"

#include <unistd.h>

#include <cstring>

#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/hooks.h"

using kosp::detail::copy_fixed;

namespace {

// Copies the bytes into a local instead of casting the pointer, because a header may start at any
// address in a receive buffer. The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T load(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Cuts trailing blanks of a fixed field (the field may be unterminated).
void trimTrailingBlanks(char* field, int width)
{
    // The length is bounded by the width since a full field has no terminator. The loop then
    // writes zeros backwards, so "PUMP  " becomes "PUMP", a field of blanks becomes empty, and
    // blanks inside a name stay.
    int n = static_cast<int>(strnlen(field, width));
    while (n > 0 && field[n - 1] == ' ') field[--n] = 0;
}

// Applied only to blocks being read, at each level; the outgoing side sends the link's poll rate
// as it is.
int capInterval(int interval) { return interval > kMaxWireInterval ? kMaxWireInterval : interval; }

// Level 5 carries a device of more than 16 characters in two pieces when
// the property leaves room: the device's first 15 characters and "&", and
// its characters 16 to 30 in the property's last 15 bytes.
void splitLevel5Names(SubInfoPkt3& b, const char* property, const char* device)
{
    const size_t deviceLength = strnlen(device, 64);
    const size_t propertyLength = strnlen(property, 64);
    // A property of up to 16 characters leaves the bytes from 17 on free for the second piece.
    // With a longer property there is no room, and the device is cut to its own field below.
    if (deviceLength > 16 && propertyLength <= 16) {
        copy_fixed(b.property, sizeof b.property, property);
        std::memcpy(b.deviceName, device, 15);
        // The "&" in the last byte is the mark by which joinLevel5Names knows that the name was
        // split.
        b.deviceName[15] = '&';
        // A device of 20 characters puts 15 in its own field and 5 in the property's tail. One of
        // 40 fills the tail with 15, and its last 10 characters are not sent.
        const size_t rest = deviceLength - 15 > 15 ? 15 : deviceLength - 15;
        std::memcpy(b.property + 17, device + 15, rest);
        return;
    }
    copy_fixed(b.property, sizeof b.property, property);
    copy_fixed(b.deviceName, sizeof b.deviceName, device);
}

// Reverses splitLevel5Names: the mark in the last device byte decides whether the property's tail
// belongs to the device.
void joinLevel5Names(SubReqHdr& out, const SubInfoPkt3& b)
{
    std::memset(out.property, 0, sizeof out.property);
    std::memset(out.deviceName, 0, sizeof out.deviceName);
    if (b.deviceName[15] == '&') {
        std::memcpy(out.deviceName, b.deviceName, 15);
        // The second piece ends at a zero or, when it fills the field, after 15 bytes without one,
        // hence the bounded length.
        std::memcpy(out.deviceName + 15, b.property + 17, strnlen(b.property + 17, 15));
        // Only the first 16 bytes are the property here; copying the whole field would carry the
        // device's second piece along.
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
    // The size is cast to int so that a negative received count compares as too small; against an
    // unsigned sizeof it would pass as a huge number.
    if (header == nullptr || message == nullptr || received < static_cast<int>(sizeof(PktHdrStruct))) return 103;
    // The level is read at byte 18 before the layout is known, so the short and the long header
    // must both carry it there.
    const int16_t level = load<int16_t>(message + 18);
    if (level <= 6) {
        const auto old = load<PktHdrStruct>(message);
        std::memset(header, 0, sizeof *header);
        header->totalSizeBytes = old.totalSize;
        header->headerSizeBytes = sizeof(PktHdrStruct);
        // The short header has no version field, so one is composed from level and part count:
        // level 4 with 3 parts gives 4 * 65536 + 3 = 262147.
        header->kospVersion = old.payloadType * 65536 + old.numParts;
        header->numberSegments = old.numParts;
        header->kospProtocol = old.payloadType;
        std::memcpy(header->userName, old.userName, sizeof header->userName);
        copy_fixed(header->userType, sizeof header->userType, "LEGACY");
    } else {
        // The check at the top covered only the short header; the long one needs its own before it
        // is loaded.
        if (received < static_cast<int>(sizeof(ReqHdrStruct))) return 103;
        *header = load<ReqHdrStruct>(message);
        // A header shorter than the known struct is refused with 94, while a longer one is
        // accepted. Blocks therefore begin at headerSizeBytes, not at the size of the struct.
        if (header->headerSizeBytes < sizeof(ReqHdrStruct)) return 94;
        if (header->headerSizeBytes > static_cast<uint32_t>(received)) return 103;
    }
    if (header->totalSizeBytes < header->headerSizeBytes) return 103;
    // The cast cannot wrap, since received has already been found to be at least one header long.
    if (total && header->totalSizeBytes > static_cast<uint32_t>(received)) return 103;
    return 0;
}

} // namespace

// Gives 0 for a level outside 1 to 7, so a caller must test the result before using it as an
// offset.
int requestHeaderSize(int level)
{
    if (level == 7) return sizeof(ReqHdrStruct);
    return level >= 1 && level < 7 ? static_cast<int>(sizeof(PktHdrStruct)) : 0;
}

// Levels below 5 have no block layout here and give 0, which prepIncomingSubRequestHdr turns into
// error 94.
int requestBlockSize(int level)
{
    switch (level) {
    case 5: return sizeof(SubInfoPkt3);
    case 6: return sizeof(SubInfoPkt);
    case 7: return sizeof(SubReqHdr);
    default: return 0;
    }
}

// The response counterpart of requestBlockSize; its 0 likewise marks a level without blocks and
// becomes 94 in prepIncomingSubResponseHdr.
int responseBlockSize(int level)
{
    switch (level) {
    case 5: return sizeof(PrdrHdr3);
    case 6: return sizeof(PrdrHdr);
    case 7: return sizeof(SubRspHdr);
    default: return 0;
    }
}

// Writes the message header at out, which must have requestHeaderSize(level) bytes of room, and
// returns that size. The error is negative so that it cannot be mistaken for a length.
int prepOutgoingRequestHdr(int level, int totalSize, int numBlocks, const char* userName, const char* userType,
                           char* out)
{
    if (level < 1 || level > 7) return -94;
    if (level < 7) {
        PktHdrStruct h{};
        // The field has 16 bits, so below level 7 the caller must keep the whole message within
        // 65535 bytes.
        h.totalSize = static_cast<uint16_t>(totalSize);
        // A name that fills the field is sent without a terminator; a shorter or null one is
        // padded by the zeros of the fresh struct.
        if (userName != nullptr) std::memcpy(h.userName, userName, strnlen(userName, sizeof h.userName));
        h.payloadType = static_cast<int16_t>(level);
        // Levels 5 and 6 send a fixed mark in place of the block count; only levels 1 to 4 carry
        // the real number.
        h.numParts = level >= 5 ? kLegacyPartsMark : static_cast<int16_t>(numBlocks);
        std::memcpy(out, &h, sizeof h);
        return sizeof h;
    }
    ReqHdrStruct h{};
    h.totalSizeBytes = static_cast<uint32_t>(totalSize);
    h.headerSizeBytes = sizeof h;
    h.pid = static_cast<uint32_t>(getpid());
    h.kospVersion = kKospVersion;
    h.numberSegments = static_cast<int16_t>(numBlocks);
    h.kospProtocol = 7;
    copy_fixed(h.userName, sizeof h.userName, userName);
    copy_fixed(h.userType, sizeof h.userType, userType);
    std::memcpy(out, &h, sizeof h);
    return sizeof h;
}

// For a message that has arrived whole: besides the header, the announced total must fit in the
// received bytes, else 103.
int prepIncomingRequestHdr(ReqHdrStruct* header, const char* message, int received)
{
    return readRequestHeader(header, message, received, true);
}

// For the start of a message still arriving: the total may exceed what was received, so a caller
// can learn from it how much is still to come.
int peekIncomingRequestHdr(ReqHdrStruct* header, const char* message, int received)
{
    return readRequestHeader(header, message, received, false);
}

// Writes one block header from the link's fields. Only the header goes to out; the extension and
// input bytes counted in the message size are left for the caller to append.
int prepOutgoingSubRequestHdr(int level, LinkRequestFields* link, const char* eqm, int inputBytes, int linkId,
                              char* out)
{
    if (level < 5 || level > 7) return -94;
    // The mode is taken before the repeat flag is cleared from the link, so this block still
    // carries the flag if the wire mask lets it through, and the next one does not. A refused
    // level returns earlier and leaves the link untouched.
    const int mode = link->mode & kWireModeMask;
    link->mode &= ~kModeRepeated;
    // A negative extension size counts as none, so it cannot shrink the message size.
    const int extSize = link->devNameExtSize > 0 ? link->devNameExtSize : 0;
    if (level == 7) {
        SubReqHdr b{};
        b.msgSize = static_cast<int32_t>(sizeof b) + extSize + inputBytes;
        b.extSize = extSize;
        b.mtu = link->maxChunk;
        b.blkId = link->blkId;
        b.numBlks = static_cast<int16_t>(link->numBlks);
        b.blkNum = static_cast<int16_t>(link->blkNum);
        b.id = static_cast<int16_t>(linkId);
        b.mode = static_cast<int16_t>(mode);
        b.interval = link->pollRate;
        b.startTime = link->starttime;
        copy_fixed(b.property, sizeof b.property, link->prpName);
        copy_fixed(b.deviceName, sizeof b.deviceName, link->devName);
        copy_fixed(b.eqm, sizeof b.eqm, eqm);
        b.sizeIn = link->sizeIn;
        b.sizeOut = link->sizeOut;
        b.access = static_cast<uint8_t>(link->access & 0xff);
        b.formatIn = formatToWire(link->formatIn);
        b.formatOut = formatToWire(link->formatOut);
        copy_fixed(b.tagIn, sizeof b.tagIn, link->strTagIn);
        copy_fixed(b.tagOut, sizeof b.tagOut, link->strTagOut);
        std::memcpy(out, &b, sizeof b);
        return sizeof b;
    }
    if (level == 6) {
        SubInfoPkt b{};
        // Stored as 16 signed bits but read back as unsigned, which keeps sizes up to 65535: 40000
        // is stored as -25536 and becomes 40000 again in prepIncomingSubRequestHdr.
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
        copy_fixed(b.property, sizeof b.property, link->prpName);
        copy_fixed(b.deviceName, sizeof b.deviceName, link->devName);
        copy_fixed(b.eqm, sizeof b.eqm, eqm);
        b.sizeIn = link->sizeIn;
        b.sizeOut = link->sizeOut;
        b.access = static_cast<uint8_t>(link->access & 0xff);
        b.formatIn = formatToWire(link->formatIn);
        b.formatOut = formatToWire(link->formatOut);
        copy_fixed(b.tagIn, sizeof b.tagIn, link->strTagIn);
        copy_fixed(b.tagOut, sizeof b.tagOut, link->strTagOut);
        std::memcpy(out, &b, sizeof b);
        return sizeof b;
    }
    SubInfoPkt3 b{};
    // Level 5 has no extension size field, so the extension is not counted here, and a reader
    // finds an extension size of 0.
    b.msgSize = static_cast<int16_t>(static_cast<int>(sizeof b) + inputBytes);
    b.mtu = static_cast<int16_t>(link->maxChunk);
    // Block count and block number have one byte each at this level, so a transfer must stay
    // within 255 blocks.
    b.numBlks = static_cast<uint8_t>(link->numBlks);
    b.blkNum = static_cast<uint8_t>(link->blkNum);
    b.id = static_cast<int16_t>(linkId);
    b.mode = static_cast<int16_t>(mode);
    b.blkId = static_cast<int16_t>(link->blkId);
    b.pollingRate = link->pollRate;
    b.startTime = link->starttime;
    // The link's names may fill their 64 bytes without a terminator; the zeroed 65th byte ends
    // these copies in any case.
    char property[65] = {};
    char device[65] = {};
    std::memcpy(property, link->prpName, strnlen(link->prpName, 64));
    std::memcpy(device, link->devName, strnlen(link->devName, 64));
    splitLevel5Names(b, property, device);
    copy_fixed(b.eqm, sizeof b.eqm, eqm);
    b.sizeIn = link->sizeIn;
    b.sizeOut = link->sizeOut;
    b.access = static_cast<uint8_t>(link->access & 0xff);
    b.formatIn = formatToWire(link->formatIn);
    b.formatOut = formatToWire(link->formatOut);
    copy_fixed(b.tagIn, sizeof b.tagIn, link->strTagIn);
    copy_fixed(b.tagOut, sizeof b.tagOut, link->strTagOut);
    std::memcpy(out, &b, sizeof b);
    return sizeof b;
}

// Reads one request block of level 5, 6 or 7 into the level 7 form. On 103 out may already be
// filled, so its contents count only when 0 is returned.
int prepIncomingSubRequestHdr(int level, SubReqHdr* out, const char* data, int received)
{
    const int headerSize = requestBlockSize(level);
    if (headerSize == 0) return 94;
    if (out == nullptr || data == nullptr || received < headerSize) return 103;
    if (level == 7) {
        *out = load<SubReqHdr>(data);
    } else if (level == 6) {
        const auto b = load<SubInfoPkt>(data);
        *out = SubReqHdr{};
        // Widened through uint16_t, because a plain conversion would turn sizes above 32767
        // negative and the range check at the end would refuse them.
        out->msgSize = static_cast<uint16_t>(b.msgSize);
        out->extSize = static_cast<uint16_t>(b.extSize);
        out->mtu = static_cast<uint16_t>(b.mtu);
        out->blkId = b.blkId;
        out->numBlks = b.numBlks;
        out->blkNum = b.blkNum;
        out->id = b.id;
        out->mode = b.mode;
        out->interval = b.pollingRate;
        out->startTime = b.startTime;
        // The older fields are copied at their own width; what remains of the wider field is
        // already zero and ends the text.
        std::memcpy(out->property, b.property, sizeof b.property);
        std::memcpy(out->deviceName, b.deviceName, sizeof b.deviceName);
        std::memcpy(out->eqm, b.eqm, sizeof b.eqm);
        out->sizeIn = b.sizeIn;
        out->sizeOut = b.sizeOut;
        out->handle = b.handle;
        out->access = b.access;
        out->formatIn = b.formatIn;
        out->formatOut = b.formatOut;
        std::memcpy(out->tagIn, b.tagIn, sizeof b.tagIn);
        std::memcpy(out->tagOut, b.tagOut, sizeof b.tagOut);
    } else {
        const auto b = load<SubInfoPkt3>(data);
        *out = SubReqHdr{};
        out->msgSize = static_cast<uint16_t>(b.msgSize);
        out->mtu = static_cast<uint16_t>(b.mtu);
        out->blkId = b.blkId;
        out->numBlks = b.numBlks;
        out->blkNum = b.blkNum;
        out->id = b.id;
        out->mode = b.mode;
        out->interval = b.pollingRate;
        out->startTime = b.startTime;
        // Level 5 names cannot be copied field by field, since a long device name may lie partly
        // in the property field.
        joinLevel5Names(*out, b);
        std::memcpy(out->eqm, b.eqm, sizeof b.eqm);
        out->sizeIn = b.sizeIn;
        out->sizeOut = b.sizeOut;
        out->handle = b.handle;
        out->access = b.access;
        out->formatIn = b.formatIn;
        out->formatOut = b.formatOut;
        std::memcpy(out->tagIn, b.tagIn, sizeof b.tagIn);
        std::memcpy(out->tagOut, b.tagOut, sizeof b.tagOut);
    }
    // Done after the three branches so that the cap and the trimming hold alike for each level.
    out->interval = capInterval(out->interval);
    trimTrailingBlanks(out->property, sizeof out->property);
    trimTrailingBlanks(out->deviceName, sizeof out->deviceName);
    // Once the size is known to be at least a header, the subtraction cannot go negative. A block
    // with 10 bytes behind its header and an extension size of 12 is refused with 103.
    if (out->msgSize < headerSize || out->msgSize > received || out->extSize < 0 ||
        out->extSize > out->msgSize - headerSize)
        return 103;
    return 0;
}

// At level 7 a full header is written. Levels 5 and 6 send only the total size, so the block count
// and server name given here are dropped, and the reader has to find the level from the first
// block.
int prepOutgoingResponseHdr(int level, int totalSize, int numBlocks, const char* fecName, int wideSize, char* out)
{
    if (level == 7) {
        RspHdrStruct h{};
        // prepIncomingResponseHdr recognises level 7 by a 7 in the first four bytes of the
        // message.
        h.kospProtocol = 7;
        h.totalSizeBytes = static_cast<uint32_t>(totalSize);
        h.headerSizeBytes = sizeof h;
        h.numberSegments = static_cast<int16_t>(numBlocks);
        copy_fixed(h.fecName, sizeof h.fecName, fecName);
        std::memcpy(out, &h, sizeof h);
        return sizeof h;
    }
    if (level != 5 && level != 6) return -94;
    // Streams are read back with a 32-bit size and datagrams with a 16-bit one, so this flag must
    // match the transport or the blocks would be read two bytes off.
    if (wideSize) {
        const auto size = static_cast<uint32_t>(totalSize);
        std::memcpy(out, &size, sizeof size);
        return sizeof size;
    }
    const auto size = static_cast<uint16_t>(totalSize);
    std::memcpy(out, &size, sizeof size);
    return sizeof size;
}

// Narrows a level 7 response block to the level the client asked for. Values without a field in
// the older layout are not sent.
int prepOutgoingSubResponseHdr(int level, const SubRspHdr* block, char* out)
{
    if (level == 7) {
        // The caller's block is const, so the protocol number is set in a copy; whatever the
        // caller had there does not reach the wire.
        SubRspHdr b = *block;
        b.kospProtocol = 7;
        std::memcpy(out, &b, sizeof b);
        return sizeof b;
    }
    if (level == 6) {
        PrdrHdr b{};
        b.msgSize = static_cast<int16_t>(block->msgSize);
        b.subId = block->subId;
        b.compCode = block->compCode;
        b.numBlks = block->numBlks;
        b.blkNum = block->blkNum;
        b.mtu = static_cast<int16_t>(block->mtu);
        b.formatOut = static_cast<int16_t>(block->dataFormat & 0xff);
        b.counter = block->counter;
        // The receiver tells level 6 from level 5 by a 6 inside the first block, as these levels
        // have no level in their message header.
        b.kospProtocol = 6;
        b.xferReason = block->xferReason;
        b.startTimeTag = block->starttime;
        b.statusSize = block->statusSize;
        b.statusCode = block->statusCode;
        b.tv_sec = block->tv_sec;
        b.tv_usec = block->tv_usec;
        b.userStamp = block->userStamp;
        b.sysStamp = block->sysStamp;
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
    // Level 5 keeps milliseconds only: 123456 microseconds are sent as 123 and come back as
    // 123000.
    b.timestampMsec = static_cast<int16_t>(block->tv_usec / 1000);
    b.formatOut = static_cast<uint8_t>(block->dataFormat & 0xff);
    // Only the low eight bits travel, so a counter of 300 arrives as 44.
    b.counter = static_cast<uint8_t>(block->counter);
    b.timestampSec = block->tv_sec;
    b.startTimeTag = block->starttime;
    std::memcpy(out, &b, sizeof b);
    return sizeof b;
}

// Unlike the other readers, it returns the level found, and 0 when the response is refused. A
// level of 5 or more means that the announced total lies within the received bytes; the summary is
// optional and describes the first block only.
int prepIncomingResponseHdr(RspHdrStruct* header, ResponseSummary* summary, const char* data, int received,
                            int streamLength)
{
    if (header == nullptr || data == nullptr || received < 4) return 0;
    // Cleared before any check on the contents, so a refused response or one without blocks leaves
    // no values of an earlier one.
    if (summary != nullptr) *summary = ResponseSummary{};
    const uint32_t first = load<uint32_t>(data);
    if (first == 7) {
        if (received < static_cast<int>(sizeof(RspHdrStruct))) return 0;
        *header = load<RspHdrStruct>(data);
        if (header->headerSizeBytes < sizeof(RspHdrStruct) || header->totalSizeBytes < header->headerSizeBytes ||
            header->totalSizeBytes > static_cast<uint32_t>(received))
            return 0;
        if (summary != nullptr && header->numberSegments > 0) {
            // The header's own length was checked above; the first block needs a further check
            // before it is read. Without segments the summary simply stays empty.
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
    // In a datagram these four bytes hold the 16-bit total and the first two bytes of the block,
    // so they normally form a large number. A value below 8 is taken as the level itself.
    if (first >= 8) {
        // The level is looked for in the two bytes that start 16 into the first block, so 18 bytes
        // must follow the size.
        if (received < sizeBytes + 18) return 0;
        level = load<int16_t>(data + sizeBytes + 16) == 6 ? 6 : 5;
    } else {
        level = static_cast<int>(first);
    }
    header->kospProtocol = level;
    // On a stream the larger of the transport's length and the announced size counts. In a
    // datagram only the first two bytes are the size, as the block begins right behind them.
    header->totalSizeBytes = streamLength > 0 ? (static_cast<uint32_t>(streamLength) > first ? streamLength : first)
                                              : load<uint16_t>(data);
    header->headerSizeBytes = sizeBytes;
    header->numberSegments = 0;
    header->endianness = 0;
    header->encoding = 0;
    // These levels have no block layout here: the caller gets the header values and an empty
    // summary.
    if (level <= 4) return level;
    const int blockSize = responseBlockSize(level);
    // The total and the first block must both have arrived, since the link id and the summary are
    // read from that block next.
    if (header->totalSizeBytes > static_cast<uint32_t>(received) || received < sizeBytes + blockSize) return 0;
    const char* block = data + sizeBytes;
    char name[16];
    // The server's name is not on the wire at these levels; it is looked up by the link id at byte
    // 2 of the block, and left alone if the lookup finds none.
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
            // Level 5 sends no status size; a nonzero completion code implies a status text of
            // fixed length.
            summary->statusSize = b.compCode != 0 ? kLevel5StatusSize : 0;
            summary->starttime = b.startTimeTag;
        }
    }
    return level;
}

// Reads one response block into the level 7 form. Error 94 means a level without blocks, 103 a
// block that is too short or does not fit; out counts only when 0 is returned.
int prepIncomingSubResponseHdr(int level, SubRspHdr* out, const char* data, int received)
{
    const int headerSize = responseBlockSize(level);
    if (headerSize == 0) return 94;
    if (out == nullptr || data == nullptr || received < headerSize) return 103;
    if (level == 7) {
        *out = load<SubRspHdr>(data);
    } else if (level == 6) {
        const auto b = load<PrdrHdr>(data);
        *out = SubRspHdr{};
        out->msgSize = static_cast<uint16_t>(b.msgSize);
        out->subId = b.subId;
        out->compCode = b.compCode;
        out->numBlks = b.numBlks;
        out->blkNum = b.blkNum;
        out->mtu = static_cast<uint16_t>(b.mtu);
        out->dataFormat = b.formatOut;
        out->counter = b.counter;
        out->kospProtocol = b.kospProtocol;
        out->xferReason = b.xferReason;
        out->starttime = b.startTimeTag;
        out->statusSize = b.statusSize;
        out->statusCode = b.statusCode;
        out->tv_sec = b.tv_sec;
        out->tv_usec = b.tv_usec;
        out->userStamp = b.userStamp;
        out->sysStamp = b.sysStamp;
    } else {
        // Fields without a level-5 counterpart are zero, never the values of
        // a block read before.
        const auto b = load<PrdrHdr3>(data);
        *out = SubRspHdr{};
        out->msgSize = static_cast<uint16_t>(b.msgSize);
        out->subId = b.subId;
        out->compCode = b.compCode;
        out->numBlks = b.numBlks;
        out->blkNum = b.blkNum;
        out->mtu = static_cast<uint16_t>(b.mtu);
        // The layout has no separate status code, so the completion code stands in for it, and its
        // being nonzero decides the status size, by the same rule as in prepIncomingResponseHdr.
        out->statusCode = b.compCode;
        out->statusSize = static_cast<int16_t>(b.compCode != 0 ? kLevel5StatusSize : 0);
        out->dataFormat = b.formatOut;
        out->counter = b.counter;
        out->tv_sec = b.timestampSec;
        out->tv_usec = b.timestampMsec * 1000;
        out->starttime = b.startTimeTag;
        out->kospProtocol = 5;
    }
    // A caller that walks the blocks steps on by msgSize: the lower bound makes each step move
    // forward, the upper one keeps it inside the received bytes.
    if (out->msgSize < headerSize || out->msgSize > received) return 103;
    return 0;
}

void prepOutgoingData(void* destination, const void* source, int length)
{
    // A zero or negative length copies nothing; the cast would otherwise turn a negative one into
    // a huge size. The two areas must not overlap.
    if (length > 0) std::memcpy(destination, source, static_cast<size_t>(length));
}
