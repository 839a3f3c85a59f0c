/*
 * Pins the byte layout of request and response headers at protocol levels 5, 6 and 7. Most tests
 * build a header or block from fixed sample values, check the bytes at known offsets, and often
 * give the same bytes to the matching reader. A message is one header followed by blocks, each
 * with its own size field. Builders return the length written or a negative code. Readers return 0
 * or a positive code, except prepIncomingResponseHdr, which returns the level found and 0 for a
 * refusal.
 */
#include "kosp/net/headers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/hooks.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies instead of casting, because blocks start at odd places such as msg + 2 and their fields
// need not be aligned. The value is in the host's byte order, so the expected numbers hold on a
// little-endian machine.
template <typename T>
T at(const char* p, int offset)
{
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// Text fields have a fixed width and no terminator when full, so the length is bounded by the
// width.
std::string field(const char* p, int offset, int width) { return std::string(p + offset, strnlen(p + offset, width)); }

// Several values are wider than their place on the wire, so that the tests can see what is
// dropped. devNameExtSize stays 0 from the initialiser until a test sets it.
LinkRequestFields sampleLink()
{
    LinkRequestFields link{};
    link.maxChunk = 1400;
    link.blkId = 17;
    link.numBlks = 1;
    link.blkNum = 1;
    // Only the 0x0002 of this arrives in the blocks; the higher bits are local to the sender.
    link.mode = 0x2082;
    link.pollRate = 1000;
    link.starttime = 0x12345678;
    link.sizeIn = 10;
    link.sizeOut = 3;
    // One byte travels, so 0x102 arrives as 2.
    link.access = 0x102;
    // Formats travel as their low byte: 513 is 512 + 1 and arrives as 1, 767 is 512 + 255 and
    // arrives as 255. formatFromWire adds the base back.
    link.formatIn = 513;
    link.formatOut = 767;
    std::strcpy(link.prpName, "SINE");
    std::strcpy(link.devName, "SINEDEV_0");
    std::strcpy(link.strTagIn, "tagIn");
    std::strcpy(link.strTagOut, "tagOut");
    return link;
}

TEST(RequestHeader, Level7GoldenBytesOfA270ByteRequest)
{
    // One link with 10 input bytes: 48 + 212 + 10 bytes.
    char out[64] = {};
    LinkRequestFields link = sampleLink();
    char block[212];
    // The returned 212 is the block header alone. The 10 data bytes show up only in the size field
    // at offset 0, which is 222.
    ASSERT_EQ(prepOutgoingSubRequestHdr(7, &link, "SINEQM", 10, 5, block), 212);
    ASSERT_EQ(prepOutgoingRequestHdr(7, 270, 1, "OPERATOR", "R5CLIENT", out), 48);
    // Only the first 8 bytes are compared: the total of 270, which is 0x010e and so starts with 0e
    // 01, and the header size of 48. The process id that follows differs from run to run and is
    // checked on its own.
    const unsigned char golden[24] = {0x0e, 0x01, 0, 0, 48, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, golden, 8), 0);
    EXPECT_EQ(at<uint32_t>(out, 8), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(at<int32_t>(out, 12), 0x00050300);
    EXPECT_EQ(at<int16_t>(out, 16), 1);
    EXPECT_EQ(at<int16_t>(out, 18), 7);
    EXPECT_EQ(at<uint32_t>(out, 20), 0u);   // little-endian, encoding 0
    EXPECT_EQ(field(out, 24, 16), "OPERATOR");
    EXPECT_EQ(field(out, 40, 8), "R5CLIENT");

    EXPECT_EQ(at<int32_t>(block, 0), 222);
    EXPECT_EQ(at<int32_t>(block, 4), 0);
    EXPECT_EQ(at<int32_t>(block, 8), 1400);
    EXPECT_EQ(at<int32_t>(block, 12), 17);
    EXPECT_EQ(at<int16_t>(block, 16), 1);
    EXPECT_EQ(at<int16_t>(block, 18), 1);
    // The id passed to the builder, not a value from the link.
    EXPECT_EQ(at<int16_t>(block, 20), 5);
    EXPECT_EQ(at<int16_t>(block, 22), 0x0002);   // CONNECT and STREAM never travel
    EXPECT_EQ(at<int32_t>(block, 24), 1000);
    EXPECT_EQ(at<int32_t>(block, 28), 0x12345678);
    EXPECT_EQ(field(block, 32, 64), "SINE");
    EXPECT_EQ(field(block, 96, 64), "SINEDEV_0");
    EXPECT_EQ(field(block, 160, 8), "SINEQM");
    EXPECT_EQ(at<int32_t>(block, 168), 10);
    EXPECT_EQ(at<int32_t>(block, 172), 3);
    EXPECT_EQ(static_cast<unsigned char>(block[176]), 0);
    EXPECT_EQ(static_cast<unsigned char>(block[177]), 0x02);
    EXPECT_EQ(static_cast<unsigned char>(block[178]), 1);     // 513
    EXPECT_EQ(static_cast<unsigned char>(block[179]), 255);   // 767
    EXPECT_EQ(field(block, 180, 16), "tagIn");
    EXPECT_EQ(field(block, 196, 16), "tagOut");
}

TEST(RequestHeader, PadByteExtensionAndTheRepeatMarkTravelOnce)
{
    LinkRequestFields link = sampleLink();
    char block[212];
    // The length passed in already includes the pad byte, so the size is 212 + 12 = 224.
    prepOutgoingSubRequestHdr(7, &link, "EQM", 12, 1, block);   // 11 bytes + pad
    EXPECT_EQ(at<int32_t>(block, 0), 224);
    // Sending the mark changes the link: the builder adds 0x0800 to this block and clears the
    // mark, so the next block built from the same link has mode 2 again.
    link.mode |= kModeRepeated;
    prepOutgoingSubRequestHdr(7, &link, "EQM", 0, 1, block);
    EXPECT_EQ(at<int16_t>(block, 22), 0x0802);
    prepOutgoingSubRequestHdr(7, &link, "EQM", 0, 1, block);
    EXPECT_EQ(at<int16_t>(block, 22), 0x0002);

    link.devNameExtSize = 40;
    prepOutgoingSubRequestHdr(6, &link, "EQM", 4, 1, block);
    // The size counts the name extension and the data, 204 + 40 + 4 = 248, although neither is
    // written into this buffer, which holds the 204-byte block alone.
    EXPECT_EQ(at<int16_t>(block, 0), 204 + 40 + 4);
    EXPECT_EQ(at<int16_t>(block, 2), 40);
    // Levels 5 to 7 have a block layout. The refusal is negative because a positive result is a
    // length.
    EXPECT_EQ(prepOutgoingSubRequestHdr(4, &link, "EQM", 0, 1, block), -94);
    EXPECT_EQ(prepOutgoingSubRequestHdr(8, &link, "EQM", 0, 1, block), -94);
}

TEST(RequestBlock, GoldenOffsetsOfLevels6And5)
{
    LinkRequestFields link = sampleLink();
    link.devNameExtSize = 0;
    // One row per number in the block; the width lets a single table cover fields of 1, 2 and 4
    // bytes.
    struct Field {
        int offset;
        int width;
        int64_t value;
    };
    char block[212];
    ASSERT_EQ(prepOutgoingSubRequestHdr(6, &link, "SINEQM", 10, 5, block), 204);
    const Field level6[] = {{0, 2, 214},  {2, 2, 0},   {4, 2, 1400},         {6, 2, 1},   {8, 2, 1},
                            {10, 2, 5},   {12, 2, 2},  {14, 2, 17},          {16, 4, 1000}, {20, 4, 0x12345678},
                            {160, 4, 10}, {164, 4, 3}, {168, 1, 0},          {169, 1, 2}, {170, 1, 1},
                            {171, 1, 255}};
    for (const Field& f : level6) {
        // Zeroed first, as the copy fills only the low bytes on a little-endian machine. Fields
        // are therefore compared as unsigned, and a format byte of 255 reads as 255, not -1.
        int64_t v = 0;
        std::memcpy(&v, block + f.offset, static_cast<size_t>(f.width));
        EXPECT_EQ(v, f.value) << "level 6 offset " << f.offset;
    }
    EXPECT_EQ(field(block, 24, 64), "SINE");
    EXPECT_EQ(field(block, 88, 64), "SINEDEV_0");
    EXPECT_EQ(field(block, 152, 8), "SINEQM");
    EXPECT_EQ(field(block, 172, 16), "tagIn");
    EXPECT_EQ(field(block, 188, 16), "tagOut");

    // Level 5 reuses the buffer and is much shorter: block number and block count shrink to one
    // byte each, the property to 32 characters and the device to 16. Its size field is 104 + 10 =
    // 114.
    ASSERT_EQ(prepOutgoingSubRequestHdr(5, &link, "SINEQM", 10, 5, block), 104);
    const Field level5[] = {{0, 2, 114}, {2, 2, 1400}, {4, 1, 1},  {5, 1, 1},  {6, 2, 5},  {8, 2, 2},
                            {10, 2, 17}, {12, 4, 1000}, {16, 4, 0x12345678}, {76, 4, 10}, {80, 4, 3},
                            {84, 1, 0},  {85, 1, 2},   {86, 1, 1}, {87, 1, 255}};
    for (const Field& f : level5) {
        int64_t v = 0;
        std::memcpy(&v, block + f.offset, static_cast<size_t>(f.width));
        EXPECT_EQ(v, f.value) << "level 5 offset " << f.offset;
    }
    EXPECT_EQ(field(block, 20, 32), "SINE");
    EXPECT_EQ(field(block, 52, 16), "SINEDEV_0");
    EXPECT_EQ(field(block, 68, 8), "SINEQM");
}

TEST(RequestHeader, Level6HeaderIsReadAsLegacy)
{
    char out[48] = {};
    // The 22 bytes are a 16-bit total, 16 characters of user name, the level and one more word.
    // There is no place for the user type, so that argument has no effect.
    ASSERT_EQ(prepOutgoingRequestHdr(6, 300, 2, "SCOTT", "ignored", out), 22);
    EXPECT_EQ(at<uint16_t>(out, 0), 300);
    EXPECT_EQ(field(out, 2, 16), "SCOTT");
    EXPECT_EQ(at<int16_t>(out, 18), 6);
    // From level 5 on this word is a fixed mark; the block count of 2 passed above is not sent.
    // The level-4 header below does carry its count there.
    EXPECT_EQ(at<uint16_t>(out, 20), 0x6363);
    ASSERT_EQ(prepOutgoingRequestHdr(4, 22, 3, "X", nullptr, out), 22);
    EXPECT_EQ(at<int16_t>(out, 20), 3);   // below level 5: the block count

    std::vector<char> message(300);
    prepOutgoingRequestHdr(6, 300, 2, "SCOTT", nullptr, message.data());
    ReqHdrStruct h{};
    ASSERT_EQ(prepIncomingRequestHdr(&h, message.data(), 300), 0);
    EXPECT_EQ(h.totalSizeBytes, 300u);
    EXPECT_EQ(h.headerSizeBytes, 22u);
    EXPECT_EQ(h.pid, 0u);
    // The level goes in the upper half and the header's last word in the lower half.
    EXPECT_EQ(h.kospVersion, 6 * 65536 + 0x6363);
    // The same word, taken as it stands: at this level it is the mark and not a number of
    // segments, so it must not be used to count blocks.
    EXPECT_EQ(h.numberSegments, 0x6363);
    EXPECT_EQ(h.kospProtocol, 6);
    EXPECT_EQ(field(h.userName, 0, 16), "SCOTT");
    // Filled in by the reader, since the header names no user type; the process id is 0 for the
    // same reason.
    EXPECT_EQ(field(h.userType, 0, 8), "LEGACY");
}

TEST(RequestHeader, ReaderRefusesSizesBeyondTheReceivedBytes)
{
    char msg[64] = {};
    // A total of 60 means 12 bytes follow the 48-byte header. The cases below change one size at a
    // time and depend on this starting state.
    prepOutgoingRequestHdr(7, 60, 0, "U", "T", msg);
    ReqHdrStruct h{};
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 60), 0);
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 59), 103);    // total beyond what came
    // Peeking needs only the header to be complete, so 48 of 60 bytes are enough, where the full
    // reader insists on the whole total.
    EXPECT_EQ(peekIncomingRequestHdr(&h, msg, 48), 0);      // a stream still collecting
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 47), 103);    // header cut
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 10), 103);
    // Offset 4 is the header size. 40 is refused as too small for level 7, and 61 below because it
    // reaches past the total of 60.
    uint32_t v = 40;
    std::memcpy(msg + 4, &v, 4);
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 60), 94);     // header below 48
    v = 61;
    std::memcpy(msg + 4, &v, 4);
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 60), 103);
    // The header size is made valid again first, so that the next refusal can only come from the
    // total of 20.
    v = 48;
    std::memcpy(msg + 4, &v, 4);
    v = 20;
    std::memcpy(msg, &v, 4);
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 60), 103);    // total below its header
    v = 0;
    std::memcpy(msg, &v, 4);
    EXPECT_EQ(prepIncomingRequestHdr(&h, msg, 60), 0);      // a total of 0 is the intake's to refuse
    EXPECT_EQ(h.totalSizeBytes, 0u);
}

