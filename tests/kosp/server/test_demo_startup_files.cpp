// The demo server started over hostile variants of every file it reads from
// its home: it must start and answer (a variant it cannot use is logged
// and left out), never crash or overrun a buffer, which under the
// sanitizers ends the process before it says it is ready.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"

using namespace kosp;

namespace {

constexpr int kAnswerBoundMs = 30000;

// Every file of the home with the header its reader looks for.
struct HomeFile {
    const char* name;
    const char* header;
    bool bigTable = false;   // rows counted into a table, none logged
};

const std::vector<HomeFile>& homeFiles()
{
    static const std::vector<HomeFile> files = {
        {"exports.csv", "CONTEXT,SUBSYSTEM,EXPORT_NAME,LOCAL_NAME,NUM_DEVICES,NUM_MODULES,REGION,PROPERTY,PROPERTY_SIZE,"
                        "PROPERTY_INSIZE,PROPERTY_ID,FORMAT,INFORMAT,ACCESS,DESCRIPTION,REDIRECTION"},
        {"fecid.csv", "FEC_NAME,OS,PORT_OFFSET,CONTEXT,EXPORT_NAME,LOCAL_NAME,DESCRIPTION,LOCATION,HARDWARE,SUBSYSTEM,"
                      "RESPONSIBLE,HISTORY_HOME,MASTER,SLAVE_MASTER,MTU,BURST_LIMIT,CYCLE_DELAY,WORKAREA_SIZE", true},
        {"fecmf.csv", "EXPORT,CONTEXT,EQM,FEC,PORT,VERSION,FEC_HOME,LAST_STARTED,COMMAND_LINE,WORKING_DIRECTORY"},
        {"alias.csv", "ALIAS,PROPERTY,DEVICE,EXPORT_NAME,LOCAL_NAME"},
        {"devices.csv", "DEVICE_NUMBER,DEVICE_MASK,DEVICE_OFFLINE,DEVICE_REGION,DEVICE_ZPOS,DEVICE_NAME,"
                        "DEVICE_DESCRIPTION,DEVICE_LOCATION,REDIRECTION,PROPERTY_LIST"},
        {"DEMEQM-devices.csv", "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION,PROPERTY_LIST"},
        {"users.csv", "USER_NAME"},
        {"DEMEQM-users.csv", "USER_NAME"},
        {"denyuser.csv", "USER_NAME"},
        {"admins.csv", "USERS", true},
        {"OPERATORS-members.csv", "USER_NAME"},
        {"ipnets.csv", "SUBNET"},
        {"DEMEQM-ipnets.csv", "SUBNET"},
        {"denyip.csv", "SUBNET"},
        {"ipbcast.csv", "ADDRESS"},
        {"regionrules.csv", "PATTERN,REGION,CODE"},
        {"almsettings.csv", "MINIMUM_WINDOW,TRANSIENT_WINDOW,DATACHANGE_WINDOW,TERMINATE_WINDOW,OSCILLATION_WINDOW,"
                            "COLLAPSE_WINDOW,HEARTBEAT,TABLE_SIZE", true},
        {"alarms.csv", "ALARM_TAG,ALARM_CODE,ALARM_MASK,SEVERITY,DATA_FORMAT,DATA_ARRAYSIZE,ALARM_TEXT,DEVICE_TEXT,"
                       "DATA_TEXT,URL,ALARM_SYSTEM,FILTER"},
        {"DEMEQM-alarms.csv", "ALARM_TAG,ALARM_CODE,ALARM_MASK,SEVERITY,ALARM_TEXT"},
        {"almwatch.csv", "LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,SEVERITY,MASK,NORMAL,COUNT_THRESHOLD,HIGH,LOW,"
                         "HIGHWARN,LOWWARN,ALARM_CODE,FILTER"},
        {"history.csv", "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,DATA_CAPACITY,FORMAT,HEARTBEAT,POLLING_RATE,"
                        "ARCHIVE_RATE,TOLERANCE,SHORT_DEPTH,LONG_DEPTH,EXPORT_NAME,REMOTE_SERVER,FILTER"},
        {"historymf.csv", "FecName,LocalName,Port,Index,StdFiles,Property,Device,DataLength,Format,LongDepth,BigEndian"},
        {"cshosts.csv", "FEC_NAME,IPV4_ADDR,IP_ADDR,PORT_OFFSET,FEC_HOST"},
        {"eqpdbase.csv", "CONTEXT,EXPORT_NAME,LOCAL_NAME,FEC_NAME,IP_ADDR,PORT_OFFSET"},
        {"fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET,FEC_HOST"},
        {"names.csv", "CONTEXT,EXPORT_NAME,LOCAL_NAME,FEC_NAME"},
        {"myaddr.csv", "ADDRESS,PATTERN"},
        {"mcastaddr.csv", "ADDRESS,PATTERN"},
        {"mcastmask.csv", "ADDRESS,PATTERN"},
        {"gcastaddr.csv", "ADDRESS,PATTERN"},
        {"gcastmask.csv", "ADDRESS,PATTERN"},
        {"selftest.csv", "NAME"},
        // Files of the module's own directory.
        {"DEMEQM/users.csv", "USER_NAME"},
        {"DEMEQM/almwatch.csv", "LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,HIGH,LOW"},
        {"DEMEQM/history.csv", "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,FILTER"},
        {"DEMEQM/exports.csv", "EXPORT_NAME,LOCAL_NAME,PROPERTY,PROPERTY_SIZE,FORMAT,ACCESS"},
    };
    return files;
}

// Address cells are left empty: a test sends nowhere but loopback, a host
// name there would go to the system's resolver, and 0.0.0.n is routed off
// the host. A name longer than any host name can be is kept: no resolver
// sends it.
std::string localAddress(const std::string& cell)
{
    return cell.size() > 255 ? cell : std::string();
}

// A data row of the header's cells, each set to cell; the row's cells begin
// at the header's column `first` (a row that a caller starts with cells of
// its own).
std::string row(const std::string& header, const std::string& cell, size_t first = 0)
{
    std::vector<std::string> columns;
    for (size_t start = 0;;) {
        const size_t comma = header.find(',', start);
        columns.push_back(header.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string r;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string& name = i + first < columns.size() ? columns[i + first] : std::string();
        const bool address = name == "IPV4_ADDR" || name == "IP_ADDR" || name == "FEC_HOST" || name == "ADDRESS";
        r += (i ? "," : "") + (address ? localAddress(cell) : cell);
    }
    return r;
}

enum class Variant { empty, binary, headerOnly, longFields, missingColumns, blankLines, manyRows };

std::string contents(Variant v, const char* header, bool bigTable, std::mt19937& random)
{
    const std::string h = header;
    switch (v) {
    case Variant::empty: return "";
    case Variant::binary: {
        std::string s(4096, 0);
        for (char& c : s) c = static_cast<char>(random());
        return s;
    }
    case Variant::headerOnly: return h + "\n";
    case Variant::longFields: {
        const std::string huge(100000, 'A');
        return h + "\n" + row(h, huge) + "\n" + huge + "\n\"" + huge + "\n" + row(h, "1") + "\n";
    }
    case Variant::missingColumns: return "NOT_A_COLUMN,NOR_THIS\n1,2\n3,4\n";
    case Variant::blankLines: {
        // Blank rows between and after the data, a row of empty cells, and a
        // row whose first cell is empty (a name column with no name).
        std::string s = "\n" + h + "\n\n" + row(h, "OPER") + "\n\n" + row(h, "") + "\n," + row(h, "7", 1) + "\n\n \n";
        return s + row(h, "2") + "\n\n";
    }
    case Variant::manyRows: {
        // Empty cells (their defaults) in 200k rows of files whose rows are
        // counted into a table before they are read, 5k elsewhere (where
        // each row is logged as it is taken or refused).
        const int rows = bigTable ? 200000 : 5000;
        const bool oneColumn = h.find(',') == std::string::npos;
        const std::string empty = row(h, "");
        std::string s = h + "\n";
        // Names, or loopback networks for the networks files.
        const bool networks = h == "SUBNET";
        for (int i = 0; i < rows; ++i) {
            if (!oneColumn) s += empty;
            else if (networks) s += "127." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
            else s += "U" + std::to_string(i % 10);
            s += "\n";
        }
        return s;
    }
    }
    return "";
}

const char* variantName(Variant v)
{
    switch (v) {
    case Variant::empty: return "empty";
    case Variant::binary: return "binary";
    case Variant::headerOnly: return "header only";
    case Variant::longFields: return "100k-character fields";
    case Variant::missingColumns: return "missing columns";
    case Variant::blankLines: return "blank lines";
    case Variant::manyRows: return "200k rows";
    }
    return "";
}

std::string xmlContents(Variant v, std::mt19937& random)
{
    switch (v) {
    case Variant::headerOnly: return "<?xml version=\"1.0\"?>\n<FEC_CONFIGURATION>\n";
    case Variant::longFields: {
        const std::string huge(100000, 'A');
        return "<FEC_CONFIGURATION><FEC NAME=\"" + huge + "\"><EQM><EQM_NAME>" + huge +
               "</EQM_NAME><" + huge + "></FEC></FEC_CONFIGURATION>\n";
    }
    case Variant::missingColumns: return "<FEC_CONFIGURATION><FEC><EQM><PROPERTY/></EQM></FEC></FEC_CONFIGURATION>\n";
    case Variant::blankLines: return "\n\n<FEC_CONFIGURATION>\n\n<FEC NAME=\"\">\n\n</FEC>\n\n</FEC_CONFIGURATION>\n\n";
    case Variant::manyRows: {
        std::string s = "<FEC_CONFIGURATION><FEC NAME=\"DEMOFEC\"><EQM><EQM_NAME>DEMEQM</EQM_NAME>";
        for (int i = 0; i < 200000; ++i) s += "<DEVICE>D" + std::to_string(i) + "</DEVICE>\n";
        return s + "</EQM></FEC></FEC_CONFIGURATION>\n";
    }
    default: return contents(v, "", false, random);
    }
}

void writeFile(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    mkdir(path.substr(0, slash).c_str(), 0777);
    std::ofstream(path, std::ios::binary) << text;
}

// A read of the demo's counter over UDP: answered, whatever the code.
bool answers(int port)
{
    test::Call c;
    c.eqm = "DEMEQM";
    c.device = "DEV1";
    c.property = "COUNTER";
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    c.id = 11;
    const auto answer = test::udpExchange(port, test::requestPacket(7, {c}), 1, kAnswerBoundMs);
    for (const auto& d : answer)
        for (const test::Block& b : test::parseResponse7(d))
            if (b.h.subId == 11) return true;
    return false;
}

// A name server that answers the demo's probe of the network (which a
// start without one waits out); whether cshosts.csv names another is still
// the file's to decide.
class ProbedNameServer {
public:
    ProbedNameServer()
        : port_(test::freeUdpPort()),
          answering_(ens_.answerServices(port_, "ENSEQM", {std::to_string(ens_.port() - 9003), "ENSFEC", "SITE",
                                                           "ENSEQM", "ENSEQM", "", "MODERN"}))
    {
    }
    bool answering() const { return answering_; }
    void serve(test::DemoServer& server) const { server.servicesPort = port_; }

private:
    test::NameServerResponder ens_;
    int port_;
    bool answering_;
};

struct Case {
    Variant variant;
    bool xml;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (bool xml : {false, true})
        for (Variant v : {Variant::empty, Variant::binary, Variant::headerOnly, Variant::longFields,
                          Variant::missingColumns, Variant::blankLines, Variant::manyRows})
            all.push_back({v, xml});
    return all;
}

std::string caseName(const Case& c)
{
    std::string name = variantName(c.variant);
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name + (c.xml ? "_xml" : "_csv");
}

// Every variant's server starts side by side with the others, each in a home
// (and working directory) of its own, before the first case: a start that
// waits for a name server it cannot reach waits once for all of them.
class DemoStartupFiles : public test::ServerTest, public ::testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite()
    {
        char base[] = "/tmp/kosp_startup_XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        base_ = base;
        nameServer_ = std::make_unique<ProbedNameServer>();
        for (const Case& c : cases()) {
            std::mt19937 random(static_cast<unsigned>(c.variant) * 31 + (c.xml ? 1 : 0));
            const std::string home = base_ + "/" + caseName(c) + "/";
            mkdir(home.c_str(), 0700);
            if (c.xml) {
                writeFile(home + "fec.xml", xmlContents(c.variant, random));
            } else {
                for (const HomeFile& f : homeFiles())
                    writeFile(home + f.name, contents(c.variant, f.header, f.bigTable, random));
            }
            auto& server = servers_[caseName(c)];
            server = std::make_unique<test::DemoServer>();
            server->workingDirectory = home;
            nameServer_->serve(*server);
            server->beginStart(home);
        }
        for (auto& [name, server] : servers_) started_[name] = server->awaitStart();
    }
    static void TearDownTestSuite()
    {
        servers_.clear();
        nameServer_.reset();
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }

    static std::string base_;
    static std::unique_ptr<ProbedNameServer> nameServer_;
    static std::map<std::string, std::unique_ptr<test::DemoServer>> servers_;
    static std::map<std::string, bool> started_;
};

std::string DemoStartupFiles::base_;
std::unique_ptr<ProbedNameServer> DemoStartupFiles::nameServer_;
std::map<std::string, std::unique_ptr<test::DemoServer>> DemoStartupFiles::servers_;
std::map<std::string, bool> DemoStartupFiles::started_;

TEST_P(DemoStartupFiles, ServerStartsAndAnswers)
{
    const Case c = GetParam();
    ASSERT_TRUE(nameServer_->answering());
    test::DemoServer& server = *servers_.at(caseName(c));
    ASSERT_TRUE(started_.at(caseName(c))) << variantName(c.variant) << (c.xml ? " fec.xml" : " csv files");
    EXPECT_TRUE(answers(server.udpPort())) << variantName(c.variant);
    EXPECT_EQ(server.stop(), 0) << variantName(c.variant);
}

INSTANTIATE_TEST_SUITE_P(Variants, DemoStartupFiles, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

// The two files that overran their buffers, read for what they hold: of
// several settings rows only the first is used, and blank rows of the
// administrators file are no administrators.
class DemoStartupFileContents : public test::ServerTest {
protected:
    ProbedNameServer nameServer;
};

TEST_F(DemoStartupFileContents, SettingsRowsAndAdministratorsWithBlankRowsAreReadWhole)
{
    const std::string home = dir() + "/";
    writeFile(home + "almsettings.csv",
              "MINIMUM_WINDOW,TRANSIENT_WINDOW,DATACHANGE_WINDOW,TERMINATE_WINDOW,OSCILLATION_WINDOW,"
              "COLLAPSE_WINDOW,HEARTBEAT,TABLE_SIZE\n"
              "11,12,13,14,15,16,17,77\n21,22,23,24,25,26,27,88\n31,32,33,34,35,36,37,99\n");
    writeFile(home + "admins.csv", "USERS\n\nOPER\n\n\nCHIEF\n\n");
    test::DemoServer server;
    nameServer.serve(server);
    ASSERT_TRUE(server.start(home));
    EXPECT_TRUE(answers(server.udpPort()));
    EXPECT_EQ(server.stop(), 0);
    std::ifstream in(home + "fec.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("max. table size set to 77 from file"), std::string::npos) << log;
    EXPECT_EQ(log.find("max. table size set to 88"), std::string::npos);
    EXPECT_NE(log.find("found 2 registered administrators"), std::string::npos) << log;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(DemoStartupFileContents, NumbersOutOfRangeRefuseTheirRowsAlone)
{
    // Each bad row is refused with the file, row and column named; the
    // server starts with the others.
    const std::string home = dir() + "/";
    writeFile(home + "exports.csv",
              "EXPORT_NAME,LOCAL_NAME,PROPERTY,PROPERTY_SIZE,PROPERTY_ID,FORMAT,ACCESS\n"
              "XTRA,XTREQM,FIRST,1,5,float,READ\n"
              "XTRA,XTREQM,OVERFLOWS,1,8388608,float,READ\n"
              "XTRA,XTREQM,CUT,1,99999999999,float,READ\n"
              "XTRA,XTREQM,HUGE,99999999999,1,float,READ\n"
              "XTRA,XTREQM,LAST,1,6,float,READ\n"
              // Cells that are not wholly numbers, and numbers that fit
              // the field but not the export.
              "XTRA,XTREQM,WORD,1,abc,float,READ\n"
              "XTRA,XTREQM,TAIL,1,12abc,float,READ\n"
              "XTRA,XTREQM,BELOW,1,-7,float,READ\n"
              "XTRA,XTREQM,NEGATIVE,-5,7,float,READ\n"
              "XTRA,XTREQM,WIDE,2147483647,8,float,READ\n"
              "XTRA,XTREQM,FREE,1,-1,float,READ\n");
    test::DemoServer server;
    nameServer.serve(server);
    ASSERT_TRUE(server.start(home));
    EXPECT_TRUE(answers(server.udpPort()));
    EXPECT_EQ(server.stop(), 0);
    const std::string log = fileText(home + "fec.log");
    EXPECT_NE(log.find("exports.csv row 3 (line 4) column PROPERTY_ID: 99999999999 is out of range; row refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("exports.csv row 4 (line 5) column PROPERTY_SIZE: 99999999999 is out of range; row refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("exports.csv : entry 1 (property OVERFLOWS) column PROPERTY_ID: 8388608 is out of range"),
              std::string::npos)
        << log;
    for (const char* refused :
         {"exports.csv row 6 (line 7) column PROPERTY_ID: abc is not a number; row refused",
          "exports.csv row 7 (line 8) column PROPERTY_ID: 12abc is not a number; row refused",
          "exports.csv : entry 3 (property BELOW) column PROPERTY_ID: -7 is out of range",
          "exports.csv : entry 4 (property NEGATIVE) column PROPERTY_SIZE: -5 is out of range (0 to ",
          "exports.csv : entry 5 (property WIDE) column PROPERTY_SIZE: 2147483647 is out of range (0 to 536870901)"})
        EXPECT_NE(log.find(refused), std::string::npos) << refused << "\n" << log;
    EXPECT_NE(log.find("get registered exports from file (7 entries)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(property FREE)"), std::string::npos) << log;
}

TEST_F(DemoStartupFileContents, AHeldTcpPortStopsTheStartWithItsReason)
{
    // Like a taken UDP port: no server that says it is ready while it
    // refuses every TCP caller.
    struct Port {
        int base;
        const char* socket;
    };
    for (const Port held : {Port{8503, "tcpSrvSck"}, Port{10003, "tcpStrmSck"}}) {
        const std::string home = dir() + "/" + held.socket + "/";
        mkdir(home.c_str(), 0700);
        const int offset = test::freePortOffset();
        const int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = test::loopbackPeer(held.base + offset);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(holder, 1), 0);
        test::DemoServer server;
        nameServer.serve(server);
        EXPECT_FALSE(server.startAt(home, offset)) << held.socket;
        close(holder);
        EXPECT_EQ(server.failedExit(), 1) << held.socket;
        const std::string log = fileText(home + "fec.log");
        EXPECT_NE(log.find(std::string("initIPServer() : init ") + held.socket + " FATAL socket error"), std::string::npos)
            << log;
        EXPECT_NE(log.find("(port " + std::to_string(held.base + offset) + ")"), std::string::npos) << log;
    }
}

} // namespace
