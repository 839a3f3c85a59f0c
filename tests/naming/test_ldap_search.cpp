// The search forms against a real slapd with the test directory
// (tests/fixtures/slapd/ens_test.ldif). The server lists the children of an
// entry by the length of their RDN and then by its bytes, which fixes the
// order of the answers below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "varim/naming/ldap_connection.h"
#include "varim/values/eq_errors.h"

namespace varim {
namespace {

// "F/D/L/P STATUS" for each answer, in order.
std::vector<std::string> summary(const std::vector<EnsInfo>& answers) {
    std::vector<std::string> out;
    for (const auto& a : answers)
        out.push_back(a.facility + "/" + a.device + "/" + a.location + "/" + a.property + " " + to_string(a.status));
    return out;
}

using Lines = std::vector<std::string>;

class LdapSearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new test::SlapdFixture();
        connection = new LdapConnection(server->uri(), {});
    }
    static void TearDownTestSuite() {
        delete connection;
        delete server;
    }

    static std::string error_of(tovik::string_view f, tovik::string_view d, tovik::string_view l,
                                tovik::string_view p) {
        try {
            connection->search(f, d, l, p);
        } catch (const Error& e) {
            return e.what();
        }
        return "(no exception)";
    }

    static test::SlapdFixture* server;
    static LdapConnection* connection;
};

test::SlapdFixture* LdapSearchTest::server = nullptr;
LdapConnection* LdapSearchTest::connection = nullptr;

struct Case {
    const char* f;
    const char* d;
    const char* l;
    const char* p;
    Lines expected;
};

