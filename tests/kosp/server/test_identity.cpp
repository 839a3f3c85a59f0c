/*
 * Tests how a server finds its name, port offset and context, registers its exports with a name
 * server and handles failover. Most cases write configuration files into a temporary directory, or
 * call the registration functions, and then read the process-wide variables the server code fills.
 * The registration cases run real passes against a scripted responder on loopback and inspect the
 * records it received, while many failover cases feed poll results straight into the monitor
 * callback. Because that state is shared by the whole process, the fixture resets it before and
 * after each case, and the order of set-up steps matters.
 */
#include "kosp/server/config/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/link_table.h"
#include "kosp/client/name_server.h"
#include "kosp/client/network_probe.h"
#include "kosp/fixtures/name_server_responder.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/server_support.h"

namespace {

using kosp::server::ExportListEntry;
using Responder = kosp::test::NameServerResponder;
using kosp::server::RegisterEquipmentModule;
using kosp::server::RegisterFecInformation;

// Reads a fixed-width field that may fill its width without a terminator: strnlen stops at the
// first zero or at the width, so a full 32-character name is read without running on.
std::string field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Base fixture of the cases here: a clean identity, a private configuration directory and, on
// request, a responder acting as name server.
class Identity : public kosp::test::ServerTest {
protected:
    void SetUp() override
    {
        // Values from the developer's shell would change what the cases see, so they are removed
        // before the base fixture starts.
        for (const char* v : {"KOSP_ENS", "CONTROLENS", "KOSP_STANDALONE", "FEC_LOCATION"}) unsetenv(v);
        ServerTest::SetUp();
        // The identity lives in process-wide variables, so a name learned by an earlier case would
        // otherwise still count as known here.
        kosp::server::detail::resetServerIdentity();
        // The server's configuration lies in its database home (dir());
        // the client's home is elsewhere and holds none of it.
        ASSERT_EQ(SetFecHome(dir().c_str()), 0);
        const std::string client = dir() + "/client";
        mkdir(client.c_str(), 0700);
        setenv("KOSP_HOME", client.c_str(), 1);
        setenv("KOSP_CACHE", dir().c_str(), 1);
        fixKospHome();
    }
    void TearDown() override
    {
        // The responder goes first, while the fixture is still whole; the next case that needs one
        // makes its own.
        ns_.reset();
        kosp::server::detail::resetServerIdentity();
        // The environment outlives the fixture, so the values set by SetUp and nameServer are
        // taken out again.
        for (const char* v : {"KOSP_ENS", "KOSP_HOME", "KOSP_CACHE", "FEC_ADDRESS"}) unsetenv(v);
        ServerTest::TearDown();
    }
    // Registers a module under "/context/exportName", for example "/CTX/PUMPS", and returns its
    // export list entry, found by the local name. The check inside is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    ExportListEntry* module(const char* exportName, const char* local, const char* context = "CTX")
    {
        char name[80];
        std::snprintf(name, sizeof name, "/%s/%s", context, exportName);
        EXPECT_EQ(RegisterEquipmentModule(name, local, 1, nullptr, nullptr, nullptr, 1000, nullptr), 0);
        return kosp::server::getExportListItem(local);
    }
    // A name server on loopback for ENS and GENS (one responder for both).
    void nameServer(const char* list = "127.0.0.1")
    {
        // The responder must exist before its port can be handed to the client side. A failing
        // ASSERT in this helper leaves only the helper; the calling test goes on.
        ns_ = std::make_unique<Responder>();
        SetSrvUDPPort(ns_->port());
        ipLoaded = 1;
        setenv("KOSP_ENS", list, 1);
        setenv("FEC_ADDRESS", "127.0.0.1", 1);
        ASSERT_EQ(initFecTable(), 0);
        // Copied after initFecTable has run, so that the first two entries lead to the same
        // responder port.
        FecTbl[1].portOffset = FecTbl[0].portOffset;
    }
    std::unique_ptr<Responder> ns_;
};

// The three forms of the registration record, byte for byte.
TEST_F(Identity, RegistrationRecordsMatchTheirLayouts)
{
    // Differs on purpose from the "VACUUM" in the export record: the 310-byte form carries both,
    // and the golden bytes show which one goes where.
    std::strcpy(kosp::server::gDeviceSubSystem, "VAC");
    FecTblEntry a{};
    std::memcpy(a.Name, "MYFEC", 5);
    const unsigned char ip[4] = {10, 1, 2, 3};
    std::memcpy(a.netAdr, ip, 4);
    std::memcpy(a.strAdr, "10.1.2.3", 8);
    // Two different bytes, so that the byte order and a cut to one byte both show in the result.
    a.portOffset = 0x1234;
    a.TransProt = 8;
    a.addrFlags = 1;
    SrvTblEntry x{};
    std::memcpy(x.fecName, "MYFEC", 5);
    std::memcpy(x.subSystem, "VACUUM", 6);
    // Exactly 32 characters, filling the field with no terminator; the short form has to cut it to
    // 16.
    std::memcpy(x.exportName, "A_VERY_LONG_EXPORT_NAME_OF_32CHR", 32);
    std::memcpy(x.eqmName, "VACEQM", 6);
    std::memcpy(x.context, "MACHINE", 7);
    kosp::server::FecInfo info{};
    std::memcpy(info.os, "MACOS", 5);
    std::memcpy(info.description, "pumps", 5);
    std::memcpy(info.location, "hall", 4);
    std::memcpy(info.hardware, "rack", 4);
    std::memcpy(info.responsible, "me", 2);

    // Sized for the largest form: 104 bytes of export record, 96 of address and 208 of server
    // information make 408.
    char r[408];
    ASSERT_EQ(kosp::server::prepOutgoingAddr(408, r, &a, &x, &info), 0);
    EXPECT_EQ(std::memcmp(r, &x, 104), 0);
    EXPECT_EQ(std::memcmp(r + 104, &a, 96), 0);
    EXPECT_EQ(std::memcmp(r + 200, &info, 208), 0);

    // The middle form differs only in the address block, which shrinks from 96 to 64 bytes: 104 +
    // 64 + 208 = 376. The information therefore starts at 168 instead of 200.
    ASSERT_EQ(kosp::server::prepOutgoingAddr(376, r, &a, &x, &info), 0);
    EXPECT_EQ(std::memcmp(r, &x, 104), 0);
    EXPECT_EQ(field(r + 104, 16), "MYFEC");
    EXPECT_EQ(field(r + 104 + 32, 16), "10.1.2.3");
    int32_t port = 0;
    std::memcpy(&port, r + 104 + 52, 4);
    EXPECT_EQ(port, 0x1234);
    EXPECT_EQ(std::memcmp(r + 168, &info, 208), 0);

    // The buffer is filled with a non-zero pattern so that a gap the function fails to clear
    // differs from the zeros of the golden record.
    std::memset(r, 0x55, sizeof r);
    ASSERT_EQ(kosp::server::prepOutgoingAddr(310, r, &a, &x, &info), 0);
    char golden[310] = {};
    std::memcpy(golden, "MYFEC", 5);
    // The short form packs its fields closely. The subsystem gets the five bytes 16 to 20, so
    // "VACUUM" is cut to "VACUU" and the export name follows directly at 21.
    std::memcpy(golden + 16, "VACUU", 5);
    std::memcpy(golden + 21, "A_VERY_LONG_EXPO", 16);
    std::memcpy(golden + 37, "VACEQM", 6);
    std::memcpy(golden + 44, "MACHINE", 7);
    std::memcpy(golden + 62, "MYFEC", 5);
    // The offset 0x1234 is stored low byte first at 81 and 82.
    golden[81] = 0x34;
    golden[82] = 0x12;
    std::memcpy(golden + 99, "10.1.2.3", 8);
    // Here only the low byte of the offset is kept; the next byte already belongs to the numeric
    // address.
    golden[115] = 0x34;
    std::memcpy(golden + 116, ip, 4);
    golden[120] = 8;
    std::memcpy(golden + 122, "MACOS", 5);
    std::memcpy(golden + 134, "pumps", 5);
    std::memcpy(golden + 198, "hall", 4);
    std::memcpy(golden + 230, "rack", 4);
    // This one comes from gDeviceSubSystem, not from the export record.
    std::memcpy(golden + 262, "VAC", 3);
    std::memcpy(golden + 278, "me", 2);
    EXPECT_EQ(std::memcmp(r, golden, 310), 0);

    // A size that is none of the three forms is refused with 69, and the pattern shows that the
    // buffer's start was left alone. A missing address or export record gives 20.
    std::memset(r, 0x55, sizeof r);
    EXPECT_EQ(kosp::server::prepOutgoingAddr(200, r, &a, &x, &info), 69);
    EXPECT_EQ(static_cast<unsigned char>(r[0]), 0x55);
    EXPECT_EQ(kosp::server::prepOutgoingAddr(408, r, nullptr, &x, &info), 20);
    EXPECT_EQ(kosp::server::prepOutgoingAddr(408, r, &a, nullptr, &info), 20);
}

// The part after the dot is dropped only when it equals the subsystem, ignoring case:
// "MACHINE.VAC" with "vac" gives "MACHINE", but with "RF" or an empty subsystem it stays whole.
TEST_F(Identity, PrimaryContextDropsOnlyTheSubsystemDecoration)
{
    struct Case {
        const char* context;
        const char* subsystem;
        const char* expected;
    } cases[] = {
        {"MACHINE.VAC", "VAC", "MACHINE"}, {"MACHINE.VAC", "vac", "MACHINE"}, {"MACHINE.VAC", "RF", "MACHINE.VAC"},
        {"MACHINE.VAC", "", "MACHINE.VAC"}, {"MACHINE", "VAC", "MACHINE"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(kosp::server::getPrimaryContext(c.context, c.subsystem), c.expected) << c.context << c.subsystem;
}

TEST_F(Identity, FecNameFromTheFirstApplicableValidRow)
{
    // Registered before the file is read, because rows naming an export or a local name are
    // matched against the registered modules.
    module("PUMPS", "PMPEQM");
    // Rows are tried from the top. The first three name an export or module that is not
    // registered, the fourth has a blank in its name, and GOODFEC names neither export nor module
    // and so applies to this server. LATER would apply too but is not reached.
    writeFile(dir() + "/fecid.csv",
              "FEC_NAME,EXPORT_NAME,LOCAL_NAME,CONTEXT,PORT_OFFSET,DESCRIPTION,SUBSYSTEM,MASTER\n"
              "NOTME,VALVES,,CTX,4,,,\n"
              "OTHER,,XXXEQM,,4,,,\n"
              "BOTH,PUMPS,XXXEQM,CTX,4,,,\n"   // its export is here, its module is not
              "BAD NAME,,,CTX,4,,,\n"
              "GOODFEC,,,MACH,500,pumps [VAC] of hall 3,,\n"
              "LATER,,,,,,,\n");
    ASSERT_EQ(kosp::server::getFecName(), 0);
    EXPECT_STREQ(gFecName, "GOODFEC");
    EXPECT_STREQ(kosp::server::gDeviceContext, "MACH");
    // The subsystem column of the row is empty; the value comes from the brackets in the
    // description, "pumps [VAC] of hall 3".
    EXPECT_STREQ(kosp::server::gDeviceSubSystem, "VAC");
    // The configured 500 is moved to 501 by the port offset validation, as the table in
    // PortOffsetsAndNames shows.
    EXPECT_EQ(gPortOffset.load(), 501);
    EXPECT_EQ(field(kosp::server::gFecInfo.os, 16), "MACOS");
    // The file has no hardware column, and the field is filled with "none" rather than left empty.
    EXPECT_EQ(field(kosp::server::gFecInfo.hardware, 32), "none");
    EXPECT_EQ(field(kosp::server::gFecInfo.version, 16), GetSystemVersionString());
    EXPECT_STREQ(gUserName, "GOODFEC");
    EXPECT_EQ(kosp::server::gFecNameRegistered.load(), 1);
    // Known once accepted.
    EXPECT_EQ(kosp::server::getFecName(), 0);
}

// A refusal is not remembered as a result: the name stays "*unknown*", and the next call looks
// again, which is why it answers 42 once the file is gone instead of repeating 56.
TEST_F(Identity, FecNameWithABlankIsRefused)
{
    writeFile(dir() + "/fecid.csv", "FEC_NAME,CONTEXT\nMY FEC,CTX\n");
    EXPECT_EQ(kosp::server::getFecName(), 56);
    EXPECT_STREQ(gFecName, "*unknown*");
    EXPECT_EQ(kosp::server::gFecNameRegistered.load(), 0);
    std::remove((dir() + "/fecid.csv").c_str());
    EXPECT_EQ(kosp::server::getFecName(), 42);
}

// A module registration learns the server's name from the configuration
// also when it refuses the module.
TEST_F(Identity, ARefusedRegistrationStillLearnsTheFecName)
{
    // Connects the registration code to the configuration lookup through the hook for the length
    // of this case.
    kosp::test::ScopedHook fromConfiguration(kosp::hooks::getFecName, [] { kosp::server::getFecName(); });
    writeFile(dir() + "/fecid.csv", "FEC_NAME\nCSVFEC\n");
    // The null local name makes the call fail with 20, yet the lookup has already taken place.
    EXPECT_EQ(kosp::server::RegisterExport("VALVES", nullptr, 1), 20);
    EXPECT_EQ(kosp::server::gFecNameRegistered.load(), 1);
    EXPECT_STREQ(gFecName, "CSVFEC");
}

// With both files present, fec.xml decides and the name in fecid.csv is not used. Its offset
// passes the same validation, so 1000 becomes 1001.
TEST_F(Identity, FecNameFromFecXml)
{
    writeFile(dir() + "/fec.xml", "<FEC><NAME>XMLFEC</NAME><CONTEXT>XCTX</CONTEXT><PORT_OFFSET>1000</PORT_OFFSET>"
                                  "<SUBSYSTEM>RF</SUBSYSTEM></FEC>\n");
    writeFile(dir() + "/fecid.csv", "FEC_NAME\nCSVFEC\n");
    ASSERT_EQ(kosp::server::getFecName(), 0);
    EXPECT_STREQ(gFecName, "XMLFEC");
    EXPECT_STREQ(kosp::server::gDeviceContext, "XCTX");
    EXPECT_STREQ(kosp::server::gDeviceSubSystem, "RF");
    EXPECT_EQ(gPortOffset.load(), 1001);
    EXPECT_EQ(kosp::server::isUsingXMLFecDatabase.load(), 1);
}

// Covers the offset validation, the ways an offset past the range ends the process, and the check
// of names. Offsets of 500 and 1000 move up by one, while 55500 is the last value accepted.
TEST_F(Identity, PortOffsetsAndNames)
{
    struct Case {
        int in, out;
    } cases[] = {{0, 0}, {3, 3}, {500, 501}, {1000, 1001}, {55500, 55500}};
    for (const Case& c : cases) EXPECT_EQ(kosp::server::validatePortOffset(c.in), c.out) << c.in;
    // Lets the next call return an offset past the range instead of exiting. It does not carry
    // over to the checks below, where 60000 still ends the process.
    SetDieAnotherDay(1);
    EXPECT_EQ(kosp::server::validatePortOffset(55501), 55501);   // the application kept the process alive
    // The registration call validates its offset as the configuration does:
    // one past the ports' range ends the process, a colliding one moves.
    EXPECT_EXIT(kosp::server::RegisterFecInformation("WRAPFEC", "", "", "", "", "", "", 60000),
                testing::ExitedWithCode(1), "invalid port offset 60000");
    // The first registration with the name server ends the process for an
    // offset past the range as the validation does, with the same last line.
    ASSERT_EQ(kosp::server::RegisterEquipmentModule("FARSRV", "FAREQM", 1, nullptr, nullptr, nullptr, 0, nullptr), 0);
    kosp::server::ExportListEntry* far = kosp::server::getExportListItem("FAREQM");
    ASSERT_NE(far, nullptr);
    // The block runs in a child process, so the log flag and the offset set in it do not reach
    // this one. The log file it writes does remain, and is read afterwards.
    EXPECT_EXIT(
        {
            gIsRunningAsServer = 1;   // the log is written
            gPortOffset.store(60000);
            kosp::server::sndRegExp(far);
        },
        testing::ExitedWithCode(1), "assigned port offset 60000 is invalid: aborting process");
    const std::string log = kosp::test::readFile(dir() + "/fec.log");
    EXPECT_NE(log.find("assigned port offset 60000 is invalid: aborting process"), std::string::npos) << log;
    EXPECT_NE(log.find("Aborting server process! (fix this problem and try again!)"), std::string::npos) << log;
    // Registering under the name "ENS" also marks the process as a name server. The flag is
    // process-wide and has to be cleared again before other cases run.
    ASSERT_EQ(kosp::server::RegisterFecInformation("ENS", "", "", "", "", "", "", 500), 0);
    EXPECT_EQ(gPortOffset.load(), 501);
    EXPECT_EQ(gIsEquipmentNameServer.load(), 1);
    EXPECT_STREQ(gUserName, "ENS");
    EXPECT_STREQ(GetUserType(), "FEC");
    isEquipmentNameServer(0);
    // The characters after the caret are those a name may not contain: backslash, slash, newline,
    // tab and blank.
    const char forbidden[] = "[^\\/\n\t ]+";
    EXPECT_EQ(kosp::server::assertNameIsValid("GOOD_NAME", forbidden, 16), 1);
    EXPECT_EQ(kosp::server::assertNameIsValid("BAD/NAME", forbidden, 16), 0);
    // The last argument limits how many characters are examined: with 2 only "ok" is looked at,
    // and the slash behind it does not count.
    EXPECT_EQ(kosp::server::assertNameIsValid("ok/after16chars_", forbidden, 2), 1);
    // Bytes outside ASCII are refused even though the pattern does not list them.
    EXPECT_EQ(kosp::server::assertNameIsValid("caf\xc3\xa9", forbidden, 16), 0);
    EXPECT_EQ(kosp::server::assertNameIsValid(nullptr, forbidden, 16), 0);
}

TEST_F(Identity, PortOffsetFromTheManifest)
{
    // The path has to be established before it is read. The file name is appended without a
    // separator, so the path must already end in one.
    establishAddrCacheFilePath();
    const std::string path = std::string(getAddrCacheFilePath()) + "fecmf.csv";
    EXPECT_EQ(kosp::server::GetPortOffset("ANY"), 1);   // no manifest
    // FECB appears twice, with the later start in the upper row, so neither the last row nor the
    // highest port can pass for the right answer.
    writeFile(path, "EXPORT,CONTEXT,EQM,FEC,PORT,VERSION,FEC_HOME,LAST_STARTED,COMMAND_LINE,WORKING_DIRECTORY\n"
                    "A,CTX,AEQM,FECA,7,1,/h,10:00:00 01.02.2025,x,/\n"
                    "B,CTX,BEQM,FECB,3,1,/h,10:00:00 05.02.2025,x,/\n"
                    "B,CTX,BEQM,FECB,5,1,/h,09:00:00 01.02.2025,x,/\n");
    EXPECT_EQ(kosp::server::GetPortOffset("fecb"), 3);   // the latest start wins
    // A name not in the manifest gets the number after the highest port in use: 7 is taken by
    // FECA, so the answer is 8.
    EXPECT_EQ(kosp::server::GetPortOffset("NEWFEC"), 8);
    EXPECT_EQ(kosp::server::GetPortOffset(nullptr), -20);
    // Once the server is initialized the request is refused with -56, where the same name got 8
    // just before.
    ServerInitialized = 1;
    EXPECT_EQ(kosp::server::GetPortOffset("NEWFEC"), -56);
    ServerInitialized = 0;
}

// The answer is a row of up to seven names: the offset as text, the server name and the context
// come first, then the local and the export name, with the multicast rules last. The caller's
// count decides how many are filled and the format how wide each one is.
TEST_F(Identity, ServerAddressAnswer)
{
    module("PUMPS", "PMPEQM", "MACH");
    RegisterFecInformation("ADDRFEC", "SUB", "MACH", "d", "l", "h", "r", 12);
    // Room for the largest request, seven names of 32 characters.
    char names[7 * 32] = {};
    DTYPE d{};
    d.elementCount = 3;
    d.format = kosp::FMT_NAME16;
    d.data = names;
    ASSERT_EQ(kosp::server::getSrvAddress(&d, "PMPEQM", nullptr), 0);
    EXPECT_EQ(field(names, 16), "12");
    EXPECT_EQ(field(names + 16, 16), "ADDRFEC");
    EXPECT_EQ(field(names + 32, 16), "MACH");
    // Only three names were asked for, so the fourth slot must still be empty.
    EXPECT_EQ(field(names + 48, 16), "");
    d.elementCount = 7;
    d.format = kosp::FMT_NAME32;
    // Without a local name the module is found by its export name, and case does not matter.
    ASSERT_EQ(kosp::server::getSrvAddress(&d, nullptr, "pumps"), 0);
    EXPECT_EQ(field(names + 3 * 32, 32), "PMPEQM");
    EXPECT_EQ(field(names + 4 * 32, 32), "PUMPS");
    EXPECT_EQ(field(names + 6 * 32, 32), GetUseMCastLegacyRules() ? "LEGACY" : "MODERN");
    // One more than the seven names available is refused with 23; a format that holds no names
    // gives 2, and a missing descriptor 20.
    d.elementCount = 8;
    EXPECT_EQ(kosp::server::getSrvAddress(&d, "PMPEQM", nullptr), 23);
    d.elementCount = 1;
    d.format = kosp::FMT_INT32;
    EXPECT_EQ(kosp::server::getSrvAddress(&d, "PMPEQM", nullptr), 2);
    EXPECT_EQ(kosp::server::getSrvAddress(nullptr, "PMPEQM", nullptr), 20);
}

// Registration against the test name server.
class Registration : public Identity {
protected:
    void SetUp() override
    {
        // The base set-up must come first: it resets the identity and would wipe the values
        // registered on the next line.
        Identity::SetUp();
        RegisterFecInformation("REGFEC", "SUB", "CTX", "regs", "here", "box", "me", 0);
    }
    // Runs registration passes until every export is done.
    int registerAll()
    {
        // Each pass is given a time one second after the last, so the loop does not sleep between
        // passes. The bound of 199 passes keeps a registration that never completes from hanging
        // the test. The result is that of the last pass, or 0 if none ran.
        int rc = 0;
        for (int pass = 1; pass < 200 && !kosp::server::ExportsRegistered.load(); ++pass) {
            timeval t{pass, 0};
            rc = kosp::server::sndRegisteredExports(&t);
        }
        return rc;
    }
    std::vector<Responder::Registration> exports()
    {
        // Keeps the EXPORT requests in the order they arrived and leaves out others, such as JOIN.
        std::vector<Responder::Registration> out;
        for (const auto& r : ns_->registrations())
            if (r.property == "EXPORT") out.push_back(r);
        return out;
    }
};

TEST_F(Registration, RecordSizeFallsBackAndStays)
{
    module("PUMPS", "PMPEQM");
    module("VALVES", "VLVEQM");
    nameServer();
    // The first two requests are refused. VALVES therefore goes out with 408, 376 and 310 bytes,
    // and PUMPS starts at once with the 310 that was accepted: four requests for two modules.
    ns_->script("EXPORT", {14, 37});
    EXPECT_EQ(registerAll(), 0);
    const auto sent = exports();
    ASSERT_EQ(sent.size(), 4u);
    const int sizes[] = {408, 376, 310, 310};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].count, sizes[i]) << i;
        EXPECT_EQ(sent[i].format, 519);
        EXPECT_EQ(sent[i].device, "CTX");
        ASSERT_EQ(sent[i].data.size(), static_cast<size_t>(sizes[i]));
    }
    EXPECT_EQ(field(sent[0].data.data(), 16), "REGFEC");
    EXPECT_EQ(field(sent[0].data.data() + 32, 32), "VALVES");   // newest registration first
    EXPECT_EQ(field(sent[0].data.data() + 104, 16), "REGFEC");
    EXPECT_EQ(field(sent[3].data.data() + 21, 16), "PUMPS");
    EXPECT_EQ(kosp::server::currentExportRecordSize(), 310);
    EXPECT_EQ(kosp::server::gEnsAccepted.load(), 1);
    for (ExportListEntry* e = kosp::server::ExportList.load(); e != nullptr; e = e->next)
        EXPECT_EQ(e->registrationState, 7) << e->localName;
}

