// The demo server's record formats, field and bitfield names over the wire:
// what a client receives of an MDA, an IMAGE a module answers through a
// pointer to its own frame, a GSPECTRUM it is given, a HISTORY it writes;
// links to one field of a structure or one member of a bitfield; outputs
// larger than one transport unit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "../client/link_support.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::kAnswerBoundMs;

namespace {

// Serves both as the frame's size and as the element count of the IMAGE request, since an image is
// counted in bytes.
constexpr int kSnapshotBytes = 64;
// One LOG record as the test reads it: a double time stamp at byte 0 and a float value at byte 16,
// which ends at byte 20.
constexpr int kLogRecordBytes = 20;

// Gives each test a demo server of its own and name files that map two servers onto it: DEMO to
// the module DEMEQM and RECORDS to RECEQM, both behind DEMOFEC.
class RecordForms : public test::ClientTest {
protected:
    // The server starts first because the name file needs its port, written as an offset from
    // 9003: a server on UDP port 9103 would be entered as 100. A failed start ends the set-up
    // before any names are written.
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nRECORDS,DEMOFEC,RECEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
    }
    // Clients are closed while the server still runs, and the names are dropped after that. The
    // stop status is checked too, so a server that ends badly fails the test even when its answers
    // were right.
    void TearDown() override
    {
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    test::DemoServer server_;
};

// The descriptor only points to the data, so the caller's buffer or record must outlive the call
// that uses it. What the count means depends on the format: values for an MDA or GSPECTRUM, bytes
// for an IMAGE or HISTORY, one for a single structure.
DTYPE descriptor(int count, int format, void* data, const char* tag = "")
{
    DTYPE d{};
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    d.data = data;
    kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

// The first block of the answer to one request.
test::Block exchangeOne(int port, const test::Call& call)
{
    // No datagram, or one without a block, gives an empty Block, so callers can test the fields
    // without first checking for an answer.
    auto answer = test::udpExchange(port, test::requestPacket(7, {call}), 1);
    if (answer.empty()) return {};
    auto blocks = test::parseResponse7(answer[0]);
    return blocks.empty() ? test::Block{} : blocks[0];
}

TEST_F(RecordForms, EachRecordFormArrivesWithItsBodyCountAndHeader)
{
    // Each form is read twice: by check through the client library, which fills the caller's
    // record, and by wire as a bare request, whose answer shows the count and size that were
    // really sent.
    struct Case {
        const char* name;
        // An ASSERT that fails in here leaves only the lambda, so the wire half of the case still
        // runs.
        std::function<void()> check;
        test::Call wire;   // the same read as a request block
        int code;
        int count;         // elements the answer carries
        int bytes;         // of its data
    };
    // Access and mode stay at the defaults of Call, and no input is attached.
    auto wire = [](const char* property, int count, int format, const char* tag) {
        test::Call c;
        c.eqm = "RECEQM";
        c.device = "REC0";
        c.property = property;
        c.sizeOut = count;
        c.formatOut = format;
        c.tagOut = tag;
        return c;
    };
    const Case cases[] = {
        {"MDA: header and the values behind it",
         [] {
             // The values land in this array through grid.data, apart from the header. On the wire
             // both travel in one block: 376 header bytes and 12 * 4 of values make 424, while the
             // element count remains 12, the 4 x 3 points of the grid.
             float values[12] = {};
             MdaRecord grid{};
             grid.data = values;
             DTYPE out = descriptor(12, FMT_MDA, &grid, "FLOAT");
             ASSERT_EQ(ExecLinkEx("/DEMO/RECORDS/REC0", "GRID", &out, nullptr, ACC_READ, kAnswerBoundMs), 0);
             EXPECT_STREQ(grid.name, "demo grid");
             EXPECT_EQ(grid.numberOfDimensions, 2);
             EXPECT_EQ(grid.dimensions[0].length, 4);
             EXPECT_EQ(grid.dimensions[1].length, 3);
             EXPECT_EQ(grid.elementFormat, FMT_FLOAT);
             for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(values[i], 0.5f * i) << i;
         },
         wire("GRID", 12, FMT_MDA, "FLOAT"), 0, 12, 376 + 12 * 4},
        {"MDA of seven dimensions: 14",
         [] {
             float values[12] = {};
             MdaRecord grid{};
             grid.data = values;
             DTYPE out = descriptor(12, FMT_MDA, &grid, "FLOAT");
             // The call's status is compared in its low 12 bits, as the completion codes of the
             // wire answers are. With no data to expect, the case sets count and bytes to -1.
             EXPECT_EQ(ExecLinkEx("/DEMO/RECORDS/REC0", "GRID7", &out, nullptr, ACC_READ, kAnswerBoundMs) & 0xfff, 14);
         },
         wire("GRID7", 12, FMT_MDA, "FLOAT"), 14, -1, -1},
        {"IMAGE answered through a pointer: the frame, not the pointer",
         [] {
             uint8_t frame[kSnapshotBytes] = {};
             ImageRecord image{};
             image.bufferSize = kSnapshotBytes;
             image.data = frame;
             DTYPE out = descriptor(kSnapshotBytes, FMT_IMAGE, &image);
             ASSERT_EQ(ExecLinkEx("/DEMO/RECORDS/REC0", "SNAPSHOT", &out, nullptr, ACC_READ, kAnswerBoundMs), 0);
             EXPECT_EQ(image.hdr.frameNumber, 7);
             EXPECT_STREQ(image.hdr.cameraPort, "demo snapshot");
             // The pattern runs from 1 to 190 over the 64 bytes without wrapping, so zeros or the
             // bytes of a pointer would not match. The wire answer is 188 + 64 = 252 bytes long.
             for (int i = 0; i < kSnapshotBytes; ++i) EXPECT_EQ(frame[i], static_cast<uint8_t>(3 * i + 1)) << i;
         },
         wire("SNAPSHOT", kSnapshotBytes, FMT_IMAGE, ""), 0, kSnapshotBytes, 188 + kSnapshotBytes},
        {"GSPECTRUM input: the module sees its header and values",
         [] {
             float values[5] = {1, 2, 3, 4, 5};
             GSpectrumRecord spectrum{};
             spectrum.hdr.start = 2.5f;
             spectrum.hdr.inc = 0.25f;
             spectrum.bufferSize = 5;
             spectrum.data = values;
             DTYPE in = descriptor(5, FMT_GSPECTRUM, &spectrum);
             // There is room for 66 floats but seven come back: start, increment and the five
             // values. The wire read that follows sends no input and asks for 66 as well, and is
             // expected to carry the same seven, 28 bytes.
             float back[66] = {};
             DTYPE out = descriptor(66, FMT_FLOAT, back);
             ASSERT_EQ(ExecLinkEx("/DEMO/RECORDS/REC0", "SPECTRUMIN", &out, &in, ACC_READ | ACC_WRITE, kAnswerBoundMs) &
                           0xfff,
                       0);
             const float expected[] = {2.5f, 0.25f, 1, 2, 3, 4, 5};
             for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(back[i], expected[i]) << i;
         },
         wire("SPECTRUMIN", 66, FMT_FLOAT, ""), 0, 7, 7 * 4},
        {"HISTORY: records of the carried format",
         [] {
             std::vector<char> records(8 * kLogRecordBytes);
             // The count is the buffer's size in bytes, 8 * 20 = 160, not the number of records.
             // The tag names the format of the value inside each record.
             DTYPE out = descriptor(static_cast<int>(records.size()), FMT_HISTORY, records.data(), "FLOAT");
             ASSERT_EQ(ExecLinkEx("/DEMO/RECORDS/REC0", "LOG", &out, nullptr, ACC_READ, kAnswerBoundMs), 0);
             for (int i = 0; i < 8; ++i) {
                 double stamp;
                 float value;
                 // Copied out rather than read in place: with a stride of 20, record 1 starts at
                 // byte 20, which is not aligned for a double.
                 std::memcpy(&stamp, records.data() + i * kLogRecordBytes, sizeof stamp);
                 std::memcpy(&value, records.data() + i * kLogRecordBytes + 16, sizeof value);
                 EXPECT_DOUBLE_EQ(stamp, 1.7e9 + i) << i;
                 EXPECT_FLOAT_EQ(value, 10.0f + i) << i;
             }
         },
         wire("LOG", 8 * kLogRecordBytes, FMT_HISTORY, "FLOAT"), 0, 8 * kLogRecordBytes, 8 * kLogRecordBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
        const test::Block b = exchangeOne(server_.udpPort(), c.wire);
        EXPECT_EQ(b.h.compCode & 0xfff, c.code);
        // A negative count marks a case that expects an error code, where the size of the answer
        // is not checked.
        if (c.count < 0) continue;
        EXPECT_EQ(b.h.sizeElements, c.count);
        EXPECT_EQ(static_cast<int>(b.data.size()), c.bytes);
    }
}

// A request for one field or member is not answered with its value but with a code, 167 for a
// structure and 157 for a bitfield, and the name of the type as data. An unknown field, member or
// property gives 36. The requested format makes no difference to this.
TEST_F(RecordForms, FieldsAndMembersAreNamedToTheCaller)
{
    const struct {
        const char* eqm;
        const char* device;
        const char* property;
        int format;
        int code;
        const char* tag;
    } cases[] = {
        {"DEMEQM", "DEV1", "SETTINGS.gain", FMT_FLOAT, 167, "DemoSettings"},
        {"DEMEQM", "DEV1", "SETTINGS.gain", FMT_DEFAULT, 167, "DemoSettings"},
        {"DEMEQM", "DEV1", "SETTINGS.nosuch", FMT_FLOAT, 36, nullptr},
        {"RECEQM", "REC0", "STATUS.mode", FMT_INT16, 157, "DemoStatus"},
        {"RECEQM", "REC0", "STATUS.mode", FMT_DEFAULT, 157, "DemoStatus"},
        {"RECEQM", "REC0", "STATUS.nosuch", FMT_INT16, 36, nullptr},
        {"DEMEQM", "DEV1", "NOSUCH.gain", FMT_FLOAT, 36, nullptr},
        // A field of a stock property's structure.
        {"DEMEQM", "DEV1", "PROPS.description", FMT_CHAR, 167, "PQS"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.property) + (k.format == FMT_DEFAULT ? " in the default format" : ""));
        test::Call c;
        c.eqm = k.eqm;
        c.device = k.device;
        c.property = k.property;
        c.sizeOut = 1;
        c.formatOut = k.format;
        const test::Block b = exchangeOne(server_.udpPort(), c);
        EXPECT_EQ(b.h.compCode & 0xfff, k.code);
        if (k.tag != nullptr) {
            ASSERT_GE(b.data.size(), std::strlen(k.tag));
            // The length is bounded by the block and by 16 characters, so a name without a closing
            // zero is not read past its end.
            EXPECT_EQ(std::string(b.data.data(), strnlen(b.data.data(), std::min<size_t>(b.data.size(), 16))), k.tag);
        }
    }
}

TEST_F(RecordForms, ALinkToAFieldOrMemberReceivesIt)
{
    // A gain written to the whole structure is read back as its field.
    const std::vector<char> written = test::demoSettingsWire(2, 1.75f, -1.0, 1.0, 1);
    // Written as a raw request, so the client library holds no link to the structure before the
    // first field is read. The sizes are the structure's wire size in bytes. The mode 2 and gain
    // 1.75 sent here are what the reads below expect.
    test::Call w;
    w.device = "DEV1";
    w.property = "SETTINGS";
    w.access = ACC_READ | ACC_WRITE;
    w.sizeOut = w.sizeIn = test::kDemoSettingsWireSize;
    w.formatOut = w.formatIn = FMT_STRUCT;
    w.tagOut = w.tagIn = "DemoSettings";
    w.input = written;
    ASSERT_EQ(exchangeOne(server_.udpPort(), w).h.compCode & 0xfff, 0);

    float gain = 0;
    DTYPE out = descriptor(1, FMT_FLOAT, &gain);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "SETTINGS.gain", &out, nullptr, ACC_READ, kAnswerBoundMs), 0);
    EXPECT_FLOAT_EQ(gain, 1.75f);
    // Another field of the same structure after that call is over: its link
    // asks for the whole structure again instead of waiting on the closed
    // one. The first field again reuses its closed link, and the structure
    // arriving there fills the caller's value.
    int32_t settingsMode = -1;
    DTYPE modeOut = descriptor(1, FMT_INT32, &settingsMode);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "SETTINGS.mode", &modeOut, nullptr, ACC_READ, kAnswerBoundMs), 0);
    EXPECT_EQ(settingsMode, 2);
    // Cleared so that the 1.75 left by the first read cannot pass for a new delivery.
    gain = 0;
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "SETTINGS.gain", &out, nullptr, ACC_READ, kAnswerBoundMs), 0);
    EXPECT_FLOAT_EQ(gain, 1.75f);

    int16_t mode = -1;
    DTYPE member = descriptor(1, FMT_INT16, &mode);
    EXPECT_EQ(ExecLinkEx("/DEMO/RECORDS/REC0", "STATUS.mode", &member, nullptr, ACC_READ, kAnswerBoundMs), 0);
    EXPECT_EQ(mode, 1);

    // A text field asked for as a text list: the caller's slot holds the
    // text, as the whole record has it.
    const char* text = nullptr;
    // The data is the address of the pointer itself: the call sets the pointer, and the test
    // supplies no storage for the text.
    DTYPE texts = descriptor(1, FMT_STRING, &text);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "PROPS.property", &texts, nullptr, ACC_READ, kAnswerBoundMs), 0);
    ASSERT_NE(text, nullptr);
    // Copied before the next call, because the storage behind the pointer does not belong to the
    // test.
    const std::string got(text);
    char record[4096] = {};
    DTYPE whole = descriptor(1, FMT_STRUCT, record, "PQS");
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "PROPS", &whole, nullptr, ACC_READ, kAnswerBoundMs), 0);
    ASSERT_NE(record[0], 0);
    // The property name is the first field of the record, so it is read from byte 0, bounded to 32
    // characters in case no zero ends it.
    EXPECT_EQ(got, std::string(record, strnlen(record, 32)));
}

