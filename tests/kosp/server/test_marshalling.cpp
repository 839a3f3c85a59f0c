// Structures and adjustable-length arrays between the wire layout of
// contracts and the host records equipment modules see.
#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/marshalling.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

// Reads through memcpy, because a position in a byte buffer need not be aligned for an int32_t.
// The value is taken in host byte order.
int32_t i32At(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Overwrites four bytes in place; the vector must already reach at least to at + 4.
void putI32(std::vector<char>& v, size_t at, int32_t x) { std::memcpy(v.data() + at, &x, 4); }

// Packed adjustable input: texts with their zeros.
std::vector<char> texts(std::initializer_list<const char*> list)
{
    std::vector<char> v;
    // The + 1 takes the terminating zero along: "ab" and "c" become a, b, 0, c, 0, five bytes. An
    // empty text adds a single zero.
    for (const char* t : list) v.insert(v.end(), t, t + std::strlen(t) + 1);
    return v;
}

// Packed ASPECTRUM input: element headers (96 bytes, offset, length), then
// the float bodies.
std::vector<char> spectra(const std::vector<int>& counts)
{
    // For counts 2 and 3 the headers take 208 bytes and the bodies 8 and 12, so the input has 228
    // bytes, with bodies at 208 and 216. Several cases below patch these positions.
    const size_t headers = counts.size() * 104;
    size_t total = headers;
    for (int n : counts) total += 4 * static_cast<size_t>(n);
    std::vector<char> v(total);
    size_t body = headers;
    for (size_t i = 0; i < counts.size(); ++i) {
        v[i * 104] = static_cast<char>('A' + i);   // first header byte
        putI32(v, i * 104 + 96, static_cast<int32_t>(body));
        // The length is in bytes, not in floats.
        putI32(v, i * 104 + 100, 4 * counts[i]);
        for (int k = 0; k < counts[i]; ++k) {
            // The value tells spectrum and position apart: element 2 of spectrum 1 is 12.
            const float f = static_cast<float>(10 * i + k);
            std::memcpy(v.data() + body + 4 * k, &f, 4);
        }
        body += 4 * static_cast<size_t>(counts[i]);
    }
    return v;
}

// Gives each test a fresh contract to pass to the marshalling functions directly, without a
// request or a scheduler pass. The fixture owns the contract and the buffers attached to it.
class Marshalling : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // Value-initialised, because TearDown frees the buffer pointers whether or not a test has
        // filled them, and only a null pointer can be freed without an allocation behind it.
        contract_ = new ContractListEntry{};
    }
    void TearDown() override
    {
        // Both pointers lie in one allocation, and only its start may be freed. Taking the lower
        // address works whichever half currently serves as the working buffer; if both are null,
        // nothing is freed.
        std::free(std::min(contract_->dataBuffer, contract_->workBuffer, std::less<>()));
        std::free(contract_->marshallBuffer);
        std::free(contract_->inputTable);
        delete contract_;
        freeStructList(0);
        ServerTest::TearDown();
    }
    // Output buffers as the intake makes them: two halves of bytes each.
    void giveOutput(int bytes)
    {
        // One zeroed block of twice the size; outputSize counts one half only. For 64 bytes the
        // block has 128, and workBuffer starts at 64.
        contract_->dataBuffer = static_cast<char*>(std::calloc(2, static_cast<size_t>(bytes)));
        contract_->workBuffer = contract_->dataBuffer + bytes;
        contract_->outputSize = bytes;
    }
    ContractListEntry* contract_;
};