TEST_F(Registration, NameInUseIsMarkedWithoutRetryAndAccessDeniedSwitchesNameServer)
{
    ExportListEntry* e = module("PUMPS", "PMPEQM");
    // Written straight into the entry so that a join would be due if the registration went
    // through.
    std::strcpy(e->groupName, "PUMPGROUP");
    // The same address twice gives two entries to switch between, both served by the one
    // responder.
    nameServer("127.0.0.1,127.0.0.1");
    // The first answer, 105, moves on to the second name server, where the export is sent again.
    // The second, 49, ends the matter: the entry is marked done without a third request and its
    // group is cleared.
    ns_->script("EXPORT", {105, 49});
    EXPECT_EQ(curNameServer.load(), 0);
    EXPECT_EQ(registerAll(), 0);
    EXPECT_EQ(curNameServer.load(), 1);
    EXPECT_EQ(exports().size(), 2u);
    EXPECT_EQ(e->groupName[0], 0);   // no join after 49
    for (const auto& r : ns_->registrations()) EXPECT_NE(r.property, "JOIN");
    EXPECT_EQ(e->registrationState, 7);
}

// The name servers the name server knows: as many as it lists, the count
// left alone when it does not answer.
TEST_F(Registration, KnownNameServersComeFromTheNameServer)
{
    nameServer();
    ns_->add({"SITE", "ENS", "ENS", "ENSEQM", "127.0.0.1", 0});
    ns_->setServers({"ENS", "ENS2", "ENS3"});
    // The count goes in as the number of slots and comes back as the number of names filled, here
    // 4 and then 3.
    char names[4][32] = {};
    int count = 4;
    EXPECT_EQ(getKnownENSes(nullptr, &count), 20);
    EXPECT_EQ(getKnownENSes(&names[0][0], nullptr), 20);
    ASSERT_EQ(getKnownENSes(&names[0][0], &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(field(names[0], 32), "ENS");
    EXPECT_EQ(field(names[2], 32), "ENS3");

    ns_->setMode(Responder::Mode::Silent);
    // Set back to 4, so that a count left alone can be told from the 3 of the earlier answer.
    count = 4;
    EXPECT_NE(getKnownENSes(&names[0][0], &count), 0);
    EXPECT_EQ(count, 4);
}

TEST_F(Registration, GroupJoinFallsBackToShortNames)
{
    module("PUMPS", "PMPEQM");
    // The membership the module joined goes out with the registration.
    ASSERT_EQ(kosp::server::JoinEquipmentGroupEx("PMPEQM", "PUMPGROUP", 3, "P_", nullptr), 0);
    nameServer();
    // The first join carries its names in fields of 32 characters. Code 2 makes the server repeat
    // it with the same seven names in fields of 16.
    ns_->script("JOIN", {2});
    EXPECT_EQ(registerAll(), 0);
    std::vector<Responder::Registration> joins;
    for (const auto& r : ns_->registrations())
        if (r.property == "JOIN") joins.push_back(r);
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[0].format, 525);
    EXPECT_EQ(joins[1].format, 521);
    EXPECT_EQ(joins[0].device, "#0");
    const char* names[] = {"PUMPS", "PUMPGROUP", "CTX", "3", "SUB", "P_", ""};
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(joins[0].count, 7);
        EXPECT_EQ(field(joins[0].data.data() + 32 * i, 32), names[i]) << i;
        EXPECT_EQ(field(joins[1].data.data() + 16 * i, 16), names[i]) << i;
    }
}