// All blocks of one TCP answer: the elements it announces and the data.
struct TcpAnswer {
    // Both numbers stay -1 when no connection or no block came, which no successful answer can be
    // mistaken for.
    int code = -1;
    int elements = -1;
    std::vector<char> data;
};
// Collects blocks until expectBytes have arrived, the announced elements are complete, or a
// receive brings no block. It suits formats of four bytes per element only, because of the factor
// used in the loop.
TcpAnswer readOverTcp(int port, const test::Call& call, size_t expectBytes)
{
    TcpAnswer a;
    test::TcpClient tcp(port);
    if (!tcp.connected()) return a;
    tcp.send(test::requestPacket(7, {call}));
    while (a.data.size() < expectBytes) {
        const auto blocks = test::parseResponse7(tcp.receive(kAnswerBoundMs));
        if (blocks.empty()) break;
        for (const test::Block& b : blocks) {
            // The first block alone sets the code and the announced count; later ones only add
            // data.
            if (a.elements < 0) {
                a.code = b.h.compCode & 0xfff;
                a.elements = b.h.sizeElements;
            }
            a.data.insert(a.data.end(), b.data.begin(), b.data.end());
        }
        // Ends an answer shorter than expected without waiting out another receive: 1000 announced
        // elements are complete at 4000 bytes.
        if (a.elements >= 0 && a.data.size() >= static_cast<size_t>(a.elements) * 4) break;
    }
    return a;
}

