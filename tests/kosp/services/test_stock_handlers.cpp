/*
 * Calls the stock property handlers directly, without a network or a running server, and checks
 * their result codes and the raw bytes they write. The fixture registers one module, DEMEQM. Each
 * test fills a Contract with property, device, formats and sizes, passes it to a handler through
 * call(), and then reads returnedSize and the output buffer at fixed byte offsets. Hooks,
 * installed handlers, the log path and several counters are global to the process, so a test that
 * changes them puts them back before it ends. Where the server would supply something else, such
 * as a lock or device groups, a small hook in the test answers instead.
 */
#include "kosp/services/stock/stock_handlers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "kosp/client/name_server.h"
#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/access/access.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/server_reset.h"
#include "output_buffer.h"

using namespace kosp;
using namespace kosp::stock;

namespace {

// Gives each test the same module. Many expected numbers follow from it: six device slots of which
// four have names, and six property records under five names, because SINE is registered twice.
// Adding a property or device here changes the counts expected throughout the tests below.
class StockHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before any registration, so that properties and devices left by an
        // earlier test cannot add to the counts. A failed ASSERT in SetUp also keeps the test body
        // from running on a half-built module.
        ASSERT_EQ(kosp_server_reset(), 0);
        InitSystemMutexSet();
        // Six slots are registered but the loop below names only 0 to 3. Slots 4 and 5 stay
        // unnamed on purpose: DEVICES then lists 4 names while NDEVICES answers 6, and "#4" can be
        // asked for as a slot without a name.
        ASSERT_EQ(server::RegisterEquipmentModule("/CTX/DEMO", "DEMEQM", 6, nullptr, nullptr, nullptr, 0, nullptr),
                  0);
        ASSERT_GE(server::RegisterProperty("DEMEQM", "SINE", 100, FMT_FLOAT, ACC_READ, "sine wave"), 0);
        // The second registration of SINE with another format does not replace the first: the two
        // become overloads of one name. Name listings show SINE once, record listings show it
        // twice.
        ASSERT_GE(server::RegisterProperty("DEMEQM", "SINE", 100, FMT_DOUBLE, ACC_READ, "sine in double"), 0);
        ASSERT_GE(server::RegisterProperty("DEMEQM", "COUNTER", 1, FMT_INT32, ACC_READ | ACC_WRITE, "counts"), 0);
        ASSERT_GE(server::RegisterProperty("DEMEQM", "STATUS", 1, FMT_INT32, ACC_READ, "status word"), 0);
        ASSERT_GE(server::RegisterProperty("DEMEQM", "NAME", 1, FMT_NAME64, ACC_READ, "device name"), 0);
        ASSERT_GE(server::RegisterProperty("DEMEQM", "TEMP", 1, FMT_FLOAT, ACC_READ, "temperature"), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(server::RegisterDeviceName("DEMEQM", ("DEV" + std::to_string(i)).c_str(), i), 0);
        // The fraction .25 is exact in binary, so a test can expect exactly 250000 microseconds
        // from it without allowing for rounding.
        SetDataTimeStamp(1700000000.25);
    }
    void TearDown() override { kosp_server_reset(); }
};

// A contract on DEMEQM with its own buffers.
struct Contract : test::OutputBuffer {
    // Value-initialised, so whatever the constructor leaves out is zero or null, including the
    // list of consumers. Tests that need clients behind a call attach them themselves.
    server::ContractListEntry c{};
    // Empty means that the call has no input at all: call() then passes a null pointer.
    std::string in;

    // The element count and the buffer length are given separately and must fit together: ten
    // NAME64 values need size 10 and 640 bytes. For FMT_STRUCT and FMT_STRING the size itself
    // counts bytes, as in 272 and 272 for one device record.
    Contract(const char* property, const char* device, int format, int size, int bytes, const char* tag = "")
        : OutputBuffer{std::vector<char>(static_cast<size_t>(bytes))}
    {
        kosp::detail::copy_fixed(c.c.property, 64, property);
        kosp::detail::copy_fixed(c.c.device, 64, device);
        kosp::detail::copy_fixed(c.c.eqm, 8, "DEMEQM");
        kosp::detail::copy_fixed(c.c.tagOut, 16, tag);
        c.c.sizeOut = size;
        // A contract keeps its formats in one byte, as the distance from 512. Expected values read
        // out of records are therefore written the same way, for example FMT_FLOAT - 512.
        c.c.formatOut = static_cast<uint8_t>(format - 512);
        c.c.formatIn = static_cast<uint8_t>(FMT_NULL - 512);
        c.c.access = ACC_READ;
        // Looked up at construction, so the module has to be registered before a Contract is
        // built. A test for a missing module must clear this pointer as well as change the name.
        c.module = server::getExportListItem("DEMEQM");
    }
    // Adds input data without touching the access bits, so the contract still counts as a read.
    // Tests use this both for name filters and to show that input without write access is refused.
    Contract& input(int format, int size, std::string text)
    {
        in = std::move(text);
        // Short texts are zero-filled to 64 bytes, so a handler that reads a whole NAME32 or
        // NAME64 field stays inside the buffer: "sine" becomes 4 characters and 60 zeros. It also
        // makes the string non-empty, so even an empty text reaches the handler as a valid
        // pointer.
        in.resize(std::max<size_t>(in.size(), 64), '\0');
        c.c.formatIn = static_cast<uint8_t>(format - 512);
        c.c.sizeIn = size;
        return *this;
    }
    // An input with write access.
    Contract& writing(int format, int size, std::string text)
    {
        c.c.access = ACC_READ | ACC_WRITE;
        return input(format, size, std::move(text));
    }
    int call(StockHandler handler)
    {
        // Preset to -1 so that an expected size of 0 proves the handler set it. Without this, a
        // zero from the initialisation or a count from an earlier call on the same contract could
        // pass for an answer.
        c.returnedSize = -1;
        return handler(&c, in.empty() ? nullptr : in.data(), out.data());
    }
};

// Takes its argument by value and returns the sorted copy. It serves listings whose order is not
// part of what the test promises, so that a change in registration order does not fail them.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_F(StockHandlers, StockPropertiesStampTheContract)
{
    // The buffer has room for all 149 names that NSTOCKPROPS counts below, yet the listing as
    // names is expected to stop at 100.
    Contract names("STOCKPROPS", "", FMT_NAME64, 149, 149 * 64);
    ASSERT_EQ(names.call(stockpropsQuery), 0);
    EXPECT_EQ(names.c.returnedSize, 100);
    // The contract is stamped with the data time set by the fixture: 1700000000.25 splits into
    // 1700000000 seconds and 0.25 * 1000000 = 250000 microseconds.
    EXPECT_EQ(names.c.dataTime.tv_sec, 1700000000);
    EXPECT_EQ(names.c.dataTime.tv_usec, 250000);
    EXPECT_EQ(names.text(0, 64), "PROPS");

    Contract count("NSTOCKPROPS", "", FMT_INT16, 1, 2);
    ASSERT_EQ(count.call(nstockpropsQuery), 0);
    EXPECT_EQ(count.at<int16_t>(0), 149);
    EXPECT_EQ(count.c.returnedSize, 1);
}

TEST_F(StockHandlers, PropertyNamesAndRecords)
{
    Contract names("PROPERTIES", "", FMT_NAME64, 100, 6400);
    ASSERT_EQ(names.call(propsQuery), 0);
    // Six records are registered, but the two of SINE share a name, so five names come back
    // although there is room for 100.
    EXPECT_EQ(names.c.returnedSize, 5);
    EXPECT_EQ(sorted(names.names(64, 5)), (std::vector<std::string>{"COUNTER", "NAME", "SINE", "STATUS", "TEMP"}));

    // A PQS record takes 68 bytes, so 204 bytes hold exactly three. The module has more properties
    // than that, and the answer is cut at the room instead of being refused.
    Contract pqs("PROPS", "", FMT_STRUCT, 204, 204, "PQS");
    ASSERT_EQ(pqs.call(propsQuery), 0);
    EXPECT_EQ(pqs.c.returnedSize, 204);

    // The name is given in lower case and still finds SINE. There is room for twelve records of
    // 432 bytes, and two come back, one for each registered format.
    Contract sine("PROPS", "", FMT_STRUCT, 12 * 432, 12 * 432, "PRPQSr4");
    sine.input(FMT_CHAR, 4, "sine");
    ASSERT_EQ(sine.call(propsQuery), 0);
    EXPECT_EQ(sine.c.returnedSize, 2 * 432);
    EXPECT_EQ(sine.text(0, 64), "SINE");
    // Fixed offsets into the 432-byte record: 384 holds the 2 that SINE's two registrations make,
    // 376 the registered size of 100 and 392 the format byte. The second record's format is at 432
    // + 392.
    EXPECT_EQ(sine.at<int32_t>(384), 2);
    EXPECT_EQ(sine.at<int32_t>(376), 100);
    std::vector<int> formats = {sine.at<uint8_t>(392), sine.at<uint8_t>(432 + 392)};
    // Either overload may come first, so the two format bytes are sorted before the comparison.
    // The expected pair is written in ascending order for the same reason.
    std::sort(formats.begin(), formats.end());
    EXPECT_EQ(formats, (std::vector<int>{FMT_DOUBLE - 512, FMT_FLOAT - 512}));

    // The refusals have distinct codes: 161 when no property matches, 73 for an output size of
    // zero, 2 for a format that cannot hold a listing, 23 for more than one input name and 86 for
    // an unknown module.
    Contract none("PROPS", "", FMT_STRUCT, 432, 432, "PRPQSr4");
    none.input(FMT_NAME32, 1, "NOSUCH");
    EXPECT_EQ(none.call(propsQuery), 161);
    Contract empty("PROPS", "", FMT_NAME64, 0, 64);
    EXPECT_EQ(empty.call(propsQuery), 73);
    Contract number("PROPS", "", FMT_INT32, 1, 4);
    EXPECT_EQ(number.call(propsQuery), 2);
    Contract twoNames("PROPS", "", FMT_NAME64, 10, 640);
    twoNames.input(FMT_NAME32, 2, "SINE");
    EXPECT_EQ(twoNames.call(propsQuery), 23);
    Contract noModule("PROPS", "", FMT_NAME64, 10, 640);
    // Both ways to the module are closed: the pointer is null and the name NOEQM is not
    // registered. With the name left as DEMEQM, a lookup by name could still find the module.
    noModule.c.module = nullptr;
    kosp::detail::copy_fixed(noModule.c.c.eqm, 8, "NOEQM");
    EXPECT_EQ(noModule.call(propsQuery), 86);
}

namespace {

// Global because queryRecords hands out a pointer to these records and not a copy. The test fills
// them before it registers the function.
PrpQueryRecord gQueried[3];

// Plays the part of a module's own query function: it ignores the requested name, points the
// caller at the three records and returns their number.
int queryRecords(const char*, void** list)
{
    *list = gQueried;
    return 3;
}

// Every shorter record form equals the conversion of the long record, byte
// for byte, for each row in the order of the long records.
void expectFormsMatchTheLongRecords(const char* input, int rows)
{
    SCOPED_TRACE(input);
    // Asks for one record form with room for 40 rows and returns the buffer. The long and XPQS
    // forms are chosen by tag. The other two have an empty tag, so the size alone tells them
    // apart: 40 * 188 = 7520 or 40 * 68 = 2720 bytes. A row count such as 17 would blur this,
    // since 17 * 188 = 47 * 68.
    auto ask = [&](int size, const char* tag) {
        Contract c("PROPS", "", FMT_STRUCT, 40 * size, 40 * size, tag);
        // An empty string stands for no input at all, which lists the whole module. Passing it on
        // as a text of length 0 would be a different request.
        if (input[0] != 0) c.input(FMT_CHAR, static_cast<int>(std::strlen(input)), input);
        EXPECT_EQ(c.call(propsQuery), 0);
        EXPECT_EQ(c.c.returnedSize, rows * size);
        return c.out;
    };
    const std::vector<char> prp = ask(432, "PRPQSr4");
    const std::vector<char> xpqs = ask(224, "XPQS"), pqsx = ask(188, ""), pqs = ask(68, "");
    for (int i = 0; i < rows; ++i) {
        PrpQueryRecord r;
        // The row is copied into a real record before it is converted, since the byte buffer is
        // not a record object and need not be aligned as one.
        std::memcpy(&r, prp.data() + i * 432, 432);
        // The target records are not initialised, and memcmp compares whole records. The
        // conversions therefore have to write every byte, also those after the end of a text; a
        // byte left out would show up as a difference.
        XPropertyQueryRecord x;
        toXPQS(r, &x);
        EXPECT_EQ(std::memcmp(&x, xpqs.data() + i * 224, 224), 0) << "XPQS row " << i;
        PropertyQueryExRecord e;
        toPQSX(r, &e);
        EXPECT_EQ(std::memcmp(&e, pqsx.data() + i * 188, 188), 0) << "PQSX row " << i;
        PropertyQueryRecord q;
        toPQS(r, &q);
        EXPECT_EQ(std::memcmp(&q, pqs.data() + i * 68, 68), 0) << "PQS row " << i;
    }
}

} // namespace