TEST_F(Marshalling, StructureOutputIsSizedInWholeStructures)
{
    // Five doubles at offsets 0, 8, 16, 24 and 32 make a structure of 40 bytes.
    for (int i = 0; i < 5; ++i) {
        std::string field = "d";
        field += std::to_string(i);
        ASSERT_EQ(AddFieldToStruct("Forty", 8 * i, 1, FMT_DOUBLE, field.c_str()), 0);
    }
    ASSERT_EQ(SealTaggedStruct("Forty", 40, 1), 0);
    // Errors come back as negative codes, so that they differ from a count. 100 bytes are two and
    // a half structures and are refused with -153, while 120 bytes are exactly three. An
    // unregistered tag gives -62, and no bytes at all give 0.
    struct Case {
        const char* tag;
        int bytes;
        int expected;
    } cases[] = {{"Forty", 100, -153}, {"Forty", 120, 3}, {"Unknown", 80, -62}, {"", 80, 80}, {"Forty", 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.tag) + " " + std::to_string(k.bytes));
        // All cases share one contract, so the tag of the case before is cleared first.
        std::memset(contract_->c.tagOut, 0, 16);
        kosp::detail::copy_fixed(contract_->c.tagOut, 16, k.tag);
        contract_->c.sizeOut = k.bytes;
        DTYPE out{};
        EXPECT_EQ(assignStructDataPtr(contract_, &out, nullptr, -1), k.expected);
    }
    // The reserve has a limit: 2000 structures of 40 host bytes pass it.
    contract_->c.sizeOut = 2000 * 40;
    kosp::detail::copy_fixed(contract_->c.tagOut, 16, "Forty");
    DTYPE out{};
    // The 80000 bytes divide evenly into 40, so the refusal comes from the limit and not from the
    // size check above.
    EXPECT_EQ(assignStructDataPtr(contract_, &out, nullptr, -1), -23);
}

TEST_F(Marshalling, StructureRoundTripThroughTheReserve)
{
    // On the wire the double follows the int16_t directly, so the two layouts differ both in the
    // position of d and in the distance between records.
    struct Host {
        int16_t s;      // 2 wire bytes, then padding in the host record
        double d;
    };
    ASSERT_EQ(AddFieldToStruct("Pair", offsetof(Host, s), 1, FMT_INT16, "s"), 0);
    ASSERT_EQ(AddFieldToStruct("Pair", offsetof(Host, d), 1, FMT_DOUBLE, "d"), 0);
    // Sealed with the size of the host record, padding included, whereas GetStructSize returns the
    // packed size: 2 + 8 = 10.
    ASSERT_EQ(SealTaggedStruct("Pair", sizeof(Host), 1), 0);
    const int wire = GetStructSize("Pair");
    ASSERT_EQ(wire, 10);
    // Input: two structures in wire layout reach the module as host records.
    std::vector<char> input(2 * wire);
    const int16_t s1 = 7, s2 = -3;
    const double d1 = 1.5, d2 = 2.25;
    // The second structure starts at byte 10, with its double at 12, as there is no padding
    // between packed records.
    std::memcpy(input.data(), &s1, 2);
    std::memcpy(input.data() + 2, &d1, 8);
    std::memcpy(input.data() + 10, &s2, 2);
    std::memcpy(input.data() + 12, &d2, 8);
    kosp::detail::copy_fixed(contract_->c.tagIn, 16, "Pair");
    contract_->c.sizeIn = 2 * wire;
    contract_->inputBytes = 2 * wire;
    DTYPE in{};
    // The last argument selects the step: 0 turns received input into host records, -1 provides
    // room for output before the call, and 1 packs that output afterwards. The result is the
    // number of structures.
    ASSERT_EQ(assignStructDataPtr(contract_, &in, input.data(), 0), 2);
    const auto* host = static_cast<const Host*>(in.data);
    EXPECT_EQ(host[0].s, 7);
    // Reading d of the second record proves both the step from record to record and the padding
    // inside one.
    EXPECT_EQ(host[1].d, 2.25);
    // Output: the module's host records are packed into the working buffer.
    giveOutput(2 * wire);
    kosp::detail::copy_fixed(contract_->c.tagOut, 16, "Pair");
    contract_->c.sizeOut = 2 * wire;
    DTYPE out{};
    // With -1 the returned data points to room for host records, which the test then fills in the
    // place of a module.
    ASSERT_EQ(assignStructDataPtr(contract_, &out, contract_->workBuffer, -1), 2);
    auto* records = static_cast<Host*>(out.data);
    records[0] = {7, 1.5};
    records[1] = {-3, 2.25};
    // Counted in structures here; the packing step replaces it by the number of wire bytes, 2 * 10
    // = 20.
    out.elementCount = 2;
    ASSERT_EQ(assignStructDataPtr(contract_, &out, contract_->workBuffer, 1), 2);
    EXPECT_EQ(out.elementCount, 2 * wire);
    // The records carry the same values as the input, so the packed bytes must match it exactly,
    // which also rules out stray padding.
    EXPECT_EQ(std::memcmp(contract_->workBuffer, input.data(), input.size()), 0);
}