TEST_F(LdapSearchTest, ClassifiedAnswers) {
    const Case cases[] = {
        // Nothing to search for.
        {"", "", "", "", {}},
        // Facility patterns.
        {"T*",
         "",
         "",
         "",
         {"TEST.BAD/// FACILITY_COMPLETE", "TEST.RPC/// FACILITY_COMPLETE", "TEST.ZMQ/// FACILITY_COMPLETE",
          "TST.KOSP/// FACILITY_COMPLETE", "TEST,SP/// FACILITY_COMPLETE", "TEST.DEVSRV/// FACILITY_COMPLETE"}},
        {"*ZMQ", "IGNORED", "", "", {"TEST.ZMQ/// FACILITY_COMPLETE"}},
        // Devices of a facility, also a pattern.
        {"TEST.RPC",
         "",
         "",
         "",
         {"TEST.RPC/ODD// DEVICES_COMPLETE", "TEST.RPC/DEV1// DEVICES_COMPLETE", "TEST.RPC/SINGLE// DEVICES_COMPLETE",
          "TEST.RPC/ALIASDEV// DEVICES_COMPLETE", "TEST.RPC/PATTERNS// DEVICES_COMPLETE"}},
        {"TEST.RPC", "*DEV*", "", "", {"TEST.RPC/DEV1// DEVICES_COMPLETE", "TEST.RPC/ALIASDEV// DEVICES_COMPLETE"}},
        // A device in every facility (subtree search: the location entries
        // carry the device name too).
        {"",
         "ZDEV",
         "",
         "",
         {"TEST.ZMQ/ZDEV// DEVICES_COMPLETE", "TEST.ZMQ/ZDEV/ZLOC1/ DEVICES_COMPLETE",
          "TEST.ZMQ/ZDEV/ZLOC2/ DEVICES_COMPLETE"}},
        // The kosp facility: its "@" entry stands for every device.
        {"TST.KOSP", "", "", "", {"TST.KOSP/*// KOSP_PROCEED"}},
        {"TST.KOSP", "AB*", "", "", {"TST.KOSP/AB*// KOSP_PROCEED"}},
        {"TST.KOSP", "ANY", "", "", {"TST.KOSP/ANY/*/ KOSP_PROCEED"}},
        {"TST.KOSP", "ANY", "L*", "", {"TST.KOSP/ANY/L*/ KOSP_PROCEED"}},  // the pattern becomes the location
        {"TST.KOSP", "ANY", "LOC", "PROP", {"TST.KOSP/ANY/LOC/PROP KOSP_PROCEED"}},
        // Location listings: aliases, offline entries, duplicates once.
        {"TEST.RPC",
         "DEV1",
         "",
         "",
         {"TEST.RPC/DEV1/LOC1/ VARIM_LOCATION", "TEST.RPC/DEV1/LOC2/ VARIM_LOCATION",
          "TEST.RPC/DEV1/XLOC/ VARIM_LOCATION", "TEST.RPC/DEV1/LOCOFF/ VARIM_LOCATION",
          "TEST.RPC/DEV1/LOCALIAS/ VARIM_ALIAS_LOCATION"}},
        {"TEST.RPC",
         "DEV1",
         "LOC*",
         "",
         {"TEST.RPC/DEV1/LOC1/ VARIM_LOCATION", "TEST.RPC/DEV1/LOC2/ VARIM_LOCATION",
          "TEST.RPC/DEV1/LOCOFF/ VARIM_LOCATION", "TEST.RPC/DEV1/LOCALIAS/ VARIM_ALIAS_LOCATION"}},
        {"TEST.RPC", "DEV1", "*OFF", "", {"TEST.RPC/DEV1/LOCOFF/ VARIM_LOCATION"}},
        // Pattern rules; the entry without a location is always listed.
        {"TEST.RPC",
         "PATTERNS",
         "AB*",
         "",
         {"TEST.RPC/PATTERNS/ABY/ VARIM_LOCATION", "TEST.RPC/PATTERNS/ABZ/ VARIM_LOCATION",
          "TEST.RPC/PATTERNS// VARIM_LOCATION"}},
        {"TEST.RPC", "PATTERNS", "*AB", "", {"TEST.RPC/PATTERNS/XAB/ VARIM_LOCATION", "TEST.RPC/PATTERNS// VARIM_LOCATION"}},
        {"TEST.RPC",
         "PATTERNS",
         "A*Z",
         "",
         {"TEST.RPC/PATTERNS/AZ/ VARIM_LOCATION", "TEST.RPC/PATTERNS/ABZ/ VARIM_LOCATION",
          "TEST.RPC/PATTERNS// VARIM_LOCATION"}},
        {"TEST.RPC", "PATTERNS", "A*B*", "", {"TEST.RPC/PATTERNS/A*BQ/ VARIM_LOCATION", "TEST.RPC/PATTERNS// VARIM_LOCATION"}},
        // Unknown protocols stay unclassified.
        {"TEST.RPC", "ODD", "*", "", {"TEST.RPC/ODD/T1/ UNSET"}},
        // A server of the whole device: found by the fallback below the facility.
        {"TEST.DEVSRV", "DSRV", "*", "", {"TEST.DEVSRV/DSRV// VARIM_LOCATION"}},
        {"TEST.DEVSRV", "DSRV", "ANY", "P", {"TEST.DEVSRV/DSRV/ANY/P VARIM_COMPLETE"}},
        // EPICS locations.
        {"EPICS.TEST",
         "EDEV",
         "",
         "",
         {"EPICS.TEST/EDEV/ELOC/ EPICS_LOCATION_PROCEED", "EPICS.TEST/EDEV/ELOC2/ EPICS_LOCATION_PROCEED"}},
        // One location, property with and without wildcard.
        {"TEST.RPC", "DEV1", "LOC1", "P", {"TEST.RPC/DEV1/LOC1/P VARIM_COMPLETE"}},
        {"TEST.RPC", "DEV1", "LOC1", "P*", {"TEST.RPC/DEV1/LOC1/P* VARIM_PROPERTY"}},
        {"TEST.RPC", "DEV1", "LOCALIAS", "P", {"TEST.RPC/DEV1/LOCALIAS/P VARIM_ALIAS_COMPLETE"}},
        {"TEST.RPC", "DEV1", "LOCALIAS", "*", {"TEST.RPC/DEV1/LOCALIAS/* VARIM_ALIAS_PROPERTY"}},
        {"TEST.ZMQ", "ZDEV", "ZLOC2", "P", {"TEST.ZMQ/ZDEV/ZLOC2/P VARIM_COMPLETE"}},
        // A single location entry answers for any location name.
        {"TEST.RPC", "SINGLE", "OTHER", "P", {"TEST.RPC/SINGLE/OTHER/P VARIM_COMPLETE"}},
        {"TEST.RPC", "ALIASDEV", "AL1", "P", {"TEST.RPC/ALIASDEV/AL1/P VARIM_ALIAS_COMPLETE"}},
        {"TEST.RPC", "ALIASDEV", "AL1", "P*", {"TEST.RPC/ALIASDEV/AL1/P* VARIM_ALIAS_PROPERTY"}},
        // EPICS records: fields below the record entry, "GEN" adds nothing.
        {"EPICS.TEST",
         "EDEV",
         "ELOC",
         "REC1*",
         {"EPICS.TEST/EDEV/ELOC/REC1 EPICS_PROPERTIES_PROCEED", "EPICS.TEST/EDEV/ELOC/REC1VAL EPICS_PROPERTIES_PROCEED",
          "EPICS.TEST/EDEV/ELOC/REC1STAT EPICS_PROPERTIES_PROCEED"}},
        {"EPICS.TEST", "EDEV", "ELOC", "REC1VAL", {"EPICS.TEST/EDEV/ELOC/REC1VAL EPICS_PROPERTIES_PROCEED"}},
        {"EPICS.TEST", "EDEV", "ELOC", "R*T", {"EPICS.TEST/EDEV/ELOC/REC1STAT EPICS_PROPERTIES_PROCEED"}},
        // rectype names the record in place of the property.
        {"EPICS.TEST", "EDEV", "ELOC2", "PV2V*", {"EPICS.TEST/EDEV/ELOC2/PV2VAL EPICS_PROPERTIES_PROCEED"}},
        // One EPICS location without wildcard: left unresolved.
        {"EPICS.TEST", "EONE", "EL", "REC1", {"EPICS.TEST/EONE/EL/REC1 UNSET"}},
        {"EPICS.TEST", "EONE", "EL", "*VAL", {"EPICS.TEST/EONE/EL/REC1VAL EPICS_PROPERTIES_PROCEED"}},
        // Names that need escaping in DNs, from the caller and from the directory.
        {"TEST,SP", "#D+E", "*", "", {"TEST,SP/#D+E/LS1/ VARIM_LOCATION"}},
        {"TEST,SP", "ECDEV", "ECL", "R,X*", {"TEST,SP/ECDEV/ECL/R,X EPICS_PROPERTIES_PROCEED"}},
        // Missing entries give empty answers.
        {"TEST.NONE", "D", "*", "", {}},
        {"TEST.NONE", "D", "L", "P", {}},
        {"TEST.RPC", "NODEV", "*", "", {}},
        // Filter values cannot widen a search.
        {"x)(facility=*", "", "", "", {}},
        {"TEST.RPC", "x)(facility=*", "", "", {}},
        {"TEST.RPC", "NODEV)(server-mask=*", "*", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(connection->search(c.f, c.d, c.l, c.p)), c.expected)
            << "search('" << c.f << "', '" << c.d << "', '" << c.l << "', '" << c.p << "')";
}

TEST_F(LdapSearchTest, AnswersKeepTheDirectoryValues) {
    const auto locations = connection->search("TEST.RPC", "DEV1", "LOC*", "");
    ASSERT_EQ(locations.size(), 4u);
    // LOC1 comes from its first entry, not from the replica.
    EXPECT_EQ(locations[0].host, std::string("host1.example"));
    EXPECT_EQ(locations[0].index, 2u);
    EXPECT_EQ(locations[1].zmq_port, std::uint16_t{50002});
    EXPECT_EQ(locations[2].ens_status, 1u);  // offline
    EXPECT_EQ(locations[3].ens_status, 2147483648u);  // alias
    EXPECT_EQ(locations[3].channel, std::string("TEST.RPC/DEV1/LOC1"));

    const auto field = connection->search("EPICS.TEST", "EDEV", "ELOC", "REC1VAL");
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(field[0].desc, std::string("value"));
    EXPECT_EQ(field[0].type, 2u);
    EXPECT_EQ(field[0].monitor, 1u);
    EXPECT_EQ(field[0].name, std::string("VAL"));
    EXPECT_EQ(field[0].channel, std::string("IOC1:"));
    EXPECT_FALSE(field[0].rectype.has_value());

    const auto listed = connection->search("EPICS.TEST", "EDEV", "*", "");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].property, "");                   // cleared for EPICS locations
    EXPECT_EQ(listed[1].rectype, std::string("REC1"));  // but the record name stays

    const auto kosp = connection->search("TST.KOSP", "ANY", "LOC", "PROP");
    ASSERT_EQ(kosp.size(), 1u);
    EXPECT_EQ(kosp[0].protocol, KOSP);
    EXPECT_EQ(kosp[0].server_level, ServerLevel::device);
}