TEST_F(StockHandlers, RecordFormsAgreeByteForByte)
{
    // Texts longer than the short records' fields, tags, both scales, a
    // redirection and an alias.
    DTYPE out{};
    out.elementCount = 2;
    out.format = FMT_STRUCT;
    // The tag field is 16 bytes and the literal fills it exactly: seven characters, a zero and
    // eight more. memcpy carries the bytes after the zero along, where a string copy would stop,
    // so the test can see whether they leak into one form and not another.
    std::memcpy(out.tag, "DEVQSr5\0after-it", 16); // bytes after the end of a tag
    DTYPE in{};
    in.elementCount = 3;
    in.format = FMT_NAME32;
    // Fifty characters: longer than a 32-byte field but within the 64 bytes of the long record, so
    // the shorter forms have to cut the name.
    const char* longName = "A_PROPERTY_NAME_OF_MORE_THAN_THIRTY_TWO_CHARACTERS";
    ASSERT_GE(server::RegisterPropertyInformationEx(
                  "DEMEQM", longName, &out, &in, ACC_READ | ACC_WRITE, 0, 0,
                  "[0:100 milliampere!LOG][hscale=-5:5 microseconds]a description longer than thirty-two characters",
                  nullptr, nullptr, 0, "/OTHER/A_SERVER_NAME_LONGER_THAN_16/DEV9[A_TARGET_PROPERTY_LONGER_THAN_16]"),
              0);
    ASSERT_EQ(server::RegisterPropertyAlias("DEMEQM", longName, "LONG_ALIAS"), 0);
    // Names and descriptions ending around the fields' ends.
    for (size_t length : {7, 8, 9, 15, 16, 17, 31, 32, 33, 63}) {
        // The lengths lie one below, at and one above 8, 16 and 32, where a cut or a missing
        // terminator would show. 63 is the longest text that still leaves room for a terminator in
        // 64 bytes.
        std::string name(length, 'X');
        name[0] = 'N';
        ASSERT_GE(server::RegisterProperty("DEMEQM", name.c_str(), 1, FMT_INT32, ACC_READ,
                                           std::string(length, 'd').c_str()),
                  0);
    }
    // The 18 rows are the fixture's 6 records, the long-named property, its alias as a row of its
    // own, and the 10 properties from the loop above.
    expectFormsMatchTheLongRecords("", 18);
    expectFormsMatchTheLongRecords(longName, 1);
    expectFormsMatchTheLongRecords("LONG_ALIAS", 1);
    expectFormsMatchTheLongRecords("sine", 2);

    // A module's own query function answers through the same forms.
    for (int i = 0; i < 3; ++i) {
        // Each record is cleared and then given texts and a size that carry its own number, so
        // that a row swapped with another, or a text left from a previous one, makes the byte
        // comparison fail.
        gQueried[i] = PrpQueryRecord{};
        std::snprintf(gQueried[i].property, 64, "QUERIED_PROPERTY_NUMBER_%d_WITH_A_LONG_NAME", i);
        std::snprintf(gQueried[i].description, 64, "record %d of the module's own query function", i);
        const std::string server = "SERVER_" + std::to_string(i) + "_WITH_A_LONG_NAME";
        const std::string tag = "TAG" + std::to_string(i) + "_LONGTAG";
        // The server name goes into the redirection at offset 32. With 25 characters it is longer
        // than a 16-byte field, and the 12-character tag is longer than an 8-byte one, so the
        // short forms have to cut both.
        std::memcpy(gQueried[i].redirection + 32, server.c_str(), server.size() + 1);
        std::memcpy(gQueried[i].tagOut, tag.c_str(), tag.size() + 1);
        gQueried[i].sizeOut = 10 + i;
        gQueried[i].formatOut = FMT_FLOAT - 512;
        gQueried[i].overloads = 1;
    }
    // From here the query function answers for the module: the listing has its 3 records, and the
    // 18 rows registered before no longer appear.
    ASSERT_EQ(server::RegisterPropertyQueryFunction("DEMEQM", queryRecords, 3), 0);
    expectFormsMatchTheLongRecords("", 3);
}

TEST_F(StockHandlers, NumberOfProperties)
{
    Contract n("NPROPS", "", FMT_INT32, 1, 4);
    ASSERT_EQ(n.call(npropsQuery), 0);
    // Compared with the module's own counter and not a fixed number, so this check survives a
    // change to the properties registered in the fixture.
    EXPECT_EQ(n.at<int32_t>(0), server::getExportListItem("DEMEQM")->numProperties);
    Contract two("NPROPERTIES", "", FMT_INT32, 2, 8);
    EXPECT_EQ(two.call(npropsQuery), 73);
    Contract text("NPROPERTIES", "", FMT_CHAR, 1, 1);
    EXPECT_EQ(text.call(npropsQuery), 2);
}

TEST_F(StockHandlers, DeviceNames)
{
    Contract all("DEVICES", "", FMT_NAME16, 10, 160);
    ASSERT_EQ(all.call(deviceQuery), 0);
    // The first slot never named ends the list.
    EXPECT_EQ(all.c.returnedSize, 4);
    EXPECT_EQ(all.names(16, 4), (std::vector<std::string>{"DEV0", "DEV1", "DEV2", "DEV3"}));
    // "#4" addresses a slot by its number. Slot 4 has no name, so the listing that starts there
    // answers the "#4" itself in place of one.
    Contract unnamed("DEVICES", "#4", FMT_NAME16, 10, 160);
    ASSERT_EQ(unnamed.call(deviceQuery), 0);
    EXPECT_EQ(unnamed.names(16, unnamed.c.returnedSize), std::vector<std::string>{"#4"});

    // Slot 3 does have a name, so the same "#n" form answers DEV3 here.
    Contract fourth("DEVICES", "#3", FMT_NAME64, 10, 640);
    ASSERT_EQ(fourth.call(deviceQuery), 0);
    EXPECT_EQ(fourth.names(64, fourth.c.returnedSize), std::vector<std::string>{"DEV3"});

    Contract two("DEVICES", "", FMT_NAME32, 2, 64);
    ASSERT_EQ(two.call(deviceQuery), 0);
    EXPECT_EQ(two.c.returnedSize, 2);

    // Packed strings lie one after another with their terminators, five bytes for each name. Two
    // names take 10 of the 12 bytes and a third would need 15, so the list ends after DEV1 and
    // returnedSize counts the bytes used.
    Contract packed("DEVICES", "*", FMT_STRING, 12, 12, "10");
    ASSERT_EQ(packed.call(deviceQuery), 0);
    EXPECT_EQ(packed.c.returnedSize, 10);
    // The length is given explicitly because the expected text contains zeros; built from the
    // literal alone, the string would end after "DEV0".
    EXPECT_EQ(std::string(packed.out.data(), 10), std::string("DEV0\0DEV1\0", 10));

    // One 272-byte device record: the context at 0 and the server at 32 come from the registered
    // "/CTX/DEMO", the device name is at 64 and the slot number at 268.
    Contract record("DEVICES", "DEV2", FMT_STRUCT, 272, 272, "DEVQSr5");
    ASSERT_EQ(record.call(deviceQuery), 0);
    EXPECT_EQ(record.c.returnedSize, 272);
    EXPECT_EQ(record.text(0, 32), "CTX");
    EXPECT_EQ(record.text(32, 32), "DEMO");
    EXPECT_EQ(record.text(64, 64), "DEV2");
    EXPECT_EQ(record.at<int32_t>(268), 2);

    // Refusals of the device listing: 62 for a structure tag that is not the expected one, 35 for
    // an unknown device, 73 for an output size of zero and 2 for a number format.
    Contract wrongTag("DEVICES", "DEV2", FMT_STRUCT, 272, 272, "DEVQS");
    EXPECT_EQ(wrongTag.call(deviceQuery), 62);
    Contract noDevice("DEVICES", "NODEV", FMT_STRUCT, 272, 272, "DEVQSr5");
    EXPECT_EQ(noDevice.call(deviceQuery), 35);
    Contract zero("DEVICES", "", FMT_NAME16, 0, 16);
    EXPECT_EQ(zero.call(deviceQuery), 73);
    Contract number("DEVICES", "", FMT_INT32, 1, 4);
    EXPECT_EQ(number.call(deviceQuery), 2);

    Contract count("NDEVICES", "", FMT_INT16, 1, 2);
    ASSERT_EQ(count.call(ndeviceQuery), 0);
    // NDEVICES counts the registered slots, 6, and not the four names that DEVICES lists.
    EXPECT_EQ(count.at<int16_t>(0), 6);
    // The input here is taken as a property name, so an unknown one gives 36 even though the
    // device DEV1 exists.
    Contract unknown("NDEVICES", "DEV1", FMT_INT16, 1, 2);
    unknown.input(FMT_CHAR, 6, "NOSUCH");
    EXPECT_EQ(unknown.call(ndeviceQuery), 36);
}

TEST_F(StockHandlers, StructureListsThroughTheHandlers)
{
    // The count is checked against the list and not against a constant, so the test holds whatever
    // structures the library registers, as long as they fit the 512 names of room.
    Contract list("STRUCTURES", "ALL", FMT_NAME16, 512, 512 * 16);
    ASSERT_EQ(list.call(structListQuery), 0);
    Contract count("NSTRUCTURES", "ALL", FMT_INT32, 1, 4);
    ASSERT_EQ(count.call(nstructListQuery), 0);
    EXPECT_EQ(count.at<int32_t>(0), list.c.returnedSize == 512 ? 512 : list.c.returnedSize);
}