// Newest first, the slave VALVES sends only its own name, then the master sends PUMPS and after it
// the shared name PAIR, which makes three requests. In the 408-byte record the information starts
// at 200 and its description at 216, where "failover MASTER" replaces "regs" for the shared name.
TEST_F(Registration, FailoverMasterRegistersBothNamesAndASlaveOnlyItsOwn)
{
    module("PUMPS", "PMPEQM");
    module("VALVES", "VLVEQM");
    ASSERT_EQ(kosp::server::SetFailoverMaster("PMPEQM", "PAIR"), 0);
    ASSERT_EQ(kosp::server::SetFailoverSlave("VLVEQM", "OTHERPAIR", "MASTER"), 0);
    nameServer();
    EXPECT_EQ(registerAll(), 0);
    const auto sent = exports();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(field(sent[0].data.data() + 32, 32), "VALVES");
    EXPECT_EQ(field(sent[1].data.data() + 32, 32), "PUMPS");
    EXPECT_EQ(field(sent[1].data.data() + 216, 64), "regs");
    EXPECT_EQ(field(sent[2].data.data() + 32, 32), "PAIR");
    EXPECT_EQ(field(sent[2].data.data() + 64, 8), "PMPEQM");
    EXPECT_EQ(field(sent[2].data.data() + 216, 64), "failover MASTER");
}