TEST_F(Marshalling, NestedBooleansNarrowAndWidenInPlace)
{
    struct Inner {
        // A boolean takes four bytes in the host record but only one when marshalled as a byte.
        int32_t flags[4];   // BOOLEAN
    };
    struct Outer {
        int32_t id;
        Inner inner;
    };
    ASSERT_EQ(AddFieldToStruct("Inner", 0, 4, FMT_BOOLEAN, "flags"), 0);
    ASSERT_EQ(SealTaggedStruct("Inner", sizeof(Inner), 1), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", offsetof(Outer, id), 1, FMT_INT32, "id"), 0);
    // The field text carries the tag of the nested structure in angle brackets, followed by the
    // name of the field.
    ASSERT_EQ(AddFieldToStruct("Outer", offsetof(Outer, inner), 1, FMT_STRUCT, "<Inner>inner"), 0);
    ASSERT_EQ(SealTaggedStruct("Outer", sizeof(Outer), 1), 0);
    // The 5 is true without being 1, which makes visible whether a conversion has taken place.
    Outer o{9, {{1, 0, 5, 1}}};
    DTYPE d{};
    d.elementCount = 1;
    d.format = FMT_STRUCT;
    kosp::detail::copy_fixed(d.tag, 16, "Outer");
    d.data = &o;
    // Nothing happens while booleans are not marshalled as bytes.
    ASSERT_EQ(marshallStruct(&d, 0), 0);
    EXPECT_EQ(o.inner.flags[2], 5);
    SetMarshallBooleanAsByte(1);
    EXPECT_EQ(GetMarshallBooleanAsByte(), 1);
    // Direction 0 narrows: the four flags move into the first four of their sixteen bytes, and
    // each nonzero value becomes 1.
    ASSERT_EQ(marshallStruct(&d, 0), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(o.inner.flags);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{1, 0, 1, 1}));
    ASSERT_EQ(marshallStruct(&d, 1), 0);
    // Direction 1 widens the bytes back to int32_t. The 5 was reduced to 1 on the way out and does
    // not return.
    EXPECT_EQ(std::vector<int32_t>(o.inner.flags, o.inner.flags + 4), (std::vector<int32_t>{1, 0, 1, 1}));
    EXPECT_EQ(o.id, 9);
    // The switch is global, so it is put back for the tests that follow.
    SetMarshallBooleanAsByte(0);
    kosp::detail::copy_fixed(d.tag, 16, "Missing");
    EXPECT_EQ(marshallStruct(&d, 0), 62);
}