TEST_F(StockHandlers, UtilityFunctions)
{
    struct Case {
        int format, count, maximum, length;
    };
    // One fixed name gives its width, and two give -23. Characters give their count, cut at the
    // maximum: 50 with a maximum of 10 gives 10, and a count of 0 gives -23. With a maximum of 0,
    // fixed names pass at any count (five NAME16 give 16) while characters are refused with -2.
    // Refusals are negative so that they cannot be taken for lengths.
    for (const Case c : {Case{FMT_NAME32, 1, 10, 32}, Case{FMT_NAME32, 2, 10, -23}, Case{FMT_NAME16, 5, 0, 16},
                         Case{FMT_CHAR, 5, 10, 5}, Case{FMT_CHAR, 50, 10, 10}, Case{FMT_CHAR, 0, 10, -23},
                         Case{FMT_CHAR, 5, 0, -2}, Case{FMT_INT32, 1, 10, -2}}) {
        EXPECT_EQ(getStringFormatLength(c.format, c.count, c.maximum), c.length) << c.format;
    }
    Contract text("X", "", FMT_INT32, 1, 4);
    // Nineteen characters leave no terminator within the 16 bytes of the name field.
    text.input(FMT_NAME16, 1, "ABCDEFGHIJKLMNOPQRS");
    char dest[8];
    EXPECT_EQ(getStringFromInputField(&text.c.c, text.in.data(), dest, 8), 0);
    // All eight bytes of the destination are text and no terminator is added, so the comparison
    // has to pass the length. A destination length of 0 is refused with 20, and two input names
    // with 73.
    EXPECT_EQ(std::string(dest, 8), "ABCDEFGH");
    EXPECT_EQ(getStringFromInputField(&text.c.c, text.in.data(), dest, 0), 20);
    text.c.c.sizeIn = 2;
    EXPECT_EQ(getStringFromInputField(&text.c.c, text.in.data(), dest, 8), 73);
    EXPECT_EQ(T_numQuery(&text.c.c, text.out.data(), 77), 0);
    EXPECT_EQ(text.at<int32_t>(0), 77);

    Contract number("X", "", FMT_INT32, 1, 4);
    // A negative value shows that the 16-bit input is widened with its sign. The input buffer is
    // padded with zeros, so reading four bytes instead of two would give 65524 and not -12.
    const int16_t value = -12;
    number.input(FMT_INT16, 1, std::string(reinterpret_cast<const char*>(&value), 2));
    int32_t got = 0;
    ASSERT_EQ(getInputInt32(&number.c.c, number.in.data(), &got), 0);
    EXPECT_EQ(got, -12);

    Contract stamps("X", "", FMT_INT32, 1, 4);
    // Four different values make a mix-up of the arguments visible: 7 is the system stamp, 9 the
    // user stamp, 3 the returned size, and the time splits into 1600000000 seconds and 500000
    // microseconds.
    assignStkMetaData(&stamps.c, 7, 9, 3, 1600000000.5);
    EXPECT_EQ(stamps.c.returnedSize, 3);
    EXPECT_EQ(stamps.c.dataTime.tv_sec, 1600000000);
    EXPECT_EQ(stamps.c.dataTime.tv_usec, 500000);
    EXPECT_EQ(stamps.c.sysStamp, 7);
    EXPECT_EQ(stamps.c.userStamp, 9);
}

TEST_F(StockHandlers, ModuleRecordsListOverloadsOnceWhenAsked)
{
    PrpQueryRecord records[20];
    server::ExportListEntry* m = server::getExportListItem("DEMEQM");
    // The fourth argument is the room in records and the fifth asks for each overloaded name once:
    // 6 records become 5 because SINE counts once. With room for 3 the answer is 3, and with no
    // room it is 0, without an error.
    EXPECT_EQ(lclPrpQueryFcn(m, "", records, 20, 0, 1), 6);
    EXPECT_EQ(lclPrpQueryFcn(m, "", records, 20, 1, 1), 5);
    EXPECT_EQ(lclPrpQueryFcn(m, "", records, 3, 0, 1), 3);
    EXPECT_EQ(lclPrpQueryFcn(m, "", records, 0, 0, 1), 0);
}

TEST_F(StockHandlers, InstalledServices)
{
    installStockServices();
    EXPECT_EQ(getStockHandler(getStockPropertyIndex("PROPERTIES")), propsQuery);
    EXPECT_EQ(getStockHandler(getStockPropertyIndex("NDEVICES")), ndeviceQuery);
    // ALARMS has no working handler after this installation, but the entry can still be called: it
    // answers 38 and takes null pointers for all its arguments.
    EXPECT_EQ(getStockHandler(getStockPropertyIndex("ALARMS"))(nullptr, nullptr, nullptr), 38);
    // The hook answers the number of the stock property and not just true, and it matches without
    // regard to case.
    EXPECT_EQ(kosp::hooks::isStockProperty("props"), 3);
    EXPECT_NE(kosp::hooks::isMetaProperty("SINE.EGU"), 0);

    DTYPE out{};
    out.elementCount = 16;
    out.format = FMT_FLOAT;
    ASSERT_EQ(server::RegisterPropertyInformation("DEMEQM", "CHANNELS", &out, nullptr, ACC_READ, 16, 0, "", 0, ""),
              0);
    char base[kMetaNameSize];
    uint32_t mask = 0;
    // Modifier, format, module and device are the same in both calls, and still CHANNELS is gated
    // and SINE is not. The decision therefore rests on how the property was registered.
    EXPECT_EQ(IsGatedModifier("CHANNELS.DMASK.0x2", FMT_FLOAT, "DEMEQM", "DEV0", base, &mask), kGateChannels);
    EXPECT_EQ(IsGatedModifier("SINE.DMASK.0x2", FMT_FLOAT, "DEMEQM", "DEV0", base, &mask), kGateNone);

    // Handlers and hooks belong to the whole process. They are removed one by one, because
    // otherwise tests that run later would work with these installations instead of none.
    for (int id = 0; id < static_cast<int>(StockHandlerId::count); ++id)
        installStockHandler(static_cast<StockHandlerId>(id), nullptr);
    kosp::stock::hooks::channelGateMode.install(nullptr);
    kosp::hooks::isStockProperty.install(nullptr);
    kosp::hooks::isMetaProperty.install(nullptr);
}

TEST_F(StockHandlers, MetaPropertiesOfTheModule)
{
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_FLOAT;
    server::UnitsRecord units{};
    std::strcpy(units.units, "V");
    units.maximum = 10;
    ASSERT_GE(server::RegisterPropertyInformationEx("DEMEQM", "VOLTAGE", &out, nullptr, ACC_READ, 1, 0, "volts",
                                                    &units, nullptr, 0, ""),
              0);
    Contract egu("METAPROPS", "", FMT_NAME64, 10, 640);
    // Input that begins with a dot is a filter on the suffix. VOLTAGE is the one property
    // registered with units, so a single .EGU name comes back for the whole module.
    egu.input(FMT_CHAR, 4, ".EGU");
    ASSERT_EQ(egu.call(metapropsQuery), 0);
    EXPECT_EQ(egu.names(64, egu.c.returnedSize), std::vector<std::string>{"VOLTAGE.EGU"});

    // Input without a dot is a property name, matched without regard to case, and lists all the
    // meta-properties of that property. The expected order is part of the check, since the names
    // are not sorted here.
    Contract one("METAPROPERTIES", "", FMT_NAME64, 10, 640);
    one.input(FMT_NAME32, 1, "voltage");
    ASSERT_EQ(one.call(metapropsQuery), 0);
    EXPECT_EQ(one.names(64, one.c.returnedSize),
              (std::vector<std::string>{"VOLTAGE.DESC", "VOLTAGE.EGU", "VOLTAGE.MAX", "VOLTAGE.MIN"}));

    // XPQS is a tag that the PROPS listing accepts, but the meta-property listing refuses it with
    // 62.
    Contract wrongTag("METAPROPS", "", FMT_STRUCT, 432, 432, "XPQS");
    EXPECT_EQ(wrongTag.call(metapropsQuery), 62);
    Contract none("METAPROPS", "", FMT_NAME64, 10, 640);
    none.input(FMT_CHAR, 6, "NOSUCH");
    EXPECT_EQ(none.call(metapropsQuery), 161);
    // With this switch on, the listing succeeds but is empty. It is a global, so it has to go back
    // to 0 before the test ends.
    gIgnoreMetaPropertyQueries = 1;
    Contract ignored("METAPROPS", "", FMT_NAME64, 10, 640);
    EXPECT_EQ(ignored.call(metapropsQuery), 0);
    EXPECT_EQ(ignored.c.returnedSize, 0);
    gIgnoreMetaPropertyQueries = 0;
}

TEST_F(StockHandlers, LastAccesses)
{
    Contract empty("SRVCOMMANDS", "", FMT_STRUCT, 10 * 168, 10 * 168, "WRACCTBL");
    ASSERT_EQ(empty.call(getLastAccessList), 0);
    EXPECT_EQ(empty.c.returnedSize, 0);

    // The middle row belongs to another module and has to be passed over by a request on DEMEQM.
    const char* eqms[] = {"DEMEQM", "OTHEQM", "DEMEQM"};
    for (int i = 0; i < 3; ++i) {
        server::WrAccRow& r = server::wrAccTbl[i];
        std::strcpy(r.user, "OPERATOR");
        std::strcpy(r.address, "127.0.0.1");
        std::snprintf(r.property, sizeof r.property, "P%d", i);
        std::strcpy(r.device, "DEV1");
        r.stamp = 1700000000.0 + i;
        r.port = 4000 + i;
        std::strcpy(r.eqm, eqms[i]);
    }
    // The pointer names the newest row. The walk goes backwards from there: row 2 gives P2, row 1
    // belongs to OTHEQM and is skipped, row 0 gives P0. That makes two records of 168 bytes, the
    // newest first.
    server::wrAccTblPtr = 2;
    Contract commands("SRVCOMMANDS", "", FMT_STRUCT, 10 * 168, 10 * 168, "WRACCTBL");
    ASSERT_EQ(commands.call(getLastAccessList), 0);
    EXPECT_EQ(commands.c.returnedSize, 2 * 168);
    EXPECT_EQ(commands.text(32, 64), "P2");
    EXPECT_EQ(commands.text(168 + 32, 64), "P0");
    EXPECT_EQ(commands.text(168, 16), "OPERATOR");
    EXPECT_EQ(commands.text(168 + 16, 16), "127.0.0.1");
    EXPECT_EQ(commands.at<double>(168 + 160), 1700000000.0);

    // A full ring walked past rows of other modules answers the rows of
    // its own module only.
    for (int i = 3; i < server::kWrAccRows; ++i) {
        // Rows 0 and 2 still belong to DEMEQM, but all rows after them are copies of the OTHEQM
        // row. The expected answer is empty, so the walk back from the last row ends before it
        // gets to the two older matches.
        server::wrAccTbl[i] = server::wrAccTbl[1];
        server::wrAccTbl[i].stamp = 1700000000.0 + i;
    }
    server::wrAccTblPtr = server::kWrAccRows - 1;
    Contract full("SRVCOMMANDS", "", FMT_STRUCT, 10 * 168, 10 * 168, "WRACCTBL");
    ASSERT_EQ(full.call(getLastAccessList), 0);
    EXPECT_EQ(full.c.returnedSize, 0);
    // Clears the filler rows and moves the pointer back to row 2, since the checks below expect P2
    // to be the newest access.
    for (int i = 3; i < server::kWrAccRows; ++i) server::wrAccTbl[i] = server::WrAccRow{};
    server::wrAccTblPtr = 2;

    Contract last("SRVLASTACCESS", "", FMT_NAME32, 4, 4 * 32);
    ASSERT_EQ(last.call(getLastAccessList), 0);
    // As names, the answer is the newest access alone: user, address with port, property and
    // device. Row 2 was written with port 4000 + 2.
    EXPECT_EQ(last.names(32, 4), (std::vector<std::string>{"OPERATOR", "127.0.0.1:4002", "P2", "DEV1"}));
    // Refusals: 23 for six names, 62 for a tag other than WRACCTBL, and 2 for a number format.
    Contract six("SRVLASTACCESS", "", FMT_NAME32, 6, 6 * 32);
    EXPECT_EQ(six.call(getLastAccessList), 23);
    Contract tag("SRVLASTACCESS", "", FMT_STRUCT, 168, 168, "WRACC");
    EXPECT_EQ(tag.call(getLastAccessList), 62);
    Contract number("SRVLASTACCESS", "", FMT_INT32, 1, 4);
    EXPECT_EQ(number.call(getLastAccessList), 2);
    // Names narrower than the user's 16 characters are no name list.
    Contract narrow("SRVLASTACCESS", "", FMT_NAME8, 2, 2 * 8);
    EXPECT_EQ(narrow.call(getLastAccessList), 2);
}