TEST(RequestBlock, Level5SplitsAndJoinsALongDeviceName)
{
    LinkRequestFields link = sampleLink();
    std::strcpy(link.prpName, "PROPX");
    std::strcpy(link.devName, "ABCDEFGHIJKLMNOPQRST");   // 20 characters
    char block[104];
    ASSERT_EQ(prepOutgoingSubRequestHdr(5, &link, "EQM", 0, 3, block), 104);
    EXPECT_EQ(at<int16_t>(block, 0), 104);
    // Fifteen characters and a closing "&" say that the name goes on elsewhere. The remaining
    // PQRST lies in the property field, 17 bytes in: 20 + 17 = 37. That leaves 15 bytes for it
    // before the device field starts at 52.
    EXPECT_EQ(std::string(block + 52, 16), "ABCDEFGHIJKLMNO&");
    EXPECT_EQ(std::string(block + 20, 17), std::string("PROPX") + std::string(12, '\0'));
    EXPECT_EQ(std::string(block + 37, 15), std::string("PQRST") + std::string(10, '\0'));
    // The tags have 8 bytes each at level 5, and the last one ends exactly at the block's 104
    // bytes.
    EXPECT_EQ(field(block, 88, 8), "tagIn");
    EXPECT_EQ(std::string(block + 96, 6), "tagOut");

    SubReqHdr r{};
    // The reader joins both parts again, and the property must come back without the borrowed
    // tail.
    ASSERT_EQ(prepIncomingSubRequestHdr(5, &r, block, 104), 0);
    EXPECT_STREQ(r.property, "PROPX");
    EXPECT_STREQ(r.deviceName, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(r.msgSize, 104);
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(formatFromWire(r.formatIn), 513);

    // A property longer than 16 characters leaves no room: the device is cut.
    std::strcpy(link.prpName, "A_LONG_PROPERTY_NAME");
    prepOutgoingSubRequestHdr(5, &link, "EQM", 0, 3, block);
    // No "&" is written here, so the reader takes the 16 characters as the complete name and does
    // not look for a rest inside the long property.
    EXPECT_EQ(std::string(block + 52, 16), "ABCDEFGHIJKLMNOP");
    ASSERT_EQ(prepIncomingSubRequestHdr(5, &r, block, 104), 0);
    EXPECT_STREQ(r.property, "A_LONG_PROPERTY_NAME");
    EXPECT_EQ(std::string(r.deviceName), "ABCDEFGHIJKLMNOP");
}

TEST(RequestBlock, ReadersWidenCapAndTrim)
{
    LinkRequestFields link = sampleLink();
    // The interval travels in 32 bits and is capped at 65535 by the reader. Plain narrowing to 16
    // bits would give 34464.
    link.pollRate = 100000;
    std::strcpy(link.prpName, "PROP  ");
    std::strcpy(link.devName, "DEV ");
    for (int level : {5, 6, 7}) {
        char block[212];
        // With no data behind it the block is exactly n bytes long, so offering the reader n - 1
        // bytes below makes it one short at every level.
        const int n = prepOutgoingSubRequestHdr(level, &link, "EQM", 0, 9, block);
        SubReqHdr r{};
        ASSERT_EQ(prepIncomingSubRequestHdr(level, &r, block, n), 0) << level;
        EXPECT_EQ(r.interval, 65535) << level;
        EXPECT_STREQ(r.property, "PROP") << level;
        EXPECT_STREQ(r.deviceName, "DEV") << level;
        EXPECT_EQ(r.id, 9);
        EXPECT_EQ(r.mode, 2);
        EXPECT_EQ(r.blkId, 17);
        EXPECT_EQ(r.mtu, 1400);
        EXPECT_EQ(r.sizeIn, 10);
        EXPECT_EQ(r.formatOut, 255);
        EXPECT_EQ(prepIncomingSubRequestHdr(level, &r, block, n - 1), 103) << level;
    }
    SubReqHdr r{};
    char block[212] = {};
    // Readers report an unknown level as a positive 94, unlike the builders.
    EXPECT_EQ(prepIncomingSubRequestHdr(4, &r, block, 212), 94);
    // msgSize below its header, or beyond the bytes received.
    int32_t size = 100;
    std::memcpy(block, &size, 4);
    EXPECT_EQ(prepIncomingSubRequestHdr(7, &r, block, 212), 103);
    size = 300;
    std::memcpy(block, &size, 4);
    EXPECT_EQ(prepIncomingSubRequestHdr(7, &r, block, 212), 103);
}

// msgSize is set for level 7, 56 bytes and 8 of data; tests for other levels that read the block
// back replace it. The 250000 microseconds are whole milliseconds, so that level 5, which carries
// only those, loses nothing.
SubRspHdr sampleResponseBlock()
{
    SubRspHdr b{};
    b.msgSize = 56 + 8;
    b.subId = 12;
    b.compCode = 0;
    b.numBlks = 1;
    b.blkNum = 1;
    b.mtu = 1400;
    b.dataFormat = 3;
    b.counter = 7;
    b.xferReason = 2;
    b.starttime = 0x11223344;
    b.statusCode = 0;
    b.tv_sec = 1700000000;
    b.tv_usec = 250000;
    b.userStamp = 99;
    b.sysStamp = 98;
    b.dataSize = 2;
    b.sizeElements = 2;
    return b;
}

TEST(Response, Level7HeaderAndBlockRoundTrip)
{
    char msg[32 + 64] = {};
    ASSERT_EQ(prepOutgoingResponseHdr(7, sizeof msg, 1, "MYFEC", 0, msg), 32);
    const SubRspHdr b = sampleResponseBlock();
    ASSERT_EQ(prepOutgoingSubResponseHdr(7, &b, msg + 32), 56);
    EXPECT_EQ(at<int32_t>(msg, 0), 7);
    EXPECT_EQ(at<uint32_t>(msg, 4), 96u);
    EXPECT_EQ(at<uint32_t>(msg, 8), 32u);
    EXPECT_EQ(at<int16_t>(msg, 12), 1);
    EXPECT_EQ(field(msg, 16, 16), "MYFEC");
    EXPECT_EQ(at<int16_t>(msg + 32, 20), 7);
    EXPECT_EQ(at<int32_t>(msg + 32, 48), 2);

    RspHdrStruct h{};
    ResponseSummary s{};
    // Returns the level, not 0, and fills the summary from the first block, which must therefore
    // follow the header in the same buffer.
    ASSERT_EQ(prepIncomingResponseHdr(&h, &s, msg, sizeof msg, 0), 7);
    EXPECT_EQ(h.totalSizeBytes, 96u);
    EXPECT_EQ(s.subId, 12);
    EXPECT_EQ(s.dataFormat, 3);
    EXPECT_EQ(s.starttime, 0x11223344);
    EXPECT_EQ(s.userStamp, 99);
    EXPECT_EQ(s.sysStamp, 98);
    SubRspHdr r{};
    ASSERT_EQ(prepIncomingSubResponseHdr(7, &r, msg + 32, 64), 0);
    // At level 7 the struct has the same layout as the wire, so its first 56 bytes must equal the
    // block.
    EXPECT_EQ(std::memcmp(&r, msg + 32, 56), 0);

    // Lying sizes are refused, not walked.
    EXPECT_EQ(prepIncomingResponseHdr(&h, &s, msg, 95, 0), 0);
    EXPECT_EQ(prepIncomingResponseHdr(&h, &s, msg, 20, 0), 0);
    // The block says 64 bytes, so 63 are too few; 40 do not even hold its 56-byte header.
    EXPECT_EQ(prepIncomingSubResponseHdr(7, &r, msg + 32, 63), 103);
    EXPECT_EQ(prepIncomingSubResponseHdr(7, &r, msg + 32, 40), 103);
    EXPECT_EQ(prepIncomingSubResponseHdr(3, &r, msg + 32, 64), 94);
    // Less than the 32 bytes of a level-7 response header: walking on from there would read the
    // first block out of the header.
    uint32_t headerSize = 16;
    std::memcpy(msg + 8, &headerSize, 4);
    EXPECT_EQ(prepIncomingResponseHdr(&h, &s, msg, sizeof msg, 0), 0);
}

TEST(Response, Level6BlockAndHeader)
{
    char msg[2 + 44 + 8] = {};
    // The level-6 header is nothing but a 16-bit total, so the null name is harmless and the
    // segment count of 1 is not sent.
    ASSERT_EQ(prepOutgoingResponseHdr(6, sizeof msg, 1, nullptr, 0, msg), 2);
    SubRspHdr b = sampleResponseBlock();
    b.msgSize = 44 + 8;
    b.compCode = 45;
    b.statusSize = 0;
    ASSERT_EQ(prepOutgoingSubResponseHdr(6, &b, msg + 2), 44);
    EXPECT_EQ(at<uint16_t>(msg, 0), sizeof msg);
    // The level sits 16 bytes into the first block, behind the 2 header bytes. The reader needs
    // that block to learn the level.
    EXPECT_EQ(at<int16_t>(msg, 18), 6);

    // The message has no server name, so the reader asks this hook with the block's link id of 12.
    // All 16 bytes are supplied, the text and its zeros.
    kosp::hooks::linkServerName.install([](int id, char* out) {
        if (id != 12) return 0;
        std::memcpy(out, "LINKFEC\0\0\0\0\0\0\0\0\0", 16);
        return 1;
    });
    RspHdrStruct h{};
    ResponseSummary s{};
    const int level = prepIncomingResponseHdr(&h, &s, msg, sizeof msg, 0);
    // Removed before the assertion, because a failing ASSERT_EQ leaves the test at once and the
    // hook would stay installed for later tests.
    kosp::hooks::linkServerName.install(nullptr);
    ASSERT_EQ(level, 6);
    EXPECT_EQ(h.kospProtocol, 6);
    EXPECT_EQ(h.totalSizeBytes, sizeof msg);
    EXPECT_EQ(h.headerSizeBytes, 2u);
    EXPECT_EQ(h.numberSegments, 0);
    EXPECT_STREQ(h.fecName, "LINKFEC");
    EXPECT_EQ(s.protocol, 6);
    EXPECT_EQ(s.subId, 12);
    EXPECT_EQ(s.compCode, 45);
    EXPECT_EQ(s.starttime, 0x11223344);
    EXPECT_EQ(s.userStamp, 99);

    SubRspHdr r{};
    ASSERT_EQ(prepIncomingSubResponseHdr(6, &r, msg + 2, sizeof msg - 2), 0);
    EXPECT_EQ(r.msgSize, 52);
    EXPECT_EQ(r.kospProtocol, 6);
    EXPECT_EQ(r.dataFormat, 3);
    EXPECT_EQ(r.tv_usec, 250000);
    // The sample has 2 in both fields, but the 44-byte block has no room for them.
    EXPECT_EQ(r.dataSize, 0);
    EXPECT_EQ(r.sizeElements, 0);

    // On a stream the size is 32 bits.
    char stream[4 + 44 + 8] = {};
    // The fifth argument selects the stream form with a 4-byte size, which moves the first block
    // from offset 2 to 4. The reader is told of it by a nonzero last argument.
    ASSERT_EQ(prepOutgoingResponseHdr(6, sizeof stream, 1, nullptr, 1, stream), 4);
    prepOutgoingSubResponseHdr(6, &b, stream + 4);
    ASSERT_EQ(prepIncomingResponseHdr(&h, &s, stream, sizeof stream, sizeof stream), 6);
    EXPECT_EQ(h.headerSizeBytes, 4u);
    EXPECT_EQ(s.subId, 12);
}

TEST(Response, Level5BlockLeavesWhatItLacks)
{
    // A level-5 block with code 45 at 250 ms.
    SubRspHdr b = sampleResponseBlock();
    b.msgSize = 24 + 32;
    b.compCode = 45;
    char msg[2 + 24 + 32] = {};
    prepOutgoingResponseHdr(5, sizeof msg, 1, nullptr, 0, msg);
    ASSERT_EQ(prepOutgoingSubResponseHdr(5, &b, msg + 2), 24);
    // Level 5 carries milliseconds in 16 bits, 250000 / 1000 = 250, and the reader multiplies them
    // back to microseconds.
    EXPECT_EQ(at<int16_t>(msg + 2, 12), 250);
    EXPECT_EQ(static_cast<unsigned char>(msg[2 + 14]), 3);
    EXPECT_EQ(static_cast<unsigned char>(msg[2 + 15]), 7);

    SubRspHdr r;
    // The pattern shows which fields the reader writes; a zeroed struct would hide a field it
    // skipped.
    std::memset(&r, 0x5a, sizeof r);   // what a block read before left
    ASSERT_EQ(prepIncomingSubResponseHdr(5, &r, msg + 2, sizeof msg - 2), 0);
    // The block has no status fields of its own. The completion code stands in for the status
    // code, and with code 45 the bytes behind the block count as status data: 56 - 24 = 32.
    EXPECT_EQ(r.statusCode, 45);
    EXPECT_EQ(r.statusSize, 32);
    EXPECT_EQ(r.tv_usec, 250000);
    EXPECT_EQ(r.tv_sec, 1700000000);
    EXPECT_EQ(r.starttime, 0x11223344);
    EXPECT_EQ(r.kospProtocol, 5);
    // The fields a level-5 block does not carry keep what they held.
    EXPECT_EQ(r.xferReason, 0x5a5a);
    EXPECT_EQ(r.userStamp, 0x5a5a5a5a);
    EXPECT_EQ(r.sysStamp, 0x5a5a5a5a);
    EXPECT_EQ(r.dataSize, 0x5a5a5a5a);
    EXPECT_EQ(r.sizeElements, 0x5a5a5a5a);

    RspHdrStruct h{};
    ResponseSummary s;
    // The summary behaves differently from the block: the two stamps that level 5 lacks are set to
    // 0 here and do not keep the pattern.
    std::memset(&s, 0x5a, sizeof s);
    ASSERT_EQ(prepIncomingResponseHdr(&h, &s, msg, sizeof msg, 0), 5);
    EXPECT_EQ(s.protocol, 5);
    EXPECT_EQ(s.subId, 12);
    EXPECT_EQ(s.compCode, 45);
    EXPECT_EQ(s.dataFormat, 3);
    EXPECT_EQ(s.statusSize, 32);
    EXPECT_EQ(s.starttime, 0x11223344);
    EXPECT_EQ(s.userStamp, 0);
    EXPECT_EQ(s.sysStamp, 0);
    // The size that the header names must have arrived.
    EXPECT_EQ(prepIncomingResponseHdr(&h, &s, msg, sizeof msg - 1, 0), 0);
}

TEST(Response, SmallFirstWordIsTheLevel)
{
    char msg[64] = {};
    // The first word is then 4. A value this small is taken as a level, as with the 7 that starts
    // a level-7 response, and not as a size.
    msg[0] = 4;
    RspHdrStruct h{};
    // The summary is optional; a null pointer is accepted. Three bytes, as tried below, are too
    // few to hold the first word.
    EXPECT_EQ(prepIncomingResponseHdr(&h, nullptr, msg, sizeof msg, 0), 4);
    EXPECT_EQ(prepIncomingResponseHdr(&h, nullptr, msg, 3, 0), 0);
    EXPECT_EQ(prepOutgoingResponseHdr(4, 10, 1, nullptr, 0, msg), -94);
}

TEST(Response, GoldenOffsetsOfTheLevel6Block)
{
    const SubRspHdr b = sampleResponseBlock();
    char out[44];
    ASSERT_EQ(prepOutgoingSubResponseHdr(6, &b, out), 44);
    // Pairs of offset and value. The 64 at offset 0 is the sample's msgSize copied unchanged, so
    // the builder relies on its caller for the right size. The 6 at offset 16 is the level, which
    // comes from the argument and not from the struct.
    const int16_t shorts[][2] = {{0, 64}, {2, 12}, {4, 0}, {6, 1}, {8, 1}, {10, 1400}, {12, 3}, {14, 7}, {16, 6},
                                 {18, 2}, {24, 0}, {26, 0}};
    for (const auto& f : shorts) EXPECT_EQ(at<int16_t>(out, f[0]), f[1]) << f[0];
    EXPECT_EQ(at<int32_t>(out, 20), 0x11223344);
    EXPECT_EQ(at<int32_t>(out, 28), 1700000000);
    EXPECT_EQ(at<int32_t>(out, 32), 250000);
    EXPECT_EQ(at<int32_t>(out, 36), 99);
    EXPECT_EQ(at<int32_t>(out, 40), 98);
}

} // namespace