TEST_F(Marshalling, AdjustableOutputsPack)
{
    // Two spectra of 10 and 20 floats: 2 x 104 header bytes, then the
    // bodies; the small buffer grows to the format's standard capacity.
    giveOutput(64);
    DTYPE out{};
    out.format = FMT_ASPECTRUM;
    // For adjustable formats the tag carries the element count as text. The call before the module
    // moves it into elementCount and empties the tag.
    kosp::detail::copy_fixed(out.tag, 16, "2");
    ASSERT_EQ(prepAdjustableArrayOutputPreCall(contract_, &out), 0);
    EXPECT_EQ(out.elementCount, 2);
    EXPECT_EQ(out.tag[0], 0);
    std::vector<float> a(10, 1.0f), b(20, 2.0f);
    // Host records are 112 bytes apart, not 104, since they hold a pointer to the body where the
    // wire has a four-byte offset. The module sets its own body pointers, and packing copies the
    // floats from there.
    auto* records = static_cast<char*>(out.data);
    records[0] = 'X';
    *GetFormatBodyBufferSizeAddr(records, FMT_ASPECTRUM) = 10;
    *GetFormatBodyPtrAddr(records, FMT_ASPECTRUM) = a.data();
    *GetFormatBodyBufferSizeAddr(records + 112, FMT_ASPECTRUM) = 20;
    *GetFormatBodyPtrAddr(records + 112, FMT_ASPECTRUM) = b.data();
    ASSERT_EQ(prepAdjustedArrayOutputPostCall(contract_, &out), 0);
    // Now a byte count: 208 for the headers, 40 and 80 for the bodies.
    EXPECT_EQ(out.elementCount, 328);
    EXPECT_EQ(contract_->outputSize, 4096);
    // Fetched only after packing, because growing from 64 to 4096 bytes may have moved the buffer.
    const char* w = contract_->workBuffer;
    EXPECT_EQ(w[0], 'X');
    EXPECT_EQ(i32At(w + 96), 208);
    EXPECT_EQ(i32At(w + 100), 40);
    // The second body follows the first without a gap: 208 + 40 = 248.
    EXPECT_EQ(i32At(w + 104 + 96), 248);
    EXPECT_EQ(i32At(w + 104 + 100), 80);
    float last;
    // The last float of the second body, four bytes before the end at 328.
    std::memcpy(&last, w + 324, 4);
    EXPECT_EQ(last, 2.0f);

    // Texts "ab", none, "c": a, b, 0, 0, c, 0.
    ContractListEntry texts{};
    char buffer[2 * 64] = {};
    texts.dataBuffer = buffer;
    texts.workBuffer = buffer + 64;
    texts.outputSize = 64;
    // The two halves lie in an array on the stack, so the entry is marked as using a buffer that
    // is not its own.
    texts.externalBuffer = 1;
    DTYPE s{};
    s.format = FMT_STRING;
    kosp::detail::copy_fixed(s.tag, 16, "3");
    ASSERT_EQ(prepAdjustableArrayOutputPreCall(&texts, &s), 0);
    const char* list[3] = {"ab", nullptr, "c"};
    // The data of a text list is an array of pointers, so the pointers are copied here and the
    // characters only during packing. The null pointer comes out as a lone zero.
    std::memcpy(s.data, list, sizeof list);
    ASSERT_EQ(prepAdjustedArrayOutputPostCall(&texts, &s), 0);
    EXPECT_EQ(s.elementCount, 6);
    // Both strings are built with an explicit length, as the expected bytes contain zeros that
    // would end a C string early.
    EXPECT_EQ(std::string(texts.workBuffer, 6), std::string("ab\0\0c\0", 6));
    // This entry is a local one that TearDown does not know, so its marshalling buffer is freed
    // here.
    std::free(texts.marshallBuffer);

    // A count of 0 or none, or a format of fixed length, is refused.
    for (const char* tag : {"0", "", "-4"}) {
        DTYPE d{};
        d.format = FMT_STRING;
        kosp::detail::copy_fixed(d.tag, 16, tag);
        EXPECT_EQ(prepAdjustableArrayOutputPreCall(contract_, &d), 23) << tag;
    }
    DTYPE d{};
    d.format = FMT_INT32;
    kosp::detail::copy_fixed(d.tag, 16, "2");
    // The tag is valid this time; the format itself is refused, with 2 instead of 23.
    EXPECT_EQ(prepAdjustableArrayOutputPreCall(contract_, &d), 2);
}