TEST_F(LdapSearchTest, UnexpectedAnswersThrow) {
    // One answer of an unknown protocol.
    EXPECT_EQ(error_of("TEST.RPC", "ODD", "T1", "P"),
              "Unexpected LDAP-ENS answer. @DEBUGME. 'TEST.RPC/ODD/T1/P' size of LDAP answer: 1");
    // Several answers, none of them the location asked for.
    EXPECT_EQ(error_of("TEST.RPC", "DEV1", "NOPE", "P"), "Unexpected LDAP-ENS answer. @DEBUGME. 'TEST.RPC/DEV1/NOPE/P'");
}

TEST_F(LdapSearchTest, EpicsRecordsOfGivenEntries) {
    EnsInfo p;
    p.location = "L";
    p.property = "REC1";
    EnsInfo other = p;
    other.location = "M";
    EXPECT_EQ(summary(connection->search_epics_location({p, other}, "L", "REC1VAL")),
              Lines{"//L/REC1VAL EPICS_PROPERTIES_PROCEED"});
    EXPECT_EQ(summary(connection->search_epics_location({p, other}, "L", "*")).size(), 3u);
    EXPECT_TRUE(connection->search_epics_location({p}, "X", "*").empty());
    p.property = "NOREC";
    EXPECT_TRUE(connection->search_epics_location({p}, "L", "*").empty());
}

