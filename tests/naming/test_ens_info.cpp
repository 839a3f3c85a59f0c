/*
 * Pins down the plain-value side of name-service records: how mask bits and enum numbers become
 * levels and texts, how a whole record prints, and when two records are equal. The record tests
 * start from one helper that fills just the four name parts, then set the members under test.
 * Expected strings are compared whole, so field order, labels, spacing and the final newline are
 * all part of the contract.
 */
#include "varim/naming/ens_info.h"

#include <gtest/gtest.h>

#include "varim/values/eq_errors.h"

namespace varim {
namespace {

// Everything but the four name parts keeps its default, which the text and equality tests rely on
// as their starting point.
EnsInfo named(const char* f, const char* d, const char* l, const char* p) {
    EnsInfo info;
    info.facility = f;
    info.device = d;
    info.location = l;
    info.property = p;
    return info;
}

// A level needs exactly one known bit: 3 combines the facility and device bits (1 | 2) and gives
// invalid, as do 0 and the unlisted bit 16.
TEST(ServerLevel, MapsOnlyTheFourSingleBits) {
    const struct {
        unsigned mask;
        ServerLevel level;
    } cases[] = {{0, ServerLevel::invalid},        {1, ServerLevel::facility}, {2, ServerLevel::device},
                 {3, ServerLevel::invalid},        {4, ServerLevel::location}, {5, ServerLevel::invalid},
                 {8, ServerLevel::property},       {16, ServerLevel::invalid}, {4294967295u, ServerLevel::invalid}};
    for (const auto& c : cases) EXPECT_EQ(to_server_level(c.mask), c.level) << c.mask;
}

TEST(ServerLevel, Texts) {
    EXPECT_EQ(to_string(ServerLevel::invalid), "invalid");
    EXPECT_EQ(to_string(ServerLevel::facility), "facility");
    EXPECT_EQ(to_string(ServerLevel::device), "device");
    EXPECT_EQ(to_string(ServerLevel::location), "location");
    EXPECT_EQ(to_string(ServerLevel::property), "property");
    EXPECT_EQ(to_string(static_cast<ServerLevel>(7)), "invalid");
}

TEST(Protocol, TextsAndUnknownNumbers) {
    EXPECT_EQ(to_string(INVALID), "invalid protocol");
    EXPECT_EQ(to_string(VARIM), "VARIM");
    EXPECT_EQ(to_string(KOSP), "KOSP");
    EXPECT_EQ(to_string(EPICS), "EPICS");
    EXPECT_EQ(to_string(TANGO), "TANGO");
    EXPECT_EQ(to_string(VARIMZMQ), "VARIMZMQ");
    // A number without a name prints as signed decimal, so it stays distinguishable from INVALID,
    // which has a text of its own.
    EXPECT_EQ(to_string(static_cast<Protocol>(17)), "17");
    EXPECT_EQ(to_string(static_cast<Protocol>(-3)), "-3");
}

TEST(EnsInfoStatus, TextsAreTheEnumeratorsAndIllegalValuesThrow) {
    EXPECT_EQ(to_string(EnsInfoStatus::UNSET), "UNSET");
    EXPECT_EQ(to_string(EnsInfoStatus::VARIM_ALIAS_COMPLETE), "VARIM_ALIAS_COMPLETE");
    EXPECT_EQ(to_string(EnsInfoStatus::EPICS_PROPERTIES_PROCEED), "EPICS_PROPERTIES_PROCEED");
    // Unlike the other two enums, an illegal status throws. The catch block is there to check that
    // the message carries the offending number.
    for (int value : {12, -1}) {
        try {
            to_string(static_cast<EnsInfoStatus>(value));
            FAIL() << "no exception for " << value;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "ENS_INFO_STATUS illegal " + std::to_string(value));
        }
    }
}

// Unset optionals leave no trace, not even a label, while protocol and status are printed even at
// their defaults.
TEST(EnsInfoText, NewRecord) {
    EXPECT_EQ(to_string(named("F", "D", "L", "P")), "'F/D/L/P' invalid protocol status: UNSET\n");
}

TEST(EnsInfoText, OptionalsInTheirOrder) {
    auto info = named("F", "D", "L", "P");
    info.protocol = VARIM;
    info.host = "H";
    info.rpc_number = 99;
    info.server_level = to_server_level(4);
    info.status = EnsInfoStatus::VARIM_COMPLETE;
    EXPECT_EQ(to_string(info), "'F/D/L/P' VARIM host: H rpc_number: 99 server_level: location status: VARIM_COMPLETE\n");

    auto all = named("F", "D", "L", "P");
    all.protocol = VARIMZMQ;
    all.host = "h";
    all.server = "s";
    all.rpc_number = 1;
    all.zmq_port = 2;
    all.zmq_port_async = 3;
    all.server_level = ServerLevel::device;
    all.channel = "c";
    // 2^31 is one more than a signed 32-bit integer can hold, so this shows the value is printed
    // unsigned.
    all.ens_status = 2147483648u;
    all.rectype = "r";
    all.desc = "d";
    all.type = 4;
    all.monitor = 5;
    // The name has no label, just a colon before it, and comes ahead of the status.
    all.name = "N";
    all.status = EnsInfoStatus::VARIM_LOCATION;
    all.index = 6;
    EXPECT_EQ(to_string(all),
              "'F/D/L/P' VARIMZMQ host: h server: s rpc_number: 1 zmqs: 2 zmqa: 3 server_level: device channel: c"
              " ens_status: 2147483648 rectype: r desc: d type: 4 monitor: 5 : N status: VARIM_LOCATION index: 6\n");
}

TEST(EnsInfoText, IllegalStatusMakesTheWholeTextThrow) {
    auto info = named("F", "D", "L", "P");
    info.status = static_cast<EnsInfoStatus>(12);
    EXPECT_THROW(to_string(info), Error);
    EXPECT_THROW(to_string(std::vector<EnsInfo>{info}), Error);
}

// Records are joined without a separator, because each text already ends in its own newline.
TEST(EnsInfoText, Vectors) {
    EXPECT_EQ(to_string(std::vector<EnsInfo>{}), "EnsInfo vector is empty.\n");
    auto a = named("A", "B", "C", "D");
    auto b = named("E", "F", "G", "H");
    EXPECT_EQ(to_string(std::vector<EnsInfo>{a, b}), to_string(a) + to_string(b));
}

// Each variant changes a single member of a copy, so an inequality can come from that member
// alone.
TEST(EnsInfoEquality, EveryMemberCounts) {
    const auto base = named("F", "D", "L", "P");
    EXPECT_EQ(base, base);

    auto empty_host = base;
    empty_host.host = "";
    EXPECT_NE(base, empty_host);  // empty optional against an empty string

    auto zero_port = base;
    // A port set to 0 differs from one never set.
    zero_port.zmq_port = 0;
    EXPECT_NE(base, zero_port);

    auto other_status = base;
    other_status.status = EnsInfoStatus::KOSP_PROCEED;
    EXPECT_NE(base, other_status);

    auto other_index = base;
    other_index.index = 1;
    EXPECT_NE(base, other_index);
    auto same_index = other_index;
    EXPECT_EQ(other_index, same_index);
}

}  // namespace
}  // namespace varim
