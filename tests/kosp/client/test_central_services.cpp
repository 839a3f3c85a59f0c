// Logbook, event store, annotation and archive calls against a scripted
// server: the requests they make and how they read the answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kosp/client/central_services.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/system_queries.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "link_support.h"

using kosp::test::ScriptedServer;

namespace {

// Checks how archive names are split and how packed archive answers are unpacked by calling those
// functions directly, then drives the public calls against a scripted server on the local host.
// Each fixture test first calls serve(), which starts the server and points the name files at it.
// The test then makes its calls and compares both their results and the requests the server
// recorded. Calls refused before anything is sent leave no entry there, so the position of a
// request in the list depends on which earlier calls were accepted.
TEST(FullDeviceName, SplitsAtBracketOrLastSlash)
{
    struct Case {
        const char* name;
        int suffix;
        int code;
        const char* device;
        const char* property;
    };
    // The bracket form takes the property as written and drops what follows the bracket. The slash
    // form cuts at the last slash, so "/CTX/SRV/DEV/P/Q" gives property Q, and adds ".HST" only
    // when suffix is 1 and the server is not HISTORY.
    const Case cases[] = {
        {"/CTX/SRV/DEV/PRP", 1, 0, "/CTX/SRV/DEV", "PRP.HST"},
        {"/CTX/SRV/DEV/PRP", 0, 0, "/CTX/SRV/DEV", "PRP"},
        {"/CTX/SRV/DEV[PRP.HIST]", 1, 0, "/CTX/SRV/DEV", "PRP.HIST"},
        {"/CTX/SRV/DEV[PRP.HST]x", 1, 0, "/CTX/SRV/DEV", "PRP.HST"},
        {"/CTX/HISTORY/REC/PRP", 1, 0, "/CTX/HISTORY/REC", "PRP"},   // the central archive
        {"/CTX/SRV/DEV/P/Q", 1, 0, "/CTX/SRV/DEV/P", "Q.HST"},
        {"PLAIN", 1, 5, "", ""},
    };
    for (const Case& c : cases) {
        // Fresh empty buffers for each name, so a result cannot be left over from the case before.
        // They hold 192 and 64 characters and the terminating zero.
        char device[193] = "", property[65] = "";
        ASSERT_EQ(parseFullDeviceName(c.name, device, property, c.suffix), c.code) << c.name;
        // For a refused name only the code counts; the empty strings in its row are not compared.
        if (c.code != 0) continue;
        EXPECT_STREQ(device, c.device) << c.name;
        EXPECT_STREQ(property, c.property) << c.name;
    }
    // A property of 60 characters or more gets no suffix; the cut keeps 64.
    char device[193], property[65];
    const std::string longName = "/C/S/D/" + std::string(70, 'P');
    ASSERT_EQ(parseFullDeviceName(longName.c_str(), device, property, 1), 0);
    EXPECT_EQ(std::string(property), std::string(64, 'P'));
}

TEST(ArchiveAnswers, ElementsAreReadOnlyAsFarAsTheAnswerHoldsThem)
{
    // Two texts, the second without its end.
    std::vector<char> answer(16 + 4 + 16 + 3, 'h');
    // Four bytes take the terminating zero along. The first element therefore ends at 20, the
    // second header fills 20 to 35 and its text starts at 36.
    std::memcpy(answer.data() + 16, "abc", 4);
    // Only the three letters are copied. The answer ends at 39 with no zero after them, so this
    // element must not be handed out and the result is 1.
    std::memcpy(answer.data() + 36, "xyz", 3);
    const char* texts[2] = {nullptr, nullptr};
    char times[32];
    EXPECT_EQ(kosp::detail::unpackArchivedData(answer.data(), static_cast<int64_t>(answer.size()), 2,
                                               kosp::FMT_STRING, 128, times, texts),
              1);
    EXPECT_STREQ(texts[0], "abc");
    EXPECT_EQ(texts[1], nullptr);

    // An image frame larger than the caller's frame buffer is cut to it; a
    // frame that claims more than the answer holds ends the unpacking.
    std::vector<char> images(2 * 204 + 8 + 4, 0);
    // The frame length stands at offset 200 of an element and the frame follows at 204. With 8
    // bytes of frame the first element ends at 212, where the second begins.
    const int32_t frame = 8;
    std::memcpy(images.data() + 200, &frame, 4);
    std::memcpy(images.data() + 204, "ABCDEFGH", 8);
    // The second length field lies at 412 and its frame would start at 416, with 4 bytes of the
    // 420 left. The claimed size is positive as an int32, so only a comparison with the remaining
    // bytes can catch it.
    const int32_t huge = 1 << 30;
    std::memcpy(images.data() + 212 + 200, &huge, 4);
    unsigned char small[4] = {};
    kosp::ImageRecord records[2] = {};
    // bufferSize tells the unpacker how much room the caller's data pointer has; here it is half
    // the frame.
    records[0].bufferSize = 4;
    records[0].data = small;
    EXPECT_EQ(kosp::detail::unpackArchivedData(images.data(), static_cast<int64_t>(images.size()), 2,
                                               kosp::FMT_IMAGE, 500188, nullptr, records),
              1);
    EXPECT_EQ(std::memcmp(small, "ABCD", 4), 0);
    // The header is changed to the number of bytes copied, not the 8 sent, so a caller who goes by
    // it stays inside the 4-byte buffer.
    EXPECT_EQ(records[0].hdr.appFrameSize, 4);

    // Plain values: a short last element is left out.
    std::vector<char> floats(16 + 4 + 16 + 2, 0);
    const float v = 2.5f;
    // The first value fills bytes 16 to 19. The second would start at 36, but the answer ends at
    // 38, which leaves 2 of its 4 bytes.
    std::memcpy(floats.data() + 16, &v, 4);
    // Starting from -1 shows whether an element was written: the second must still be -1
    // afterwards.
    float out[2] = {-1, -1};
    EXPECT_EQ(kosp::detail::unpackArchivedData(floats.data(), static_cast<int64_t>(floats.size()), 2,
                                               kosp::FMT_FLOAT, 4, nullptr, out),
              1);
    EXPECT_EQ(out[0], 2.5f);
    EXPECT_EQ(out[1], -1);
}

// A client whose name files send the servers LogBook.Proxy, EVENTSTORE,
// HISTORY, SRV and ARCHIVER (contexts SITE and CTX) to one scripted server.
class CentralServices : public kosp::test::ClientTest {
protected:
    void TearDown() override
    {
        // The links are closed while their server still exists; only then is it destroyed.
        CloseClients(1);
        server_.reset();
        kosp::test::dropNameFiles();
        // The device context hook outlives a test object. Without this reset the event trigger
        // test could not count on starting with no context.
        kosp::hooks::deviceContext.install(nullptr);
        FreeArchivedDataReadbackBuffer();
        ClientTest::TearDown();
    }
    // Must run before the first call that needs a server, because it writes the name files by
    // which the servers are found.
    void serve(ScriptedServer::Script script)
    {
        // The server is started first because its port goes into the address file below.
        server_ = std::make_unique<ScriptedServer>("SRVFEC", std::move(script));
        std::string servers;
        for (const char* s : {"LogBook.Proxy,SRVFEC,LOGEQM,SITE", "EVENTSTORE,SRVFEC,EVTEQM,CTX",
                              "HISTORY,SRVFEC,HSTEQM,CTX", "SRV,SRVFEC,SRVEQM,CTX", "ARCHIVER,SRVFEC,ARCEQM,CTX"})
            servers += std::string(s) + "\n";
        // The address row holds the distance from port 9003, not the port itself: a server on port
        // 40003 is written as 31000.
        kosp::test::useNameFiles(dir(), servers, "SRVFEC,127.0.0.1," + std::to_string(server_->port() - 9003) + "\n");
    }
    // An answer with no error and no data, which the calls take as success.
    static ScriptedServer::Reply ok() { return ScriptedServer::Reply{}; }
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(CentralServices, LogbookEntries)
{
    serve([](const ScriptedServer::Request&, int) { return ok(); });
    EXPECT_EQ(PrintToLogbook(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), 20);
    ASSERT_EQ(PrintToLogbook(nullptr, nullptr, nullptr, nullptr, nullptr, "beam is back", nullptr, 0, 0), 0);
    ASSERT_EQ(PrintToLogbook(nullptr, "OPS", nullptr, "WARN", "me", "check it", nullptr, 0, 1), 0);
    const auto asked = server_->requests();
    // The first call, with no message at all, was refused with 20 and sent nothing.
    ASSERT_EQ(asked.size(), 2u);
    // A message alone goes as text.
    EXPECT_EQ(asked[0].device, "TEST");
    EXPECT_EQ(asked[0].property, "Print");
    EXPECT_EQ(asked[0].input, "beam is back");
    EXPECT_NE(asked[0].access & 2, 0);
    // With a severity the whole entry goes.
    EXPECT_EQ(asked[1].device, "OPS");
    EXPECT_EQ(asked[1].property, "Print.Report");
    // The entry has fixed offsets, with the message at 144, so its 8 characters need at least 152
    // bytes. The string's own terminating zero bounds the text comparisons below even at exactly
    // that size.
    ASSERT_GE(asked[1].input.size(), 152u);
    EXPECT_STREQ(asked[1].input.data() + 64, "WARN");
    EXPECT_STREQ(asked[1].input.data() + 80, "me");
    EXPECT_STREQ(asked[1].input.data() + 144, "check it");
}

TEST_F(CentralServices, EventTriggerAndItsAnnotation)
{
    serve([](const ScriptedServer::Request& r, int) {
        // The 42 answered here is the event number that the client has to put into the annotation
        // that follows.
        if (r.property == "TRIGGER") return ScriptedServer::data<int32_t>(kosp::FMT_INT32, {42});
        return ok();
    });
    EXPECT_EQ(SendEventTrigger("RUN", "beam lost", 7), 16);   // no context yet
    kosp::hooks::deviceContext.install([]() -> const char* { return "CTX"; });
    EXPECT_EQ(SendEventTrigger(std::string(65, 'S').c_str(), "x", 7), 35);
    EXPECT_EQ(SendEventTrigger("", "x", 7), 20);
    ASSERT_EQ(SendEventTrigger("RUN", "beam lost", 7), 0);
    ASSERT_EQ(SendEventTriggerEx("/CTX/EVENTSTORE/RUN", "t", 1, 2, 3, 4, 5, 1), 0);
    ASSERT_EQ(SendEventTriggerEx("/CTX/EVENTSTORE/RUN", "t", 1, 2, 3, 4, 5, 0), 0);
    const auto asked = server_->requests();
    // Each of the three accepted calls makes two requests, the trigger and then its annotation, so
    // the triggers stand at 0, 2 and 4. The three refused calls add none.
    ASSERT_EQ(asked.size(), 6u);
    EXPECT_EQ(asked[0].device, "RUN");
    EXPECT_EQ(asked[0].property, "TRIGGER");
    const int32_t two[2] = {7, 0};
    EXPECT_EQ(asked[0].input, std::string(reinterpret_cast<const char*>(two), sizeof two));
    EXPECT_EQ(asked[1].property, "ANNOTATE");
    // The annotation is the text, an @ and the event number from the trigger's answer.
    EXPECT_EQ(asked[1].input, "beam lost@42");
    EXPECT_EQ(asked[2].input.size(), 6 * 4u);   // the flag sends all six
    EXPECT_EQ(asked[4].input.size(), 5 * 4u);
}

TEST_F(CentralServices, Annotations)
{
    serve([](const ScriptedServer::Request& r, int) {
        // The times are deliberately out of order, so the ascending result checked below shows
        // that the client sorts them.
        if (r.property == "RECORD.CMTS") return ScriptedServer::data<int32_t>(kosp::FMT_INT32, {30, 10, 20});
        // ".CMT" is also part of "RECORD.CMTS", so the list of times has to be answered before
        // this test. A request that leaves no room for output, such as a write, falls through to
        // the plain answer.
        if (r.property.find(".CMT") != std::string::npos && r.sizeOut > 0) {
            ScriptedServer::Reply reply;
            reply.format = kosp::FMT_CHAR;
            const std::string text = "a comment";
            reply.data.assign(text.begin(), text.end());
            reply.count = static_cast<int>(text.size());
            return reply;
        }
        return ok();
    });
    char text[64] = {};
    // A buffer of 10 is refused before anything is sent; the request count below relies on that.
    EXPECT_EQ(GetArchiveAnnotation("CTX", nullptr, nullptr, text, 10, 0, 1000), 25);
    ASSERT_EQ(GetArchiveAnnotation("CTX", "history", nullptr, text, sizeof text, 0, 1000), 0);
    EXPECT_STREQ(text, "a comment");
    ASSERT_EQ(GetArchiveAnnotation("CTX", "SRV", nullptr, text, sizeof text, 0, 1000), 0);
    int32_t times[5] = {};
    // The count goes in as the room in the array, 5, and comes back as the number of times
    // received, 3.
    int count = 5;
    ASSERT_EQ(GetArchiveAnnotationTimes("CTX", "HISTORY", "Run", times, kosp::FMT_INT32, &count, 0, 100, 200), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(times[0], 10);
    EXPECT_EQ(times[2], 30);
    ASSERT_EQ(SetArchiveAnnotation("CTX", "HISTORY", nullptr, "note", 1, 0, 1234), 0);
    const auto asked = server_->requests();
    ASSERT_EQ(asked.size(), 4u);
    // The central archive is asked for device@time, with State standing in when no device is
    // given. The server's name may be in lower case. Another server, as in the next request, gets
    // the time alone as the device and HISTORY.CMT as the property.
    EXPECT_EQ(asked[0].device, "State@1000");
    EXPECT_EQ(asked[0].property, "RECORD.CMT");
    EXPECT_EQ(asked[1].device, "1000");
    EXPECT_EQ(asked[1].property, "HISTORY.CMT");
    EXPECT_EQ(asked[2].device, "Run");
    const int32_t range[2] = {100, 200};
    EXPECT_EQ(asked[2].input, std::string(reinterpret_cast<const char*>(range), sizeof range));
    EXPECT_EQ(asked[3].device, "State@1234[KEEPALIVE]");
    EXPECT_EQ(asked[3].input, "note");
}

TEST_F(CentralServices, ArchiveReads)
{
    // The device BIG answers one element more than asked for.
    serve([](const ScriptedServer::Request& r, int) {
        // sizeOut is the number of elements the client asked for, so a request for 2 is answered
        // with 3 by BIG and with 2 by other devices.
        const int n = r.sizeOut + (r.device == "BIG" ? 1 : 0);
        if (r.formatOut == kosp::FMT_FLTINT) {
            std::vector<kosp::ArchivedFloat> v;
            // Values run 1, 2, 3 and times 10, 20, 30, so an element's time shows its position in
            // the answer.
            for (int i = 0; i < n; ++i) v.push_back({static_cast<float>(i + 1), 10 * (i + 1)});
            return ScriptedServer::data<kosp::ArchivedFloat>(kosp::FMT_FLTINT, v);
        }
        if (r.formatOut == kosp::FMT_FLOAT) {
            std::vector<float> v;
            for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(5 + i));
            return ScriptedServer::data<float>(kosp::FMT_FLOAT, v);
        }
        // Other formats are refused, which lets the text read below show that a server's error
        // code reaches the caller.
        return ScriptedServer::error(36);
    });
    kosp::ArchivedFloat values[3] = {};
    int count = 2;
    ASSERT_EQ(GetArchivedDataAsFloat("/CTX/SRV/DEV/PRP", 100, 200, values, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(values[1].time, 20);
    EXPECT_EQ(values[2].time, 0);   // untouched
    // An answer longer than asked is not taken.
    count = 2;
    // The output starts at the second element, leaving room for exactly two. Three come back, so
    // the call fails, sets the count to 0 and leaves values[2] as it was.
    EXPECT_EQ(GetArchivedDataAsFloat("/CTX/SRV/BIG/PRP", 100, 200, values + 1, &count), 10);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(values[2].time, 0);
    int16_t shortCount = 3;
    ASSERT_EQ(GetArchivedData("/CTX/SRV/DEV[PRP.HIST]", 4, 100, 200, values, &shortCount), 0);
    EXPECT_EQ(shortCount, 3);
    float trace[2] = {};
    ASSERT_EQ(GetArchivedTraceDataAsFloat("/CTX/SRV/DEV/PRP", 1, 2, trace, 2), 0);
    EXPECT_EQ(trace[1], 6);
    // A snapshot has one time, sent as both start and end of the range: 500 goes out as {500,
    // 500}.
    int64_t when = 500;
    ASSERT_EQ(GetArchivedDataAsSnapshot("/CTX/SRV/DEV/PRP", &when, trace, 2), 0);
    count = 0;
    EXPECT_EQ(GetArchivedDataAsFloat("/CTX/SRV/DEV/PRP", 1, 2, values, &count), 25);
    count = 2;
    EXPECT_EQ(GetArchivedDataAsText("/CTX/SRV/DEV/PRP", 1, 2, nullptr, &count), 20);
    kosp::ArchivedText texts[2];
    EXPECT_EQ(GetArchivedDataAsText("/CTX/SRV/DEV/PRP", 1, 2, texts, &count), 36);
    EXPECT_EQ(count, 0);
    count = 2;
    // The code is the one parseFullDeviceName gives for a name with neither slash nor bracket.
    EXPECT_EQ(GetArchivedDataAsFloat("PLAIN", 1, 2, values, &count), 5);

    const auto asked = server_->requests();
    // The requests checked below are 0 the first float read, 2 the read with an index and 4 the
    // snapshot; 1 and 3 are the BIG and trace reads. Later calls may add more, hence the lower
    // bound.
    ASSERT_GE(asked.size(), 5u);
    EXPECT_EQ(asked[0].device, "DEV");
    EXPECT_EQ(asked[0].property, "PRP.HST");
    EXPECT_EQ(asked[0].formatOut, kosp::FMT_FLTINT);
    EXPECT_EQ(asked[2].property, "PRP.HIST");
    const int32_t three[3] = {100, 200, 4};
    EXPECT_EQ(asked[2].input, std::string(reinterpret_cast<const char*>(three), sizeof three));
    const int32_t snapshot[2] = {500, 500};
    EXPECT_EQ(asked[4].input, std::string(reinterpret_cast<const char*>(snapshot), sizeof snapshot));
    EXPECT_EQ(asked[4].formatOut, kosp::FMT_FLOAT);
}

// HISTORY answers: each element a 16-byte header and its value.
std::vector<char> historyAnswer(const std::vector<std::string>& values)
{
    std::vector<char> out;
    int i = 0;
    for (const std::string& v : values) {
        char header[16] = {};
        // Headers are told apart by their first byte, A, B and so on, so a test can see which
        // header landed where.
        header[0] = static_cast<char>('A' + i++);
        out.insert(out.end(), header, header + 16);
        // Values follow their headers with no length or padding, so a text must bring its own
        // terminating zero.
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

TEST_F(CentralServices, ArchiveReadsOfAnyFormat)
{
    const float a = 1.5f, b = 2.5f;
    const std::string fa(reinterpret_cast<const char*>(&a), 4), fb(reinterpret_cast<const char*>(&b), 4);
    serve([&](const ScriptedServer::Request& r, int) {
        ScriptedServer::Reply reply;
        reply.format = kosp::FMT_HISTORY;
        // The format the caller wants reaches the server as a tag, while the answer itself is in
        // the HISTORY format in both cases.
        if (r.tagOut == "float") {
            reply.data = historyAnswer({fa, fb});
            reply.count = 2;
        } else {
            // The length 4 keeps the terminating zero inside the string. Each element is then 20
            // bytes long, and the reader can find where the second one starts.
            reply.data = historyAnswer({std::string("one", 4), std::string("two", 4)});
            reply.count = 2;
        }
        return reply;
    });
    float values[2] = {};
    // Room for three headers although two are asked for; the last 16 bytes show whether too many
    // were written.
    char times[3 * 16] = {};
    int count = 2;
    ASSERT_EQ(GetArchivedDataAsAnyEx("/CTX/SRV/DEV/PRP", 1, 2, -3, 9, times, values, kosp::FMT_FLOAT, nullptr, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(values[0], 1.5f);
    EXPECT_EQ(values[1], 2.5f);
    EXPECT_EQ(times[16], 'B');
    EXPECT_EQ(times[32], 0);   // no third header
    const char* texts[2] = {};
    count = 2;
    ASSERT_EQ(GetArchivedDataAsAny("/CTX/SRV/DEV/PRP", 1, 2, nullptr, texts, kosp::FMT_STRING, nullptr, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(texts[1], "two");
    // A structure tag that is not known is refused with 62.
    EXPECT_EQ(GetArchivedDataAsAny("/CTX/SRV/DEV/PRP", 1, 2, nullptr, texts, kosp::FMT_STRUCT, "NOSUCHTAG", &count), 62);
    const auto asked = server_->requests();
    ASSERT_GE(asked.size(), 1u);
    const int32_t input[4] = {1, 2, 0, 9};   // a negative index goes as 0
    EXPECT_EQ(asked[0].input, std::string(reinterpret_cast<const char*>(input), sizeof input));
    EXPECT_EQ(asked[0].formatOut, kosp::FMT_HISTORY);
}

TEST_F(CentralServices, PuttingValuesToTheArchiver)
{
    serve([](const ScriptedServer::Request&, int) { return ok(); });
    const float values[3] = {1, 2, 3};
    ASSERT_EQ(PutArchivedData("/CTX/SRV/DEV/PRP", values, kosp::FMT_FLOAT, 3, 11, 22, 1000.5), 0);
    EXPECT_EQ(PutArchivedData("/CTX/SRV/DEV/PRP", values, kosp::FMT_NULL, 3, 0, 0, 0), 20);
    EXPECT_EQ(PutArchivedData("CTX/SRV/DEV/PRP", values, kosp::FMT_FLOAT, 3, 0, 0, 0), 16);
    EXPECT_EQ(PutArchivedData("/CTX/SRV/DEV/PRP", values, kosp::FMT_NAME32, 1, 0, 0, 0), 2);
    const auto asked = server_->requests();
    // Only the first call reached the server. The missing format, the name without a leading slash
    // and the NAME32 format were each refused before sending.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].device, "#0");
    EXPECT_EQ(asked[0].property, "PRP");
    ASSERT_EQ(asked[0].input.size(), 7 * 4u);   // three values and the 16-byte trailer
    double time;
    int32_t words[2];
    // The three floats take bytes 0 to 11, so the trailer has its time at 12 and its two integers
    // at 20 and 24. Offset 12 is not aligned for a double, which is why the bytes are copied out
    // rather than read in place.
    std::memcpy(&time, asked[0].input.data() + 12, 8);
    std::memcpy(words, asked[0].input.data() + 20, 8);
    EXPECT_EQ(time, 1000.5);
    EXPECT_EQ(words[0], 11);
    EXPECT_EQ(words[1], 22);
}

} // namespace