// Edits of the access lists: DELUSER needs names; ADDUSER, ADDIPNET and
// DELIPNET without input still ask the list, which answers for itself (a
// configuration in code takes no edit).
TEST_F(StockHandlers, ListEditsWithoutNamesStillAskTheList)
{
    server::ExportListEntry* m = server::getExportListItem("DEMEQM");
    // The counts claim one entry in each list without one having been added. They are set back to
    // 0 at the end, before TearDown resets the module.
    m->access.list.numUsers = 1;
    m->access.list.numNets = 1;
    // While this hook answers 1, the configuration counts as fixed in code and an edit is refused
    // with 38. That code shows the request got as far as the list, whereas DELUSER stops earlier
    // with 2.
    kosp::hooks::configurationCoded.install([] { return 1; });
    struct Case {
        const char* property;
        StockHandler handler;
        int code;
    } cases[] = {
        {"DELUSER", rmvRegisteredUser, 2},
        {"ADDUSER", addRegisteredUser, 38},
        {"ADDIPNET", addRegisteredIPNet, 38},
        {"DELIPNET", rmvRegisteredIPNet, 38},
    };
    for (const Case& k : cases) {
        // No input is given, so the handlers receive a null pointer together with a null input
        // format and an input size of 0.
        Contract edit(k.property, "", FMT_NULL, 0, 1);
        edit.c.c.access = ACC_READ | ACC_WRITE | server::kAccSingleDelivery;
        EXPECT_EQ(edit.call(k.handler), k.code) << k.property;
    }
    kosp::hooks::configurationCoded.install(nullptr);
    m->access.list.numUsers = 0;
    m->access.list.numNets = 0;
}