TEST_F(Marshalling, AdjustableInputStaysInsideTheReceivedBytes)
{
    std::vector<char> badOffset = spectra({2, 3});
    // The input has 228 bytes, so offset 228 is the first one behind it.
    putI32(badOffset, 104 + 96, static_cast<int32_t>(badOffset.size()));   // body past the end
    std::vector<char> badLength = spectra({2});
    putI32(badLength, 100, 1000);
    std::vector<char> intoHeaders = spectra({2, 2});
    // Byte 8 does lie inside the input, but the bodies may begin only after both headers, at 208.
    putI32(intoHeaders, 96, 8);   // body inside the headers
    std::vector<char> oddLength = spectra({2});
    // Seven bytes would fit into the eight sent, so only the check for whole floats can refuse
    // this one.
    putI32(oddLength, 100, 7);
    std::vector<char> image(200 + 16);
    // Offset 196 and length 16 end at 212, within the 216 bytes sent.
    putI32(image, 188, 196);
    putI32(image, 192, 16);
    std::vector<char> longImage = image;
    // 196 + 21 = 217, one byte more than the input holds; 20 would still fit.
    putI32(longImage, 192, 21);
    struct Case {
        const char* name;
        int format;
        std::vector<char> input;
        int count;
        int expected;
    } cases[] = {
        {"texts", FMT_STRING, texts({"ab", "", "xyz"}), 3, 0},
        {"key values", FMT_KEYVALUE, texts({"a=1", "b=2"}), 2, 0},
        {"spectra", FMT_ASPECTRUM, spectra({2, 3}), 2, 0},
        {"an image", FMT_AIMAGE, image, 1, 0},
        {"more texts than sent", FMT_STRING, texts({"ab", "c"}), 3, 23},
        {"text without its zero", FMT_STRING, std::vector<char>{'a', 'b'}, 1, 23},
        {"more spectra than sent", FMT_ASPECTRUM, spectra({2}), 2, 23},
        {"body offset past the end", FMT_ASPECTRUM, badOffset, 2, 23},
        {"body length past the end", FMT_ASPECTRUM, badLength, 1, 23},
        {"body inside the headers", FMT_ASPECTRUM, intoHeaders, 2, 23},
        {"length of no whole float", FMT_ASPECTRUM, oddLength, 1, 23},
        {"frame past the end", FMT_AIMAGE, longImage, 1, 23},
        {"no count", FMT_STRING, texts({"a"}), 0, 23},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int bytes = static_cast<int>(k.input.size());
        // Two kinds of format take two paths: texts and key values get a table of pointers, while
        // spectra and images are only checked, and the table builder turns them down with 2 even
        // when they are well formed.
        if (k.format == FMT_ASPECTRUM || k.format == FMT_AIMAGE) {
            // Packed as they came: checked, not turned into records.
            EXPECT_EQ(checkPackedAdjustableInput(k.format, k.input.data(), bytes, k.count), k.expected);
            void* table = nullptr;
            EXPECT_EQ(buildAdjustableInputTable(k.format, k.input.data(), bytes, k.count, &table), 2);
            EXPECT_EQ(table, nullptr);
            continue;
        }
        // On failure the pointer must stay null, so a caller has nothing to free. On success the
        // caller owns the table.
        void* table = nullptr;
        EXPECT_EQ(buildAdjustableInputTable(k.format, k.input.data(), bytes, k.count, &table), k.expected);
        if (k.expected != 0) {
            EXPECT_EQ(table, nullptr);
            continue;
        }
        const char* begin = k.input.data();
        const char* end = begin + k.input.size();
        for (int i = 0; i < k.count; ++i) {
            const char* p;
            std::memcpy(&p, static_cast<char*>(table) + 8 * i, sizeof p);
            // The table points into the received bytes instead of copying them, so the input has
            // to outlive it. Each text must end, with its zero, inside that input.
            EXPECT_TRUE(p >= begin && p + std::strlen(p) + 1 <= end);
        }
        std::free(table);
    }
}