TEST_F(RecordForms, AnOutputIsCutOnlyBeyondTheServersTransportUnit)
{
    // A second server beside the fixture's, with its own name and directory. The ceiling of 300000
    // bytes is put in its environment before the start and leaves room for the 200000 bytes
    // requested.
    test::DemoServer raised;
    raised.fecName = "BIGFEC";
    raised.environment = {{"KOSPDEMO_TRANSPORT_CEILING", "300000"}};
    const std::string home = dir() + "/big";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_TRUE(raised.start(home));
    constexpr int kValues = 50000;   // 200 kB
    test::Call big;
    big.device = "DEV1";
    big.property = "BIGWAVE";
    big.sizeOut = kValues;
    big.formatOut = FMT_FLOAT;

    const TcpAnswer whole = readOverTcp(raised.tcpPort(), big, kValues * sizeof(float));
    EXPECT_EQ(whole.code, 0);
    EXPECT_EQ(whole.elements, kValues);
    ASSERT_EQ(whole.data.size(), kValues * sizeof(float));
    // Samples the start, middle and end, so that a lost or misplaced piece shows: element 25000
    // must be sin(25).
    for (int i : {0, 1, kValues / 2, kValues - 1}) {
        float v;
        std::memcpy(&v, whole.data.data() + i * sizeof v, sizeof v);
        EXPECT_NEAR(v, std::sin(i * 1e-3), 1e-6) << i;
    }
    // The fixture stops only its own server, so this one is stopped and its status checked here.
    EXPECT_EQ(raised.stop(), 0);

    // At the default ceiling the transport unit is the work area, which the
    // registration fitted to the demo's largest output (1 MiB): 200 kB
    // travel whole, and only a request beyond the unit is cut to it.
    const TcpAnswer plain = readOverTcp(server_.tcpPort(), big, kValues * sizeof(float));
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.elements, kValues);
    constexpr int kBeyond = 2000000;   // 8 MB
    big.sizeOut = kBeyond;
    // Reading ends at 262144 * 4 bytes, exactly 1 MiB, as waiting for all 8 MB would run into the
    // receive's time limit. The cut shows in the announced count, which must lie from 262144 up to
    // but not including 2000000.
    const TcpAnswer cut = readOverTcp(server_.tcpPort(), big, 262144 * sizeof(float));
    EXPECT_EQ(cut.code, 0);
    EXPECT_GE(cut.elements, 262144);
    EXPECT_LT(cut.elements, kBeyond);
}

} // namespace