TEST_F(StockHandlers, NamePatterns)
{
    // The pattern stands in the contract's property name and not in its input. "S*" matches SINE,
    // listed once in spite of its two records, and STATUS.
    Contract props("S*", "", FMT_NAME64, 10, 640);
    ASSERT_EQ(props.call(propsQuery), 0);
    EXPECT_EQ(sorted(props.names(64, props.c.returnedSize)), (std::vector<std::string>{"SINE", "STATUS"}));
    Contract nothing("X*", "", FMT_NAME64, 10, 640);
    EXPECT_EQ(nothing.call(propsQuery), 161);

    server::ExportListEntry* m = server::getExportListItem("DEMEQM");
    // With the filter 4, DEV0 passes because it has no mask, and DEV1 because 4 & 4 is not zero.
    // DEV2 drops out because 3 & 4 is 0. DEV3 carries nothing but the off-line bit and drops out
    // too.
    m->devices[1].mask = 4;
    m->devices[2].mask = 3;
    m->devices[3].mask = 0x80000000u;   // offline
    Contract masked("DEVICES", "*", FMT_NAME16, 10, 160);
    const int32_t filter = 4;
    masked.input(FMT_INT32, 1, std::string(reinterpret_cast<const char*>(&filter), 4));
    ASSERT_EQ(masked.call(deviceQuery), 0);
    EXPECT_EQ(masked.names(16, masked.c.returnedSize), (std::vector<std::string>{"DEV0", "DEV1"}));
    // Without a filter the masks do not matter: DEV2 is found by the pattern although the filter
    // above left it out.
    Contract pattern("DEVICES", "*2", FMT_NAME16, 10, 160);
    ASSERT_EQ(pattern.call(deviceQuery), 0);
    EXPECT_EQ(pattern.names(16, pattern.c.returnedSize), std::vector<std::string>{"DEV2"});
    Contract textFilter("DEVICES", "*", FMT_NAME16, 10, 160);
    textFilter.input(FMT_CHAR, 1, "x");
    EXPECT_EQ(textFilter.call(deviceQuery), 2);

    // An unnamed slot among named ones: "*" alone is no pattern, and the
    // slot ends the list (its "#n" in the place after the last name); a
    // pattern passes over it.
    m->devices[1].mask = m->devices[2].mask = m->devices[3].mask = 0;
    // Zeroing the first character is enough to make the slot unnamed. The rest of the name stays
    // in place, so putting this one character back restores it.
    const char saved = m->devices[2].name[0];
    m->devices[2].name[0] = 0;
    struct Case {
        const char* device;
        int format;
        std::vector<std::string> names;
    } cases[] = {
        {"*", FMT_NAME16, {"DEV0", "DEV1"}},
        {"", FMT_NAME16, {"DEV0", "DEV1"}},
        {"DEV*", FMT_NAME16, {"DEV0", "DEV1", "DEV3"}},
        {"*", FMT_STRING, {"DEV0", "DEV1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + (c.format == FMT_STRING ? " packed" : ""));
        const bool packed = c.format == FMT_STRING;
        // The size counts bytes for packed strings and names otherwise, but both buffers have 160
        // bytes: ten names of 16 fill the same room.
        Contract d("DEVICES", c.device, c.format, packed ? 160 : 10, 160, packed ? "10" : "");
        ASSERT_EQ(d.call(deviceQuery), 0);
        if (packed) {
            EXPECT_EQ(d.c.returnedSize, 10);
            EXPECT_EQ(std::string(d.out.data(), 10), std::string("DEV0\0DEV1\0", 10));
        } else {
            EXPECT_EQ(d.names(16, d.c.returnedSize), c.names);
            // The two lists without a real pattern end at the unnamed slot. Its "#2" is at byte 2
            // * 16 = 32, in the third place and outside the returned size of 2. The list for
            // "DEV*" has three names, with DEV3 in that place.
            if (c.names.size() == 2) {
                EXPECT_EQ(d.text(32, 16), "#2");
            }
        }
    }
    m->devices[2].name[0] = saved;
}

TEST_F(StockHandlers, UnitsDescriptionsAndDeviceNamesOfProperties)
{
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_FLOAT;
    server::UnitsRecord units{};
    std::strcpy(units.units, "V");
    units.maximum = 10;
    ASSERT_GE(server::RegisterPropertyInformationEx("DEMEQM", "VOLTAGE", &out, nullptr, ACC_READ | ACC_WRITE, 1, 0,
                                                    "volts", &units, nullptr, 0, ""),
              0);
    // No minimum was set in the units record, which was value-initialised, so a read gives 0.
    Contract min("VOLTAGE.MIN", "DEV0", FMT_FLOAT, 1, 4);
    ASSERT_EQ(min.call(EGUQueryFunction), 0);
    EXPECT_EQ(min.c.returnedSize, 1);
    EXPECT_EQ(min.at<float>(0), 0.0f);
    // As floats, .EGU stands for the pair of minimum and maximum, so a single value is refused
    // with 73. The write further down uses two.
    Contract eguFloat("VOLTAGE.EGU", "DEV0", FMT_FLOAT, 1, 4);
    EXPECT_EQ(eguFloat.call(EGUQueryFunction), 73);
    Contract minText("VOLTAGE.MIN", "DEV0", FMT_CHAR, 16, 16);
    EXPECT_EQ(minText.call(EGUQueryFunction), 2);
    Contract egu("voltage.egu", "DEV0", FMT_NAME16, 1, 16);
    ASSERT_EQ(egu.call(EGUQueryFunction), 0);
    EXPECT_EQ(egu.text(0, 16), "V");

    const float limits[2] = {-5, 5};
    Contract set("VOLTAGE.EGU", "DEV0", FMT_FLOAT, 2, 8);
    // Writes both limits in one call. The same call also reads, so its output already holds the
    // new pair, the minimum at byte 0 and the maximum at byte 4.
    set.writing(FMT_FLOAT, 2, std::string(reinterpret_cast<const char*>(limits), sizeof limits));
    ASSERT_EQ(set.call(EGUQueryFunction), 0);
    EXPECT_EQ(set.at<float>(0), -5.0f);
    EXPECT_EQ(set.at<float>(4), 5.0f);
    // A separate read shows that the write changed the stored units and not just its own answer:
    // the maximum was registered as 10 and is now 5.
    Contract max("VOLTAGE.MAX", "DEV0", FMT_FLOAT, 1, 4);
    ASSERT_EQ(max.call(EGUQueryFunction), 0);
    EXPECT_EQ(max.at<float>(0), 5.0f);

    Contract desc("VOLTAGE.DESC", "DEV0", FMT_NAME64, 1, 64);
    ASSERT_EQ(desc.call(DESCQueryFunction), 0);
    EXPECT_EQ(desc.text(0, 64), "volts");
    // VOLTAGE has no help address, and this is answered with the text "none" and not with an
    // error.
    Contract url("VOLTAGE.URL", "DEV0", FMT_CHAR, 32, 32);
    ASSERT_EQ(url.call(URLQueryFunction), 0);
    EXPECT_EQ(url.text(0, 32), "none");
    // An unknown property and a name without any suffix are both refused with 36.
    Contract unknown("NOSUCH.DESC", "DEV0", FMT_NAME64, 1, 64);
    EXPECT_EQ(unknown.call(DESCQueryFunction), 36);
    Contract noSuffix("VOLTAGE", "DEV0", FMT_NAME64, 1, 64);
    EXPECT_EQ(noSuffix.call(DESCQueryFunction), 36);

    Contract names("SINE.NAM", "", FMT_NAME16, 10, 160);
    ASSERT_EQ(names.call(NAMQueryFunction), 0);
    EXPECT_EQ(names.names(16, names.c.returnedSize), (std::vector<std::string>{"DEV0", "DEV1", "DEV2", "DEV3"}));
    server::ExportListEntry* m = server::getExportListItem("DEMEQM");
    m->devices[1].mask = 4;
    m->devices[2].mask = 3;
    // The filter is part of the property name here. DEV0 and DEV3 have no mask and pass, DEV1
    // passes because 4 & 4 is not zero, and DEV2 drops out because 3 & 4 is 0.
    Contract masked("SINE.DMASK.0x4.NAM", "*", FMT_NAME16, 10, 160);
    ASSERT_EQ(masked.call(NAMQueryFunction), 0);
    EXPECT_EQ(masked.names(16, masked.c.returnedSize), (std::vector<std::string>{"DEV0", "DEV1", "DEV3"}));
    Contract number("SINE.NAM", "", FMT_INT32, 1, 4);
    EXPECT_EQ(number.call(NAMQueryFunction), 2);
}

namespace {
// One PRPQSr4 record, VOLTAGE with units "V", for a module that answers
// from a query function of its own.
int voltageOnly(const char*, void** records)
{
    // Static, because the caller receives a pointer to the row and reads it after this function
    // has returned. All bytes after the name are zero.
    static unsigned char row[432] = {};
    std::strcpy(reinterpret_cast<char*>(row), "VOLTAGE");
    *records = row;
    return 1;
}
} // namespace

TEST_F(StockHandlers, AModuleWithAQueryFunctionHasNoHelpAddresses)
{
    ASSERT_EQ(server::RegisterPropertyQueryFunction("DEMEQM", voltageOnly, 1), 0);
    // Both the name that the query function lists and one that it does not are answered "none"
    // with code 0. The description below still tells them apart: an unlisted name gives 36.
    for (const char* name : {"VOLTAGE.URL", "NOSUCH.URL"}) {
        Contract url(name, "DEV0", FMT_CHAR, 32, 32);
        ASSERT_EQ(url.call(URLQueryFunction), 0) << name;
        EXPECT_EQ(url.text(0, 32), "none") << name;
    }
    Contract unknown("NOSUCH.DESC", "DEV0", FMT_NAME64, 1, 64);
    EXPECT_EQ(unknown.call(DESCQueryFunction), 36);
}

namespace {
// Filled by the save hook, which is a lambda without captures and so can reach no variable local
// to the test.
std::vector<std::string> gSaved;
}

TEST_F(StockHandlers, DeviceAttributes)
{
    // Records each save instead of writing settings. The sequence is compared at the end, so it
    // also shows that refused writes, such as the forged description and the two bad locations,
    // save nothing.
    kosp::hooks::saveStockPropertyValues.install(
        [](const char* module, const char* property) { gSaved.push_back(std::string(module) + "/" + property); });
    gSaved.clear();
    auto writeInt = [](Contract& w, int format, int32_t value) {
        w.writing(format, 1, std::string(reinterpret_cast<const char*>(&value), 4));
    };

    // Writing 0 takes DEV1 off line. The flag is kept as the top bit of the device's mask and not
    // in a field of its own.
    Contract online("DEVONLINE", "DEV1", FMT_INT32, 1, 4);
    writeInt(online, FMT_INT32, 0);
    ASSERT_EQ(online.call(deviceOnlineQuery), 0);
    EXPECT_EQ(online.at<int32_t>(0), 0);
    Contract mask("DEVMASK", "DEV1", FMT_INT32, 1, 4);
    writeInt(mask, FMT_INT32, 7);
    ASSERT_EQ(mask.call(deviceMaskQuery), 0);
    EXPECT_EQ(mask.at<int32_t>(0), 7);
    // The write of 7 leaves the off-line bit set before it in place: 0x80000000 | 7. The value
    // read back is 7, so that bit is not shown to a client as part of the mask.
    EXPECT_EQ(server::getExportListItem("DEMEQM")->devices[1].mask, 0x80000007u);
    EXPECT_EQ(gSaved, (std::vector<std::string>{"DEMEQM/DEVMASK", "DEMEQM/DEVMASK"}));

    // SYS_MASK is another name for the same setting, and its write is saved under DEVMASK, so one
    // setting does not end up under two names.
    Contract alias("SYS_MASK", "DEV1", FMT_UINT32, 1, 4);
    writeInt(alias, FMT_UINT32, 7);
    ASSERT_EQ(alias.call(deviceMaskQuery), 0);
    EXPECT_EQ(gSaved.back(), "DEMEQM/DEVMASK");

    // Slot 5 is the last of the six, and still both values asked for are answered from there.
    Contract wrap("SYS_MASK", "#5", FMT_UINT32, 2, 8);
    ASSERT_EQ(wrap.call(deviceMaskQuery), 0);
    EXPECT_EQ(wrap.c.returnedSize, 2);
    // Ten values are asked and six come back, one for each slot. DEV1, at byte 4, is still off
    // line from the write above, while DEV0 is on line without ever having been set.
    Contract many("DEVONLINE", "DEV0", FMT_INT32, 10, 40);
    ASSERT_EQ(many.call(deviceOnlineQuery), 0);
    EXPECT_EQ(many.c.returnedSize, 6);
    EXPECT_EQ(many.at<int32_t>(4), 0);
    EXPECT_EQ(many.at<int32_t>(0), 1);

    Contract readOnly("DEVMASK", "DEV1", FMT_INT32, 1, 4);
    // Input without write access is refused with 73 and leaves the mask alone. An unknown device
    // gives 35, and a float format gives 2.
    readOnly.input(FMT_INT32, 1, std::string(4, '\0'));
    EXPECT_EQ(readOnly.call(deviceMaskQuery), 73);
    Contract noDevice("DEVMASK", "NODEV", FMT_INT32, 1, 4);
    EXPECT_EQ(noDevice.call(deviceMaskQuery), 35);
    Contract floatMask("DEVMASK", "DEV1", FMT_FLOAT, 1, 4);
    EXPECT_EQ(floatMask.call(deviceMaskQuery), 2);

    // One description is written and two are read, starting at the same device. The second belongs
    // to DEV3, which has none, and is made up from the server name and the slot number.
    Contract desc("DEVDESCRIPTION", "DEV2", FMT_NAME64, 2, 128);
    desc.writing(FMT_NAME64, 1, "beam position monitor");
    ASSERT_EQ(desc.call(deviceDescQuery), 0);
    EXPECT_EQ(desc.names(64, 2), (std::vector<std::string>{"beam position monitor", "DEMO device #3"}));
    Contract forged("DEVDESCRIPTION", "DEV2", FMT_NAME64, 1, 64);
    // A line break inside a text is refused with 103, so one written value cannot turn into two
    // lines where texts are kept line by line.
    forged.writing(FMT_NAME64, 1, "line\nDEV9, forged");
    EXPECT_EQ(forged.call(deviceDescQuery), 103);

    Contract location("DEVLOCATION", "DEV2", FMT_CHAR, 64, 64);
    EXPECT_EQ(location.call(deviceLocQuery), 0);
    Contract env("DEVLOCATION", "DEV2", FMT_NAME64, 1, 64);
    // A location that begins with "<" and names an environment variable is followed when it is
    // read, as a later test shows. A client may not write one: the answer is 103.
    env.writing(FMT_NAME64, 1, "</$HOME/x");
    EXPECT_EQ(env.call(deviceLocQuery), 103);
    Contract control("DEVLOCATION", "DEV2", FMT_NAME64, 1, 64);
    control.writing(FMT_NAME64, 1, "HALL\n3");
    EXPECT_EQ(control.call(deviceLocQuery), 103);
    Contract room("DEVLOCATION", "DEV2", FMT_NAME64, 1, 64);
    room.writing(FMT_NAME64, 1, "HALL 3");
    ASSERT_EQ(room.call(deviceLocQuery), 0);
    EXPECT_EQ(room.text(0, 64), "HALL 3");
    // Unlike descriptions, locations are read one at a time, and two are refused with 23.
    Contract two("DEVLOCATION", "DEV2", FMT_NAME64, 2, 128);
    EXPECT_EQ(two.call(deviceLocQuery), 23);

    Contract z("ZPOSITION", "DEV3", FMT_DOUBLE, 1, 8);
    const float position = 1.5f;
    // Written as a float and read as a double; 1.5 is exact in both, so the comparison needs no
    // tolerance. The integer read below drops the fraction and gives 1.
    z.writing(FMT_FLOAT, 1, std::string(reinterpret_cast<const char*>(&position), 4));
    ASSERT_EQ(z.call(deviceZPosQuery), 0);
    EXPECT_EQ(z.at<double>(0), 1.5);
    Contract zInt("ZPOSITION", "DEV3", FMT_INT32, 1, 4);
    ASSERT_EQ(zInt.call(deviceZPosQuery), 0);
    EXPECT_EQ(zInt.at<int32_t>(0), 1);
    // 1e20 is far beyond 32 bits. Converting such a float to an integer is undefined in C++, so
    // the expected answer is the largest value of the format instead.
    const float far = 1e20f;
    Contract farZ("ZPOSITION", "DEV3", FMT_UINT32, 1, 4);
    farZ.writing(FMT_FLOAT, 1, std::string(reinterpret_cast<const char*>(&far), 4));
    ASSERT_EQ(farZ.call(deviceZPosQuery), 0);
    EXPECT_EQ(farZ.at<uint32_t>(0), UINT32_MAX);

    Contract region("DEVREGION", "DEV0", FMT_NAME64, 1, 64);
    // No region hooks are installed here, so no name can be resolved. The write still succeeds,
    // stores the code 255 and reads back as "unknown".
    region.writing(FMT_NAME64, 1, "NOWHERE");
    ASSERT_EQ(region.call(deviceRegionQuery), 0);
    EXPECT_EQ(region.text(0, 64), "unknown");
    EXPECT_EQ(server::getExportListItem("DEMEQM")->devices[0].region, 255u);
    // Each write saves the settings of its stock property name; the mask
    // and the on-line flag share "DEVMASK".
    EXPECT_EQ(gSaved, (std::vector<std::string>{"DEMEQM/DEVMASK", "DEMEQM/DEVMASK", "DEMEQM/DEVMASK",
                                                "DEMEQM/DEVDESCRIPTION", "DEMEQM/DEVLOCATION",
                                                "DEMEQM/ZPOSITION", "DEMEQM/ZPOSITION", "DEMEQM/DEVREGION"}));
    kosp::hooks::saveStockPropertyValues.install(nullptr);
}

TEST_F(StockHandlers, RegionsGoThroughTheModulesRules)
{
    // Stands in for a rule table with one region, LINAC with code 3. Other names get 255, the same
    // code that is stored when there are no rules at all.
    kosp::hooks::getValidDeviceRegion.install([](const char* module, const char* name) {
        return std::strcmp(module, "DEMEQM") == 0 && std::strcmp(name, "LINAC") == 0 ? 3 : 255;
    });
    kosp::hooks::getRegionTag.install([](const char*, int code, char* name) {
        std::strcpy(name, code == 3 ? "LINAC" : "unknown");
    });
    // Writes the region of DEV1 and reads two devices. The name goes through the first hook to
    // code 3 and back through the second to LINAC. DEV2 was not written and has a code other than
    // 3, so it reads "unknown".
    Contract byName("DEVREGION", "DEV1", FMT_NAME64, 2, 128);
    byName.writing(FMT_NAME64, 1, "LINAC");
    ASSERT_EQ(byName.call(deviceRegionQuery), 0);
    EXPECT_EQ(byName.names(64, 2), (std::vector<std::string>{"LINAC", "unknown"}));
    Contract code("DEVREGION", "DEV1", FMT_INT32, 1, 4);
    ASSERT_EQ(code.call(deviceRegionQuery), 0);
    EXPECT_EQ(code.at<int32_t>(0), 3);
    Contract badFormat("DEVREGION", "DEV1", FMT_FLOAT, 1, 4);
    EXPECT_EQ(badFormat.call(deviceRegionQuery), 2);
    kosp::hooks::getValidDeviceRegion.install(nullptr);
    kosp::hooks::getRegionTag.install(nullptr);
}

TEST_F(StockHandlers, ALocationBeginningWithLessThanRedirectsThroughTheEnvironment)
{
    server::ExportListEntry* m = server::getExportListItem("DEMEQM");
    auto locate = [&](int device, const char* location) {
        // The module holds its location as heap text, so the old one is freed and the new one
        // comes from strdup, which free can release later. Freeing a null pointer does nothing,
        // which covers a device without a location.
        std::free(m->devices[device].location);
        m->devices[device].location = strdup(location);
    };
    // One variable may stand for several parts of the address: this one supplies both the context
    // and the server, and the next one a device together with a property in brackets.
    setenv("STOCK_TEST_HALL", "FARCTX/HALLSRV", 1);
    setenv("STOCK_TEST_RACK", "RACK7[WHERE]", 1);
    // Removed explicitly, so that the case of an unset variable does not depend on the environment
    // in which the tests run.
    unsetenv("STOCK_TEST_UNSET");
    struct Case {
        const char* stored;
        int code;
        const char* area[4];   // context, server, device, property of the target
    };
    // In the first case the blank after "<" is skipped and the variable expands to
    // /FARCTX/HALLSRV/DEV9. No property is given, so it becomes "Location". In the second case
    // RACK7[WHERE] splits into the device RACK7 and the property WHERE.
    const Case cases[] = {
        {"< /$STOCK_TEST_HALL/DEV9", 121, {"FARCTX", "HALLSRV", "DEV9", "Location"}},
        {"</OTHER/SRV/$STOCK_TEST_RACK", 121, {"OTHER", "SRV", "RACK7", "WHERE"}},
        {"</$STOCK_TEST_UNSET/SRV", 0, {}},
        {"</CTX/DEMO/DEV0", 0, {}},    // the module itself
        {"<", 0, {}},
        {"</NOCLOSE", 0, {}},          // context without its closing "/"
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored);
        locate(2, k.stored);
        // Cleared for each case, so that a target left by the case before cannot pass for the
        // answer of this one.
        std::memset(m->callArea, 0, sizeof m->callArea);
        Contract read("DEVLOCATION", "DEV2", FMT_CHAR, 64, 64);
        // Code 121 reports a redirection, with the target placed in the module's call area and no
        // text in the output. With code 0 the stored text itself is answered, as for an unset
        // variable or a target that is the module itself.
        ASSERT_EQ(read.call(deviceLocQuery), k.code);
        if (k.code == 0) {
            EXPECT_EQ(read.text(0, 64), k.stored);
            continue;
        }
        EXPECT_EQ(read.text(0, 64), "");
        // The call area holds four fixed fields: context at 0, server at 32, device at 64 and
        // property at 128. A field filled to its width need not have a terminator, hence strnlen
        // with the width.
        const size_t at[] = {0, 32, 64, 128}, width[] = {32, 32, 64, 64};
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ(std::string(m->callArea + at[f], strnlen(m->callArea + at[f], width[f])), k.area[f]);
    }
    unsetenv("STOCK_TEST_HALL");
    unsetenv("STOCK_TEST_RACK");
}

TEST_F(StockHandlers, ReadsFromSeveralThreadsKeepTheirOwnAnswers)
{
    // The threads count their mismatches and the main thread checks the sum once after joining
    // them, so a failure gives one message and not hundreds.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                Contract records("STOCKPROPS", "", FMT_STRUCT, 149 * 432, 149 * 432, "PRPQSr4");
                // Even threads filter with "SRV*" and odd ones list everything, so their first
                // records differ, SRVEXIT and PROPS. If the calls shared a work buffer, one thread
                // would find the other's first row.
                if (t % 2 == 0) records.input(FMT_CHAR, 4, "SRV*");
                if (records.call(stockpropsQuery) != 0) ++wrong;
                const std::string first = records.text(0, 64);
                if (first != (t % 2 == 0 ? "SRVEXIT" : "PROPS")) ++wrong;
                Contract names("PROPS", "", FMT_NAME64, 10, 640);
                if (names.call(propsQuery) != 0 || names.c.returnedSize != 5) ++wrong;
                Contract desc("SINE.DESC", "", FMT_NAME64, 1, 64);
                // SINE has two descriptions, "sine wave" and "sine in double", so the check covers
                // just the beginning they have in common.
                if (desc.call(DESCQueryFunction) != 0 || desc.text(0, 64).rfind("sine", 0) != 0) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StockHandlers, PropertyStatsReportsCallCounts)
{
    // Sets the counter in the property's record directly, so the expected 7 does not depend on
    // which calls count as accesses.
    server::GetPropertyListStruct("DEMEQM", "COUNTER", nullptr)->calls = 7;
    Contract all("PROPERTY.STATS", "", FMT_NAME64I, 10, 10 * 68);
    ASSERT_EQ(all.call(propStatsQuery), 0);
    ASSERT_EQ(all.c.returnedSize, 5);   // SINE's two records make one entry
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back(all.text(68 * static_cast<size_t>(i), 64));
        // An entry is 68 bytes, a 64-byte name followed by a 32-bit count at offset 64. The order
        // is left open, so each count is judged by the name beside it.
        EXPECT_EQ(all.at<int32_t>(68 * static_cast<size_t>(i) + 64), names.back() == "COUNTER" ? 7 : 0);
    }
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"COUNTER", "NAME", "SINE", "STATUS", "TEMP"}));

    // Room for two entries: never more are written.
    Contract two("PROPERTY.STATS", "", FMT_INT32, 2, 8);
    ASSERT_EQ(two.call(propStatsQuery), 0);
    EXPECT_EQ(two.c.returnedSize, 2);

    // One property by name, or by its alias.
    ASSERT_EQ(server::SetSystemAlias("CNT", "COUNTER"), 0);
    for (const char* name : {"counter", "CNT"}) {
        Contract one("PROPERTY.STATS", "", FMT_INT32, 5, 20);
        one.input(FMT_CHAR, static_cast<int>(std::strlen(name)), name);
        ASSERT_EQ(one.call(propStatsQuery), 0) << name;
        EXPECT_EQ(one.c.returnedSize, 1) << name;
        EXPECT_EQ(one.at<int32_t>(0), 7) << name;
    }

    Contract wrong("PROPERTY.STATS", "", FMT_FLOAT, 5, 20);
    EXPECT_EQ(wrong.call(propStatsQuery), 2);
    Contract empty("PROPERTY.STATS", "", FMT_INT32, 0, 4);
    EXPECT_EQ(empty.call(propStatsQuery), 73);

    // A module answering its property queries itself, by either kind of
    // query function, keeps no statistics here.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind);
        // Picks the registration function by the round. Each round removes its function again at
        // the end, so the second sees its own kind alone.
        ASSERT_EQ((kind == 0 ? server::RegisterPropertyQueryFunction : server::RegisterXPropertyQueryFunction)(
                      "DEMEQM", queryRecords, 3),
                  0);
        Contract queried("PROPERTY.STATS", "", FMT_NAME64I, 10, 10 * 68);
        EXPECT_EQ(queried.call(propStatsQuery), 38);
        (kind == 0 ? server::RegisterPropertyQueryFunction : server::RegisterXPropertyQueryFunction)("DEMEQM", nullptr, 5);
    }
}