// A module reads spectrum input packed as it came, its element count taken
// from the tag.
TEST_F(Marshalling, SpectrumInputReachesTheModulePacked)
{
    std::vector<char> input = spectra({2, 3});
    contract_->inputBuffer = input.data();
    contract_->inputBytes = static_cast<int>(input.size());
    DTYPE d{};
    d.format = FMT_ASPECTRUM;
    d.data = input.data();
    kosp::detail::copy_fixed(d.tag, 16, "2");
    ASSERT_EQ(prepAdjustableArrayInputPreCall(contract_, &d), 0);
    // The same address as before: the module reads the received bytes themselves.
    EXPECT_EQ(d.data, input.data());
    EXPECT_EQ(d.elementCount, 2);
    EXPECT_EQ(d.tag[0], 0);
    EXPECT_EQ(contract_->inputTable, nullptr);
    // Position 204 is the length field of the second header, and 1000 bytes from 216 run past the
    // end at 228.
    putI32(input, 104 + 100, 1000);
    // The first call emptied the tag, so the count has to be written again. Otherwise the 23 could
    // come from the missing count.
    kosp::detail::copy_fixed(d.tag, 16, "2");
    EXPECT_EQ(prepAdjustableArrayInputPreCall(contract_, &d), 23);
    // The buffer belongs to the local vector, so the contract must not keep pointing to it after
    // the test.
    contract_->inputBuffer = nullptr;
}

// The same through the server's intake, with a module of adjustable
// properties and the transport captured.
struct Sent {
    std::vector<char> bytes;
};
std::vector<Sent> gSent;
std::atomic<int> gCalls{0};
std::vector<std::string> gReceived;
std::string gLongText;

// Takes the place of the transport and reports success. The bytes are copied, since the server may
// reuse its buffer once the call has returned.
int capture(PeerRecord*, const char* data, int length, int, int, int, int)
{
    gSent.push_back({std::vector<char>(data, data + length)});
    return 0;
}

int listEqm(const char*, const char* property, DTYPE* out, DTYPE* in, short, void*)
{
    // Counted before the property is looked at, so zero calls means the request was stopped ahead
    // of the module.
    ++gCalls;
    if (std::strcmp(property, "NAMES") == 0) {
        const char* names[3] = {"ab", nullptr, "c"};
        const int n = std::min(out->elementCount, 3);
        // Only the pointers are copied. The local array is gone after the return, but the literals
        // it points to remain valid until the answer is packed.
        if (n > 0) std::memcpy(out->data, names, sizeof(char*) * static_cast<size_t>(n));
        out->elementCount = n;
        return 0;
    }
    if (std::strcmp(property, "LONG") == 0) {
        // Two texts far larger than the standard capacity the buffer was
        // sized for.
        const char* texts[2] = {gLongText.c_str(), gLongText.c_str()};
        std::memcpy(out->data, texts, sizeof texts);
        out->elementCount = 2;
        return 0;
    }
    if (std::strcmp(property, "LIST") == 0) {
        gReceived.clear();
        for (int i = 0; i < in->elementCount; ++i) {
            const char* text;
            std::memcpy(&text, static_cast<char*>(in->data) + 8 * i, sizeof text);
            // Copied into a string, because the pointers lead into input that need not last beyond
            // this call.
            gReceived.emplace_back(text);
        }
        return 0;
    }
    return 36;
}

// Drives requests through the whole intake without a network: send hands a packet straight to the
// server and runs the scheduler, capture collects what would have gone out, and blocks parses it.
// A test that sends more than once clears gSent in between.
class AdjustableIntake : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        gSent.clear();
        gCalls = 0;
        gReceived.clear();
        // Two of these with their zeros come to 6002 bytes, well above the 4096 that the
        // marshalling test sees as standard capacity.
        gLongText.assign(3000, 'q');
        ASSERT_EQ(RegisterEquipmentModule("LIST", "LSTEQM", 1, listEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("LSTEQM", "DEV0", 0);
        RegisterProperty("LSTEQM", "NAMES", 3, FMT_STRING, ACC_READ, "names");
        RegisterProperty("LSTEQM", "LONG", 2, FMT_STRING, ACC_READ, "long names");
        DTYPE none{};
        DTYPE in{};
        in.elementCount = 16;
        in.format = FMT_STRING;
        RegisterPropertyInformation("LSTEQM", "LIST", &none, &in, ACC_READ | ACC_WRITE, 0, 0, "list", -1, nullptr);
        installServerKernel();
        ASSERT_EQ(initKospResources(), 0);
        initEquipmentModule(getExportListItem("LSTEQM"));
        hooks::sendIpData.install(capture);
    }
    void TearDown() override
    {
        // The hook is global, so capture is taken out before the server is torn down.
        hooks::sendIpData.install(nullptr);
        ServerTest::TearDown();
    }
    void send(const Call& call, int transport = TK_UDP)
    {
        const std::vector<char> packet = test::requestPacket(7, {call});
        sockaddr_in peer = test::loopbackPeer(5000);
        serverReceivePacket(reinterpret_cast<sockaddr*>(&peer), 3, transport, packet.data(),
                            static_cast<int>(packet.size()));
        // One scheduler pass follows the intake, so that the answers are in gSent when send
        // returns.
        doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
    }
    // Every block of the captured answers, in order.
    std::vector<test::Block> blocks()
    {
        std::vector<test::Block> all;
        for (const Sent& s : gSent)
            for (test::Block& b : test::parseResponse7(s.bytes)) all.push_back(std::move(b));
        return all;
    }
};

