/*
 * Tests the DTYPE descriptor and the two functions that take full device names apart.
 * AssignDataToDTYPE makes a descriptor point into the caller's buffer, at an offset counted in
 * elements, and for structures it needs a layout registered and sealed beforehand.
 * tokenizeFullName works on a writable name and hands back pointers to its parts, while
 * splitFullName copies them into fields of fixed width. The two read a name without slashes
 * differently: the first takes it for a server, the second for a device.
 */
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace kosp;

namespace {

class Descriptor : public kosp::test::RuntimeTest {};

TEST_F(Descriptor, AssignPointsAtTheSlice)
{
    char buffer[256];
    DTYPE d;
    // The fill pattern makes sure that the zeros checked below were written by the call and were
    // not there before.
    std::memset(&d, 0x77, sizeof d);
    ASSERT_EQ(AssignDataToDTYPE(&d, buffer, 3, FMT_INT32, 2, nullptr), 0);
    // The offset counts elements: 3 of 4 bytes each give 12.
    EXPECT_EQ(d.data, buffer + 12);
    EXPECT_EQ(d.elementCount, 2);
    EXPECT_EQ(d.format, FMT_INT32);
    EXPECT_EQ(d.dataStamp, 0);
    EXPECT_EQ(d.systemDataStamp, 0);
    EXPECT_EQ(d.timeStamp, 0.0);
    EXPECT_EQ(d.transferFlag, 0);
    EXPECT_EQ(d.tag[0], 0);

    // The size of a code with flag bits is that of its format.
    ASSERT_EQ(AssignDataToDTYPE(&d, buffer, 2, 256 + FMT_DOUBLE, 1, nullptr), 0);
    EXPECT_EQ(d.data, buffer + 16);

    // The null format wins over the count: 4 elements are asked for, and the descriptor ends up
    // with none and no data pointer.
    ASSERT_EQ(AssignDataToDTYPE(&d, buffer, 0, FMT_NULL, 4, nullptr), 0);
    EXPECT_EQ(d.elementCount, 0);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.format, FMT_NULL);
}

TEST_F(Descriptor, AssignRefusals)
{
    char buffer[16];
    DTYPE d{};
    d.elementCount = 9;
    // The copy shows that a refused call leaves the descriptor as it was; the count of 9 keeps it
    // from being all zeros.
    const DTYPE before = d;
    struct Case {
        DTYPE* d;
        void* buffer;
        int offset, format, count, code;
    };
    // A null descriptor or buffer gives 20, a negative offset or a count of 0 gives 103, and the
    // last four formats give 69 although their other arguments are valid.
    const Case cases[] = {
        {nullptr, buffer, 0, FMT_INT32, 1, 20}, {&d, nullptr, 0, FMT_INT32, 1, 20},
        {&d, buffer, -1, FMT_INT32, 1, 103},    {&d, buffer, 0, FMT_INT32, 0, 103},
        {&d, buffer, 0, FMT_SPECTRUM, 1, 69},   {&d, buffer, 0, FMT_GSPECTRUM, 1, 69},
        {&d, buffer, 0, FMT_MDA, 1, 69},        {&d, buffer, 0, FMT_AIMAGE, 1, 69},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AssignDataToDTYPE(c.d, c.buffer, c.offset, c.format, c.count, nullptr), c.code);
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << "descriptor changed";
    }
}