TEST_F(StockHandlers, DevicePropertyListLimitsTheListings)
{
    char list[2][64] = {{"COUNTER"}, {"TEMP"}};
    // The list is passed as a pointer to its first row with a count of 2, and its rows lie 64
    // bytes apart as in the array above.
    ASSERT_EQ(server::AssignPropertyList("DEMEQM", "DEV1", "short", 2, list[0]), 0);
    Contract names("PROPS", "DEV1", FMT_NAME64, 10, 640);
    names.call(propsQuery); // answered with the warning that listings differ by device
    EXPECT_EQ(sorted(names.names(64, names.c.returnedSize)), (std::vector<std::string>{"COUNTER", "TEMP"}));
    Contract stats("PROPERTY.STATS", "DEV1", FMT_NAME64I, 10, 10 * 68);
    ASSERT_EQ(stats.call(propStatsQuery), 0);
    EXPECT_EQ(stats.c.returnedSize, 2);
    // A device without a list of its own lists every property.
    Contract other("PROPERTY.STATS", "DEV2", FMT_NAME64I, 10, 10 * 68);
    ASSERT_EQ(other.call(propStatsQuery), 0);
    EXPECT_EQ(other.c.returnedSize, 5);
}

TEST_F(StockHandlers, FailoverStateAnswersTheSharedState)
{
    // Without a hook to ask, the state is 0 and the call succeeds.
    Contract none("FAILOVERSTATE", "", FMT_INT32, 1, 4);
    ASSERT_EQ(none.call(failoverStateQuery), 0);
    EXPECT_EQ(none.at<int32_t>(0), 0);

    // A negative state shows that the sign survives the conversion to a double. Two values are
    // refused with 73 and a name format with 2.
    kosp::hooks::currentFailoverState.install([] { return -1; });
    Contract mixed("FAILOVERSTATE", "", FMT_DOUBLE, 1, 8);
    EXPECT_EQ(mixed.call(failoverStateQuery), 0);
    EXPECT_EQ(mixed.at<double>(0), -1.0);
    Contract two("FAILOVERSTATE", "", FMT_INT32, 2, 8);
    EXPECT_EQ(two.call(failoverStateQuery), 73);
    Contract text("FAILOVERSTATE", "", FMT_NAME16, 1, 16);
    EXPECT_EQ(text.call(failoverStateQuery), 2);
    kosp::hooks::currentFailoverState.install(nullptr);
}

TEST_F(StockHandlers, DeviceGroupsListNamesOfTheModule)
{
    Contract none("DEVGROUPS", "", FMT_NAME64, 4, 4 * 64);
    // With no source of groups installed, the list is empty and the call succeeds, so a client
    // need not treat a server without groups as an error.
    ASSERT_EQ(none.call(deviceGroupsQuery), 0);
    EXPECT_EQ(none.c.returnedSize, 0);

    // Offers three groups, writes no more than the room it is given, and returns the number
    // written. The handler passes on the room of the contract: four places give 3 names, two
    // places give 2.
    kosp::hooks::deviceGroups.install([](const char*, char* names, int room) {
        const char* groups[] = {"MAGNETS", "CAVITIES", "PUMPS"};
        int n = 0;
        for (; n < 3 && n < room; ++n) kosp::detail::copy_fixed(names + 64 * n, 64, groups[n]);
        return n;
    });
    kosp::hooks::groupDeviceMembers.install([](const char*, const char* group, char* names, int room) {
        // The comparison is limited to 64 characters, the width of a name field, since a name that
        // fills it would have no terminator.
        if (std::strncmp(group, "PUMPS", 64) != 0 || room < 1) return 0;
        kosp::detail::copy_fixed(names, 64, "DEV2");
        return 1;
    });
    Contract groups("DEVGROUPS", "", FMT_NAME64, 4, 4 * 64);
    ASSERT_EQ(groups.call(deviceGroupsQuery), 0);
    EXPECT_EQ(groups.c.returnedSize, 3);
    EXPECT_EQ(groups.names(64, 3), (std::vector<std::string>{"MAGNETS", "CAVITIES", "PUMPS"}));
    Contract full("DEVGROUPS", "", FMT_NAME64, 2, 2 * 64);
    ASSERT_EQ(full.call(deviceGroupsQuery), 0);
    EXPECT_EQ(full.c.returnedSize, 2);

    // Here the contract's device field carries the name of the group.
    Contract members("DEVGROUP.MEMBERS", "PUMPS", FMT_NAME64, 4, 4 * 64);
    ASSERT_EQ(members.call(deviceGroupQuery), 0);
    EXPECT_EQ(members.c.returnedSize, 1);
    EXPECT_EQ(members.text(0, 64), "DEV2");

    Contract narrow("DEVGROUPS", "", FMT_NAME32, 4, 4 * 32);
    EXPECT_EQ(narrow.call(deviceGroupsQuery), 2);
    Contract empty("DEVGROUP.MEMBERS", "PUMPS", FMT_NAME64, 0, 64);
    EXPECT_EQ(empty.call(deviceGroupQuery), 73);
    kosp::hooks::deviceGroups.install(nullptr);
    kosp::hooks::groupDeviceMembers.install(nullptr);
}

namespace {
// The lock as the two hooks below see it. They are lambdas without captures, so the state they
// share has to be global.
kosp::hooks::AccessLockState gLock;
}

TEST_F(StockHandlers, AccessLockChecksItsInputAndReportsTheOwner)
{
    // Checked before the hooks are installed: without them there is no lock to ask and the answer
    // is 38.
    Contract unavailable("ACCESSLOCK", "", FMT_NAME32, 3, 3 * 32);
    EXPECT_EQ(unavailable.call(lockAccess), 38);

    gLock = {};
    kosp::hooks::getAccessLock.install([](const char*, kosp::hooks::AccessLockState* s) {
        *s = gLock;
        return 0;
    });
    // A small lock: types 1 and 2 take it for a fixed owner, any other type clears it. It stores
    // the duration as it arrives, so a changed duration in gLock was changed by the handler.
    kosp::hooks::setAccessLock.install([](const char*, const void*, int type, int duration) {
        if (type == 1 || type == 2) {
            kosp::detail::copy_fixed(gLock.user, 16, "OPERATOR");
            kosp::detail::copy_fixed(gLock.address, 64, "127.0.0.1:5000");
            gLock.type = type;
            gLock.duration = duration;
            gLock.setTime = std::time(nullptr);
        } else {
            gLock = {};
        }
        return 0;
    });
    // Writes the lock with write access alone and no output. input() is used and not writing(),
    // which would add read access.
    auto lockWrite = [](int format, int size, std::string bytes) {
        Contract w("ACCESSLOCK", "", FMT_NULL, 0, 0);
        w.c.c.access = ACC_WRITE;
        w.input(format, size, std::move(bytes));
        return w.call(lockAccess);
    };
    auto int16s = [](int16_t a, int16_t b) {
        std::string s(4, '\0');
        std::memcpy(s.data(), &a, 2);
        std::memcpy(s.data() + 2, &b, 2);
        return s;
    };
    // An unknown type gives 37, a missing duration 23 and a float format 2. The type is still 0
    // afterwards, so none of these three reached the hook that takes the lock.
    EXPECT_EQ(lockWrite(FMT_INT16, 2, int16s(4, 10)), 37);
    EXPECT_EQ(lockWrite(FMT_INT16, 1, int16s(1, 10)), 23);
    EXPECT_EQ(lockWrite(FMT_FLOAT, 2, std::string(8, '\0')), 2);
    EXPECT_EQ(gLock.type, 0);
    ASSERT_EQ(lockWrite(FMT_INT16, 2, int16s(1, 600)), 0);
    EXPECT_EQ(gLock.type, 1);
    EXPECT_EQ(gLock.duration, 60);   // bounded to a minute

    Contract owner("ACCESSLOCK", "", FMT_NAME32, 3, 3 * 32);
    ASSERT_EQ(owner.call(lockAccess), 0);
    EXPECT_EQ(owner.names(32, 2), (std::vector<std::string>{"OPERATOR", "127.0.0.1:5000"}));
    const std::string left = owner.text(64, 32);
    // The time left is counted in whole seconds from the moment the lock was set. If the clock
    // ticks between the write and the read, 59 is as right as 60.
    EXPECT_TRUE(left == "60 sec remaining" || left == "59 sec remaining") << left;

    Contract four("ACCESSLOCK", "", FMT_NAME32, 4, 4 * 32);
    EXPECT_EQ(four.call(lockAccess), 73);
    Contract number("ACCESSLOCK", "", FMT_INT32, 1, 4);
    EXPECT_EQ(number.call(lockAccess), 2);

    // 32-bit values are taken as well as 16-bit ones. Eight zero bytes are type 0 and duration 0,
    // which releases the lock.
    ASSERT_EQ(lockWrite(FMT_INT32, 2, std::string(8, '\0')), 0);
    EXPECT_EQ(gLock.type, 0);
    kosp::hooks::getAccessLock.install(nullptr);
    kosp::hooks::setAccessLock.install(nullptr);
}