// The number of texts wanted comes from the tag; size stays 1 even where three texts are asked
// for.
Call listRead(const char* property, const char* tag, int size = 1)
{
    Call c;
    c.eqm = "LSTEQM";
    c.property = property;
    c.sizeOut = size;
    c.formatOut = FMT_STRING;
    c.tagOut = tag;
    return c;
}

TEST_F(AdjustableIntake, TextListsArePackedAndEmptyWithoutACount)
{
    send(listRead("NAMES", "3"));
    auto b = blocks();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].h.compCode, 0);
    EXPECT_EQ(std::string(b[0].data.data(), b[0].data.size()), std::string("ab\0\0c\0", 6));
    // A count of none asks for no texts: a call without output.
    for (const char* tag : {"0", ""}) {
        gSent.clear();
        gCalls = 0;
        send(listRead("NAMES", tag));
        b = blocks();
        ASSERT_FALSE(b.empty()) << tag;
        // Only the low 12 bits are compared; bits above them do not count as an error here.
        EXPECT_EQ(b[0].h.compCode & 0xfff, 0) << tag;
        EXPECT_TRUE(b[0].data.empty()) << tag;
        // The module is still called once, even though there is nothing to return.
        EXPECT_EQ(gCalls.load(), 1) << tag;
    }
}

TEST_F(AdjustableIntake, AResultLargerThanTheBufferIsDeliveredWhole)
{
    const std::string expected = gLongText + '\0' + gLongText + '\0';
    for (int transport : {TK_UDP, TK_TCP}) {
        SCOPED_TRACE(transport);
        gSent.clear();
        send(listRead("LONG", "2"), transport);
        std::string got;
        // The blocks are joined in the order they were sent, so a lost, repeated or swapped block
        // would show as a difference from the expected 6002 bytes.
        for (const test::Block& b : blocks()) {
            EXPECT_EQ(b.h.compCode & 0xfff, 0);
            got.append(b.data.data(), b.data.size());
        }
        EXPECT_EQ(got, expected);
        if (transport == TK_UDP) {
            EXPECT_GE(gSent.size(), 5u);   // numbered blocks of one datagram each
        }
    }
}

TEST_F(AdjustableIntake, TextListInputReachesTheModuleOnlyWhenWhole)
{
    Call w;
    w.eqm = "LSTEQM";
    w.property = "LIST";
    w.access = ACC_READ | ACC_WRITE;
    w.formatIn = FMT_STRING;
    // Packed with their zeros the texts take 4 + 4 + 6 = 14 bytes, which is the size sent; the tag
    // gives the number of texts.
    w.input = texts({"one", "two", "three"});
    w.sizeIn = static_cast<int>(w.input.size());
    w.tagIn = "3";
    send(w);
    ASSERT_EQ(gCalls.load(), 1);
    EXPECT_EQ(gReceived, (std::vector<std::string>{"one", "two", "three"}));
    // The tag counts more texts than the input holds.
    gCalls = 0;
    gSent.clear();
    w.tagIn = "4";
    send(w);
    auto b = blocks();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].h.compCode & 0xfff, 23);
    // The whole request is refused before the call, so the module does not see the three texts
    // that did arrive.
    EXPECT_EQ(gCalls.load(), 0);
}

} // namespace