TEST_F(LdapSearchTest, NamedServers) {
    EXPECT_EQ(summary(connection->search_servers({"RPC1._SVR"})),
              (Lines{"TEST.RPC/DEV1/LOC1/ VARIM_LOCATION", "TEST.RPC/DEV1/LOCALIAS/ VARIM_ALIAS_LOCATION",
                     "TEST.RPC/ALIASDEV/AL1/ VARIM_ALIAS_LOCATION"}));
    EXPECT_EQ(summary(connection->search_servers({"RPC5._SVR", "ZMQ*", "NONE"})),
              (Lines{"TEST.RPC/SINGLE/ONLY/ VARIM_LOCATION", "TEST.ZMQ/ZDEV/ZLOC1/ VARIM_LOCATION",
                     "TEST.ZMQ/ZDEV/ZLOC2/ VARIM_LOCATION"}));
    EXPECT_TRUE(connection->search_servers({"x)(server=*"}).empty());
    try {
        connection->search_servers({});
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Need at least one server name to search for.");
    }
}

TEST(LdapSearchRoot, SearchesStayBelowTheConfiguredRoot) {
    test::SlapdFixture server;
    auto settings = get_ldap_settings();
    settings.root_dn = "facility=TEST.ZMQ," + server.root_dn();
    set_ldap_settings(settings);  // the fixture restores the settings
    LdapConnection c(server.uri(), {});
    EXPECT_EQ(c.root_dn(), settings.root_dn);
    EXPECT_TRUE(c.search("", "DEV1", "", "").empty());
    EXPECT_EQ(c.search("", "ZDEV", "", "").size(), 3u);
}

}  // namespace
}  // namespace varim