// A new lock is logged apart only while commands are not logged to the log
// file.
TEST_F(StockHandlers, AccessLockIsLoggedApartWithoutCommandLogging)
{
    char logTemplate[] = "/tmp/kosp_stock_lock_log_XXXXXX";
    const std::string log = mkdtemp(logTemplate);
    ASSERT_EQ(SetFecLogPath((log + "/").c_str()), 0);
    gIsRunningAsServer = 1;   // the log is written
    gLock = {};
    kosp::hooks::getAccessLock.install([](const char*, kosp::hooks::AccessLockState* s) {
        *s = gLock;
        return 0;
    });
    kosp::hooks::setAccessLock.install([](const char*, const void*, int type, int) {
        gLock.type = type;
        return 0;
    });
    auto lock = [](int16_t type) {
        Contract w("ACCESSLOCK", "", FMT_NULL, 0, 0);
        w.c.c.access = ACC_WRITE;
        const int16_t values[2] = {type, 10};
        w.input(FMT_INT16, 2, std::string(reinterpret_cast<const char*>(values), 4));
        return w.call(lockAccess);
    };
    // Takes and releases the lock twice, first with command logging on and then with it off. The
    // second round alone may leave the separate line, which is why exactly one is expected below.
    for (const int commands : {1, 0}) {
        SetPutCommandsInFeclog(commands);
        ASSERT_EQ(lock(1), 0);
        ASSERT_EQ(lock(0), 0);
    }
    // Logging and the server flag are put back before the file is read, as later tests share both.
    SetPutCommandsInFeclog(1);
    gIsRunningAsServer = 0;
    kosp::hooks::getAccessLock.install(nullptr);
    kosp::hooks::setAccessLock.install(nullptr);
    std::ifstream in(log + "/fec.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t lines = 0;
    for (size_t at = text.find("ACCESSLOCK 1 (10 seconds) called from"); at != std::string::npos;
         at = text.find("ACCESSLOCK 1 (10 seconds) called from", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    std::filesystem::remove_all(log);
}

TEST_F(StockHandlers, AliasesStandForTheirProperty)
{
    ASSERT_EQ(server::SetSystemAlias("SINUS", "SINE"), 0);
    Contract rows("PROPS", "", FMT_STRUCT, 4 * 432, 4 * 432, "PRPQSr4");
    rows.input(FMT_CHAR, 5, "SINUS");
    ASSERT_EQ(rows.call(propsQuery), 0);
    ASSERT_EQ(rows.c.returnedSize, 2 * 432);
    // Both records carry the alias that was asked for and not SINE, so a client finds the name it
    // knows.
    EXPECT_EQ(rows.text(0, 32), "SINUS");
    EXPECT_EQ(rows.text(432, 32), "SINUS");

    Contract meta("METAPROPS", "", FMT_NAME64, 20, 20 * 64);
    meta.input(FMT_CHAR, 5, "SINUS");
    ASSERT_EQ(meta.call(metapropsQuery), 0);
    // Makes sure that there is something to check, since the loop below would pass on an empty
    // list.
    ASSERT_GT(meta.c.returnedSize, 0);
    for (const std::string& name : meta.names(64, meta.c.returnedSize))
        EXPECT_EQ(name.rfind("SINUS", 0), 0u) << name;

    // An alias of a meta-property is taken as the name it is.
    ASSERT_EQ(server::SetSystemAlias("SINE_UNITS", "SINE.EGU"), 0);
    Contract none("PROPS", "", FMT_NAME64, 4, 4 * 64);
    none.input(FMT_CHAR, 10, "SINE_UNITS");
    EXPECT_EQ(none.call(propsQuery), 161);
}

// Calls on the service module are answered silently on the wire, so their
// refusals are checked here.
TEST_F(StockHandlers, ServerAddressOfTheServiceModule)
{
    struct Case {
        std::vector<std::string> names;
        int code;
    };
    // The three names are context, module and export. A module or an export is enough to find the
    // server, and the context may be left empty, but if given it has to match. Case does not
    // matter.
    const Case cases[] = {
        {{"", "", ""}, 103},            // neither module nor export
        {{"OTHER", "DEMEQM", ""}, 103}, // another context
        {{"", "NOEQM", ""}, 103},
        {{"ctx", "DEMEQM", ""}, 0},
        {{"", "", "demo"}, 0},
    };
    std::strcpy(server::gDeviceContext, "CTX");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.names[1] + "/" + k.names[2]);
        Contract a("SRVADDR", "", FMT_NAME32, 5, 5 * 32);
        // The request goes to the service module, for which no registered entry exists, so the
        // module pointer is cleared too.
        kosp::detail::copy_fixed(a.c.c.eqm, 8, "_SRV__");
        a.c.module = nullptr;
        std::string in(3 * 32, '\0');
        // Each name overwrites as many characters as it has, so the string keeps its 96 bytes and
        // the next field still begins at a multiple of 32.
        for (size_t i = 0; i < 3; ++i) in.replace(32 * i, k.names[i].size(), k.names[i]);
        a.input(FMT_NAME32, 3, in);
        EXPECT_EQ(a.call(getSrvAddressParams), k.code);
        if (k.code == 0) {
            // The fourth name, at byte 96, is the module that was found. It is filled in even when
            // the request named nothing but the export.
            EXPECT_EQ(a.text(3 * 32, 32), "DEMEQM");
        }
    }
    Contract two("SRVADDR", "", FMT_NAME32, 5, 5 * 32);
    kosp::detail::copy_fixed(two.c.c.eqm, 8, "_SRV__");
    two.input(FMT_NAME32, 2, std::string(64, '\0'));
    EXPECT_EQ(two.call(getSrvAddressParams), 73);
}

TEST_F(StockHandlers, RegisteredCodesListedFromTheLastElement)
{
    ASSERT_EQ(RegisterErrorCode(600, "first", "first code"), 0);
    ASSERT_EQ(RegisterErrorCode(601, "second", "second code"), 0);
    ASSERT_EQ(RegisterErrorCode(602, "third", "third code"), 0);
    Contract list("SRVERRORTEXT", "", FMT_NAME32I, 2, 2 * 36);
    ASSERT_EQ(list.call(getErrorDescription), 0);
    EXPECT_EQ(list.c.returnedSize, 2);
    // An entry is 36 bytes, 32 of text and then the code, so the codes are at 32 and 36 + 32 = 68.
    // Three codes compete for two places, and the test accepts any two different ones of them.
    std::vector<int> codes = {list.at<int32_t>(32), list.at<int32_t>(68)};
    for (int code : codes) EXPECT_TRUE(code >= 600 && code <= 602) << code;
    EXPECT_NE(codes[0], codes[1]);
    Contract text("SRVERRORTEXT", "", FMT_CHAR, 8, 8);
    int32_t code = 601;
    text.input(FMT_INT32, 1, std::string(reinterpret_cast<char*>(&code), 4));
    ASSERT_EQ(text.call(getErrorDescription), 0);
    EXPECT_EQ(text.text(0, 8), "second");
    // The table of registered codes is shared by the whole process, so the three are removed
    // again.
    freeErrorTable();
}

// File names of the file stock properties, by the rule of
// FEC_FILES_ALLOW_SCAN, with the log directory and the home apart.
// The contract listing takes its record from the tag, else from the size;
// a size that holds no record is refused, one that fits neither answers
// nothing.
TEST_F(StockHandlers, ContractListingsNeedRoomForOneRecord)
{
    // The size is 0 with each tag, so there is no room for a record and the answer is 23, whether
    // or not the tag names one.
    for (const char* tag : {"", "CTQSr4", "CONQS"}) {
        Contract none("CONTRACTS", "", FMT_STRUCT, 0, 8, tag);
        EXPECT_EQ(none.call(contractsQuery), 23) << tag;
    }
    Contract odd("CONTRACTS", "", FMT_STRUCT, 100, 100);
    EXPECT_EQ(odd.call(contractsQuery), 0);
    EXPECT_EQ(odd.c.returnedSize, 0);
}

TEST_F(StockHandlers, FileAccessRule)
{
    char logTemplate[] = "/tmp/kosp_stock_log_XXXXXX";
    char homeTemplate[] = "/tmp/kosp_stock_home_XXXXXX";
    const std::string log = mkdtemp(logTemplate);
    const std::string home = mkdtemp(homeTemplate);
    ASSERT_EQ(SetFecLogPath((log + "/").c_str()), 0);
    ASSERT_EQ(SetFecHome(home.c_str()), 0);
    mkdir((log + "/sub").c_str(), 0755);
    std::ofstream(log + "/sub/y.log") << "y";
    std::ofstream(log + "/fec.log") << "log";
    // Three kinds of link: a file outside, a directory outside, and one that leads back to a file
    // in the log directory. The first two have to be refused under each rule, the last may be read
    // when the rule is 1 or 2.
    ASSERT_EQ(symlink("/etc/hostname", (log + "/link.log").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (log + "/out").c_str()), 0);
    ASSERT_EQ(symlink((log + "/fec.log").c_str(), (log + "/in.log").c_str()), 0);
    struct Case {
        std::string name;
        int rule0, rule1, rule2;
    };
    // The columns are the answers under rules 0, 1 and 2, where 0 allows and 72 refuses. Rule 0
    // takes nothing but the plain name fec.log, in either case. Rules 1 and 2 agree here: a place
    // inside the log directory or the home is allowed, even if no such file exists, and one that
    // leaves them is refused, by ".." or by a link.
    const Case cases[] = {
        {"fec.log", 0, 0, 0},
        {"FEC.LOG", 0, 0, 0},
        {"./fec.log", 72, 0, 0},
        {"error.log", 72, 0, 0},
        {"./x", 72, 0, 0},
        {"../x", 72, 72, 72},
        {"a/../../x", 72, 72, 72},
        {"sub/x", 72, 0, 0},
        {"./sub/x", 72, 0, 0},
        {log + "/x", 72, 0, 0},
        {home + "/devices.csv", 72, 0, 0},
        {home + "/../x", 72, 72, 72},
        {"/etc/hostname", 72, 72, 72},
        {"link.log", 72, 72, 72},
        {"out/hostname", 72, 72, 72},
        {"in.log", 72, 0, 0},
        {"sub/y.log", 72, 0, 0},
        {"sub/../../x", 72, 72, 72},
        {"", 72, 72, 72},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int expected[] = {k.rule0, k.rule1, k.rule2};
        for (int rule = 0; rule < 3; ++rule) {
            SetLogFileAllowScan(rule);
            std::string path;
            EXPECT_EQ(isAllowedLogFileAccess(k.name.c_str(), &path), expected[rule]) << "rule " << rule;
        }
    }
    // The real place is what the file is read from.
    const std::string real = std::filesystem::canonical(log).string();
    // The returned path has links and "." resolved: in.log gives the place of fec.log. The
    // expected directory is resolved too, since the temporary directory may itself be reached
    // through a link.
    for (const auto& [name, place] : {std::pair<std::string, std::string>{"sub/y.log", "/sub/y.log"},
                                      {"./fec.log", "/fec.log"},
                                      {"in.log", "/fec.log"}}) {
        std::string path;
        ASSERT_EQ(isAllowedLogFileAccess(name.c_str(), &path), 0) << name;
        EXPECT_EQ(path, real + place) << name;
    }
    SetLogFileAllowScan(0);
    // remove_all deletes the links themselves and does not follow them, so what they point to
    // outside stays untouched.
    std::filesystem::remove_all(log);
    std::filesystem::remove_all(home);
}

namespace {
// Counts runs of the module's initialisation, so a test can tell whether a call was carried out
// and not just which code it returned.
std::atomic<int> gInits{0};
void countInit(void*) { ++gInits; }
} // namespace

// One call of a shared write contract serves every client attached to it:
// the administrator check holds for each of them, whichever joined first.
TEST_F(StockHandlers, RemoteAdministrationChecksEveryCallerServed)
{
    char homeTemplate[] = "/tmp/kosp_stock_admins_XXXXXX";
    const std::string home = mkdtemp(homeTemplate);
    ASSERT_EQ(SetFecHome(home.c_str()), 0);
    // The order matters: the home is set first, then the file is written there, and then getAdmins
    // reads it. The first line is the column title, so BOSS is the one administrator.
    std::ofstream(home + "/admins.csv") << "USERS\nBOSS\n";
    ASSERT_EQ(server::getAdmins(), 0);
    server::SetAllowRemoteManagement(1);
    installStockServices();
    const StockHandler srvInit = getStockHandler(getStockPropertyIndex("SRVINIT"));
    server::getExportListItem("DEMEQM")->initFunction = countInit;

    server::ClnTblEntry boss{}, eve{};
    kosp::detail::copy_fixed(boss.peer.name, sizeof boss.peer.name, "BOSS");
    kosp::detail::copy_fixed(eve.peer.name, sizeof eve.peer.name, "EVE");
    struct Case {
        const char* what;
        std::vector<server::ClnTblEntry*> clients;   // the newest consumer first
        int code;
    } cases[] = {
        {"administrator alone", {&boss}, 0},
        {"other caller alone", {&eve}, 105},
        {"other caller joined the administrator's call", {&eve, &boss}, 105},
        {"administrator joined the other caller's call", {&boss, &eve}, 105},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Contract init("SRVINIT", "", FMT_NULL, 0, 0);
        init.writing(FMT_NULL, 0, "");
        // writing() pads even an empty text to 64 bytes. Clearing it makes call() pass a null
        // pointer, as for a command without input.
        init.in.clear();
        // Sized once and not grown afterwards, because the entries are linked by their addresses
        // and growing the vector would move them.
        std::vector<server::ContractConsumer> consumers(k.clients.size());
        for (size_t i = 0; i < consumers.size(); ++i) {
            consumers[i].client = k.clients[i];
            consumers[i].next = i + 1 < consumers.size() ? &consumers[i + 1] : nullptr;
        }
        init.c.consumers = consumers.data();
        init.c.nconsumers = static_cast<int16_t>(consumers.size());
        gInits = 0;
        EXPECT_EQ(init.call(srvInit), k.code);
        // A refused call must not have run the initialisation, and an allowed one runs it once,
        // however many clients are attached.
        EXPECT_EQ(gInits.load(), k.code == 0 ? 1 : 0);
        // Detached before the vector goes out of scope at the end of the round, so the contract
        // does not keep a pointer to freed entries.
        init.c.consumers = nullptr;
    }

    for (int id = 0; id < static_cast<int>(StockHandlerId::count); ++id)
        installStockHandler(static_cast<StockHandlerId>(id), nullptr);
    kosp::stock::hooks::channelGateMode.install(nullptr);
    kosp::hooks::isStockProperty.install(nullptr);
    kosp::hooks::isMetaProperty.install(nullptr);
    server::SetAllowRemoteManagement(0);
    server::detail::resetAccess();
    std::filesystem::remove_all(home);
}

namespace {
// Builds a client from a user name and an IPv4 address. The port is the same for all, so the tests
// tell clients apart by name and address.
server::ClnTblEntry clientAt(const char* user, const char* address)
{
    server::ClnTblEntry e{};
    kosp::detail::copy_fixed(e.peer.name, sizeof e.peer.name, user);
    auto* a = reinterpret_cast<sockaddr_in*>(&e.peer.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(5000);
    inet_pton(AF_INET, address, &a->sin_addr);
    return e;
}

// The consumers of a shared call, the newest first.
struct Consumers {
    std::vector<server::ContractConsumer> list;
    // Links the clients in the order given and attaches them to the contract. The list has its
    // full size from the start, since the entries point at one another.
    Consumers(server::ContractListEntry& c, std::vector<server::ClnTblEntry*> clients) : list(clients.size())
    {
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].client = clients[i];
            list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        }
        c.consumers = list.empty() ? nullptr : list.data();
        c.nconsumers = static_cast<int16_t>(list.size());
        contract = &c;
    }
    // Detaches the list from the contract. A Consumers object therefore has to be declared after
    // its contract, so that it is destroyed first.
    ~Consumers() { contract->consumers = nullptr; }
    server::ContractListEntry* contract;
};

// The caller last passed to the lock hook, kept to check which of several clients becomes the
// owner.
const void* gLockCaller = nullptr;
} // namespace