TEST_F(Descriptor, AssignStructures)
{
    // INT32 then double: 12 bytes on the wire, 16 in memory.
    ASSERT_EQ(AddFieldToStruct("Padded", 0, 1, FMT_INT32, "i"), 0);
    ASSERT_EQ(AddFieldToStruct("Padded", 8, 1, FMT_DOUBLE, "d"), 0);
    ASSERT_EQ(SealTaggedStruct("Padded", 16, 1), 0);
    alignas(8) char records[64];
    DTYPE d{};
    // Element 2 starts at 2 * 16 = 32. Stepping by the 12 bytes of the wire form would give 24.
    ASSERT_EQ(AssignDataToDTYPE(&d, records, 2, FMT_STRUCT, 1, "Padded"), 0);
    EXPECT_EQ(d.data, records + 32) << "steps over whole host records";
    EXPECT_STREQ(d.tag, "Padded");

    // Unlike the refusals above, a structure without a usable tag does change the descriptor: the
    // format is set and the data pointer cleared.
    EXPECT_EQ(AssignDataToDTYPE(&d, records, 0, FMT_STRUCT, 1, nullptr), 62);
    EXPECT_EQ(d.format, FMT_STRUCT);
    EXPECT_EQ(d.data, nullptr);

    // A 20-character tag keeps its first 16 characters.
    EXPECT_EQ(AssignDataToDTYPE(&d, records, 0, FMT_STRUCT, 1, "ABCDEFGHIJKLMNOPQRST"), 62);
    // The length is given, so the comparison does not rely on a terminator after the 16
    // characters.
    EXPECT_EQ(std::string(d.tag, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(d.elementCount, 0);
}

TEST_F(Descriptor, TokenizeFullName)
{
    struct Case {
        const char* name;
        int code;
        const char *context, *server, *device;
    };
    // A leading slash makes the first part the context; without it the context is DEFAULT and the
    // first part is the server. Slashes after the device's start stay in the device. A null
    // expectation means the pointer is not compared.
    const Case cases[] = {
        {"SERVER/DEV", 0, "DEFAULT", "SERVER", "DEV"},
        {"/CTX/SRV", 0, "CTX", "SRV", ""},
        {"/CTX/SRV/DEV/SUB", 0, "CTX", "SRV", "DEV/SUB"},
        {"/CTX/SRV/DEV", 0, "CTX", "SRV", "DEV"},
        {"SERVER", 0, "DEFAULT", "SERVER", ""},
        {"/CTX", 141, "CTX", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char name[64];
        std::strcpy(name, c.name);
        char* context = nullptr;
        char* server = nullptr;
        char* device = nullptr;
        ASSERT_EQ(tokenizeFullName(name, &context, &server, &device), c.code);
        EXPECT_STREQ(context, c.context);
        if (c.server != nullptr) {
            EXPECT_STREQ(server, c.server);
        }
        if (c.device != nullptr) {
            EXPECT_STREQ(device, c.device);
        }
    }
    char name[] = "/A/B";
    char *a, *b;
    // A missing output pointer gives 20, and so does a missing name.
    EXPECT_EQ(tokenizeFullName(name, &a, &b, nullptr), 20);
    EXPECT_EQ(tokenizeFullName(nullptr, &a, &b, &a), 20);
}

TEST_F(Descriptor, SplitFullName)
{
    struct Case {
        const char* name;
        const char* context_server;
        const char* device;
    };
    // Outer blanks go when the name has slashes but stay on a bare device name. A lone "/CTX" has
    // no server part, so it lands whole in the device.
    const Case cases[] = {
        {"  /CTX/SRV/DEV  ", "/CTX/SRV", "DEV"},
        {"DEVICE", "", "DEVICE"},
        {" DEVICE ", "", " DEVICE "},
        {"/CTX/SRV", "/CTX/SRV", ""},
        {"/CTX/SRV/DEV/SUB", "/CTX/SRV", "DEV/SUB"},
        {"/CTX", "", "/CTX"},
        {"SERVER/DEVICE", "SERVER", "DEVICE"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char context_server[67] = {};
        char device[65] = {};
        // All but the last byte is filled, so a result that is not ended properly shows up as
        // trailing x characters, and the last zero still bounds the string.
        std::memset(context_server, 'x', 66);
        std::memset(device, 'x', 64);
        ASSERT_EQ(splitFullName(c.name, context_server, device), 0);
        EXPECT_STREQ(context_server, c.context_server);
        EXPECT_STREQ(device, c.device);
    }
    // Fixed widths: the longest key fills all 66 characters.
    const std::string context(32, 'C'), server(32, 'S');
    // 1 + 32 + 1 + 32 = 66 characters, which leaves only the last byte of the 67 for the
    // terminator.
    const std::string full = "/" + context + "/" + server + "/DEV";
    char context_server[67] = {};
    char device[65] = {};
    ASSERT_EQ(splitFullName(full.c_str(), context_server, device), 0);
    EXPECT_EQ(std::string(context_server), "/" + context + "/" + server);
    EXPECT_STREQ(device, "DEV");
    // A device of 100 characters is cut to 64 and the call still returns 0.
    const std::string long_device = "/C/S/" + std::string(100, 'D');
    ASSERT_EQ(splitFullName(long_device.c_str(), context_server, device), 0);
    EXPECT_EQ(std::string(device), std::string(64, 'D'));
    // Both outputs may be null; a null name gives 20.
    EXPECT_EQ(splitFullName("/A/B/C", nullptr, nullptr), 0);
    EXPECT_EQ(splitFullName(nullptr, context_server, device), 20);
}

} // namespace