TEST_F(Registration, SilentNameServerIsGivenUp)
{
    // The first exports use up the failures in a row; the next is not sent.
    module("PUMPS", "PMPEQM");
    module("VALVES", "VLVEQM");
    module("GAUGES", "GAUEQM");
    nameServer();
    ns_->setMode(Responder::Mode::Silent);
    gIsRunningAsServer = 1;   // the server's log is written
    registerAll();
    gIsRunningAsServer = 0;
    // Giving up counts as registered, so the passes stop; gEnsAccepted staying 0 tells this apart
    // from a real registration.
    EXPECT_EQ(kosp::server::ExportsRegistered.load(), 1);
    EXPECT_EQ(kosp::server::gEnsAccepted.load(), 0);
    for (ExportListEntry* e = kosp::server::ExportList.load(); e != nullptr; e = e->next)
        EXPECT_EQ(e->registrationState, 7) << e->localName;
    std::ifstream log(dir() + "/fec.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ENS not available: mark servers as registered"), std::string::npos);
    EXPECT_EQ(ns_->queries(), 31 * 2);   // each sent once more after its time-out
}

} // namespace

namespace {

// Same set-up as Identity; the class of its own gives the failover cases their own suite name.
class Failover : public Identity {};

TEST_F(Failover, SlaveTakesOverOnTheSixthFailedPollInARowAndHandsBack)
{
    using namespace kosp::server;
    ExportListEntry* e = module("PUMPS", "PMPEQM");
    ASSERT_EQ(SetFailoverSlave("PMPEQM", "PAIR", "MASTER"), 0);
    EXPECT_EQ(e->failoverState, 2);
    EXPECT_EQ(e->registrationState & 4, 4);   // the failover name is not registered by a slave
    EXPECT_EQ(GetCurrentFailoverState(), 2);
    // Values this small are not taken over: the threshold stays at 5 and the interval at 1000.
    SetFailoverThreshold(1);            // ignored
    SetFailoverPollingInterval(20);     // ignored
    EXPECT_EQ(foThreshold.load(), 5);
    EXPECT_EQ(foPollingInterval.load(), 1000);

    // Set by hand, as no registration has run, so that the takeover clearing it can be seen.
    ExportsRegistered = 1;
    // A single answer in between starts the count again.
    for (int code : {45, 45, 45, 45, 0, 45, 45, 45, 45, 45}) _cbFailoverMonitor(0, code, e);
    EXPECT_EQ(e->failoverState, 2);
    EXPECT_EQ(ExportsRegistered.load(), 1);
    // Five failures in a row are tolerated, and this is the sixth since the good answer. State 3
    // follows, and the cleared bit 4 together with ExportsRegistered at 0 lets the next pass send
    // the failover name.
    _cbFailoverMonitor(0, 45, e);
    EXPECT_EQ(e->failoverState, 3);
    EXPECT_EQ(e->registrationState & 4, 0);
    EXPECT_EQ(ExportsRegistered.load(), 0);
    EXPECT_EQ(GetCurrentFailoverState(), 3);
    _cbFailoverMonitor(0, 45, e);   // no second takeover
    EXPECT_EQ(e->failoverState, 3);

    // One good poll is enough to hand back, with no count as for the takeover.
    _cbFailoverMonitor(0, 0, e);
    EXPECT_EQ(e->failoverState, 2);
    EXPECT_EQ(gServerCycleIdle.load(), 1);
    gServerCycleIdle = 0;
}

TEST_F(Failover, AMasterClaimsItsNameAgainOnlyWhenTheNameServerGivesItToAnother)
{
    using namespace kosp::server;
    RegisterFecInformation("MASTERFEC", "SUB", "CTX", "pumps", "here", "box", "me", 0);
    // Both modules share the failover name but sit in different contexts, so the name server can
    // give PAIR to this server in one and to another in the other.
    ExportListEntry* kept = module("PUMPS", "PMPEQM", "CTX");
    ExportListEntry* lost = module("VALVES", "VLVEQM", "CTX2");
    ASSERT_EQ(SetFailoverMaster("PMPEQM", "PAIR"), 0);
    ASSERT_EQ(SetFailoverMaster("VLVEQM", "PAIR"), 0);
    nameServer();
    ns_->add({"CTX", "PAIR", "MASTERFEC", "PMPEQM", "127.0.0.1", 0});
    ns_->add({"CTX2", "PAIR", "SLAVEFEC", "VLVEQM", "127.0.0.2", 0});
    // Both entries start as fully registered, so any bit missing later was cleared by the failover
    // check.
    kept->registrationState = lost->registrationState = 7;
    ExportsRegistered = 1;

    // The first pass starts the period; within it the name server is not asked.
    checkFailoverStatus(1000);
    checkFailoverStatus(1599);
    EXPECT_EQ(ns_->queries(), 0);
    // The period is 600: started at 1000, it is still running at 1599 and over at 1600, when one
    // query goes out for each of the two masters.
    checkFailoverStatus(1600);
    EXPECT_EQ(ns_->queries(), 2);
    EXPECT_EQ(kept->registrationState, 7);
    // Only bit 4, the failover name, is cleared; the module's own registration stands.
    EXPECT_EQ(lost->registrationState, 7 & ~4);   // registered again at the next pass
    EXPECT_EQ(ExportsRegistered.load(), 0);
}

TEST_F(Failover, TheDelayFromTheEnvironmentSetsTheFailedPollsTolerated)
{
    using namespace kosp::server;
    ExportListEntry* e = module("PUMPS", "PMPEQM");
    ASSERT_EQ(SetFailoverSlave("PMPEQM", "PAIR", "MASTER"), 0);
    nameServer();   // which does not know the master: no watch link
    setenv("KOSP_FAILOVER_DELAY", "3", 1);
    // The start fails for want of a link, but the delay has been read by then and the threshold is
    // 3.
    EXPECT_NE(startFailoverMonitor("PMPEQM"), 0);
    unsetenv("KOSP_FAILOVER_DELAY");
    EXPECT_EQ(foThreshold.load(), 3);
    ExportsRegistered = 1;
    // Three failures are tolerated, so the state holds until the fourth.
    for (int i = 0; i < 3; ++i) _cbFailoverMonitor(0, 45, e);
    EXPECT_EQ(e->failoverState, 2);
    _cbFailoverMonitor(0, 45, e);
    EXPECT_EQ(e->failoverState, 3);
}

TEST_F(Failover, ConfigurationAndSharedState)
{
    using namespace kosp::server;
    EXPECT_EQ(GetCurrentFailoverState(), 0);
    ExportListEntry* a = module("PUMPS", "PMPEQM");
    ExportListEntry* b = module("VALVES", "VLVEQM");
    // The first non-empty values of the configuration hold for every module.
    setFailoverConfigInExportList(a, "", "");
    EXPECT_EQ(a->failoverRole, 0);
    // A failover name alone gives role 1; naming a master to watch as well gives role 2.
    setFailoverConfigInExportList(a, "PAIR", nullptr);
    EXPECT_EQ(a->failoverRole, 1);
    EXPECT_EQ(field(a->failoverMaster, 32), "PAIR");
    setFailoverConfigInExportList(b, "OTHER", "WATCHED");
    EXPECT_EQ(b->failoverRole, 2);
    // Still "PAIR" although "OTHER" was passed: the name set through the first module wins, while
    // the watched master, empty until now, is taken from this call.
    EXPECT_EQ(field(b->failoverMaster, 32), "PAIR");
    EXPECT_EQ(field(b->failoverSlaveMaster, 32), "WATCHED");
    // The two modules now hold different roles, so there is no single state to report and the
    // answer is -1; with no module at all it was 0.
    EXPECT_EQ(GetCurrentFailoverState(), -1);
    EXPECT_EQ(SetFailoverMaster("NOSUCH", "PAIR"), 86);
    EXPECT_EQ(SetFailoverSlave("NOSUCH", "PAIR", "X"), 86);
}

} // namespace