// A peer's message is one line in the debug output and its file too.
TEST_F(StockHandlers, MessageIsOneLineInTheDebugOutput)
{
    FILE* debugFile = std::tmpfile();
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    Contract m("MESSAGE", "", FMT_NULL, 0, 0);
    // After the line break the text looks like a log line with its own time. If the break were
    // passed on, a reader of the output could not tell it from a real one.
    const std::string text = "hello\n17.12.26 00:00:00.000 CET FORGED";
    m.writing(FMT_CHAR, static_cast<int>(text.size()), text);
    EXPECT_EQ(m.call(msgDisplay), 0);
    // The debug output is taken off the file before the file is read and closed, so nothing can
    // write to it afterwards. The rewind is also required by C between writing a stream and
    // reading it.
    kosp::detail::setDebugFile(nullptr);
    std::rewind(debugFile);
    std::string shown;
    for (int ch; (ch = std::fgetc(debugFile)) != EOF;) shown += static_cast<char>(ch);
    std::fclose(debugFile);
    // The line break arrives as "?", so the message stays on one line, and the line ends after the
    // whole text.
    EXPECT_NE(shown.find("hello?17.12.26 00:00:00.000 CET FORGED\n>"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\n17.12.26"), std::string::npos) << shown;
}

// The name server's message and the access lock judge each client a shared
// write serves as itself, whichever joined last.
TEST_F(StockHandlers, MessageAndLockJudgeEveryCallerServed)
{
    ASSERT_EQ(SetNameServerAddress("127.0.0.2"), 0);
    ASSERT_GT(numNameServers.load(), 0);
    gDieOnAddrInUse = 1;
    // The name server is known by name and address together: "elsewhere" has the right name at
    // another address, and "eve" has the right address under another name. Neither may stop the
    // server.
    server::ClnTblEntry ens = clientAt("ENS", "127.0.0.2"), elsewhere = clientAt("ENS", "127.0.0.3"),
                        eve = clientAt("EVE", "127.0.0.2"), alice = clientAt("ALICE", "127.0.0.4"),
                        bob = clientAt("BOB", "127.0.0.5");
    struct MessageCase {
        const char* what;
        std::vector<server::ClnTblEntry*> clients;
        bool stops;
    } messages[] = {
        {"the name server", {&ens}, true},
        {"a name server elsewhere", {&elsewhere}, false},
        {"another client joined the name server's message", {&eve, &ens}, true},
        {"the name server joined another client's message", {&ens, &eve}, true},
        {"neither is the name server", {&eve, &elsewhere}, false},
    };
    for (const MessageCase& k : messages) {
        SCOPED_TRACE(k.what);
        Contract m("MESSAGE", "", FMT_NULL, 0, 0);
        m.writing(FMT_CHAR, 26, "DEMOFEC in use by 10.0.0.1");
        Consumers consumers(m.c, k.clients);
        // Both flags are cleared for each case, since a stop asked by the case before would
        // otherwise count for this one.
        ServerExitCondition = 0;
        server::gHaltOnCycleHalt = 0;
        // The answer is 0 whether or not the message is acted on. Only the flags show the
        // difference, and a stop also sets the exit code to 1.
        EXPECT_EQ(m.call(msgDisplay), 0);
        EXPECT_EQ(ServerExitCondition.load(), k.stops ? 1 : 0);
        EXPECT_EQ(server::gHaltOnCycleHalt.load(), k.stops ? 1 : 0);
        if (k.stops) {
            EXPECT_EQ(server::gSystemExitCode.load(), 1);
        }
    }

    gLock = {};
    kosp::hooks::getAccessLock.install([](const char*, kosp::hooks::AccessLockState* s) {
        *s = gLock;
        return 0;
    });
    // Remembers the caller and sets the type, with 3 clearing the lock like 0. It makes no checks
    // of its own, so a refusal in the cases below comes from the handler.
    kosp::hooks::setAccessLock.install([](const char*, const void* caller, int type, int) {
        gLockCaller = caller;
        gLock.type = type == 3 ? 0 : type;
        return 0;
    });
    struct LockCase {
        const char* what;
        int standing;   // the lock's type before the call
        int16_t type;
        std::vector<server::ClnTblEntry*> clients;
        int code;
    } locks[] = {
        {"one caller takes the lock", 0, 1, {&alice}, 0},
        {"two callers cannot both own it", 0, 1, {&bob, &alice}, 105},
        {"nor an exclusive one", 1, 2, {&alice, &bob}, 105},
        {"a shared lock is cleared by any callers", 1, 0, {&bob, &alice}, 0},
        {"an exclusive lock is not cleared for several callers", 2, 0, {&bob, &alice}, 105},
    };
    for (const LockCase& k : locks) {
        SCOPED_TRACE(k.what);
        gLock = {};
        gLock.type = k.standing;
        gLockCaller = nullptr;
        Contract w("ACCESSLOCK", "", FMT_NULL, 0, 0);
        const int16_t values[2] = {k.type, 30};
        w.writing(FMT_INT16, 2, std::string(reinterpret_cast<const char*>(values), 4));
        Consumers consumers(w.c, k.clients);
        EXPECT_EQ(w.call(lockAccess), k.code);
        // On success the hook was given the first consumer as its caller. On a refusal the
        // standing lock has to be exactly as before.
        if (k.code == 0) EXPECT_EQ(gLockCaller, k.clients.front());
        else EXPECT_EQ(gLock.type, k.standing);
    }
    kosp::hooks::getAccessLock.install(nullptr);
    kosp::hooks::setAccessLock.install(nullptr);
    ServerExitCondition = 0;
    server::gHaltOnCycleHalt = 0;
}

// A module that answers from a query function keeps its units: a write is
// refused whether or not the module lists the name, and a read of a name
// it does not list is refused as an unknown property.
TEST_F(StockHandlers, AModuleWithAQueryFunctionRefusesUnitWrites)
{
    ASSERT_EQ(server::RegisterPropertyQueryFunction("DEMEQM", voltageOnly, 1), 0);
    const float limits[2] = {-5, 5};
    const struct {
        const char* name;
        // The number of limits sent: two for .EGU and one for .MIN, as those names take them. Code
        // 73 can also mean a wrong count, and these counts rule that out.
        int values;
    } writes[] = {{"VOLTAGE.EGU", 2}, {"NOSUCH.EGU", 2}, {"NOSUCH.MIN", 1}};
    for (const auto& w : writes) {
        Contract set(w.name, "DEV0", FMT_FLOAT, 0, 0);
        set.writing(FMT_FLOAT, w.values, std::string(reinterpret_cast<const char*>(limits), sizeof limits));
        EXPECT_EQ(set.call(EGUQueryFunction), 73) << w.name;
    }
    Contract units("NOSUCH.EGU", "DEV0", FMT_NAME16, 1, 16);
    EXPECT_EQ(units.call(EGUQueryFunction), 36);
}
