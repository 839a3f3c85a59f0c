/*
 * Checks how structure and bitfield layouts are requested from a server, validated and entered in
 * the local registries, without a network. The fixture installs scriptedCall as the link hook; it
 * records each request in gCalls and lets gScript answer it. A test therefore sets the script
 * first, then acquires, then examines the recorded requests, the cache writes and the registry.
 * When the script gives an error, a structure can still come from gCache through the cache hook.
 * An answer is a list of members closed by a record with the tag itself, which for a structure
 * carries the total size.
 */
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/remote_layouts.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kosp;
using kosp::test::readFile;

namespace {

// One member of a structure answer. Count and format are doubles, as in the transferred record, so
// a test can also send NaN, infinity or a fraction. In the closing entry the count is the total
// size in bytes and the format is FMT_NULL.
struct Entry {
    std::string name;
    double count;
    double format;
};
using Answer = std::vector<Entry>;

// One request as the server saw it. The output format and count are noted before the script runs,
// so they show what the caller offered and not what was answered.
struct Call {
    std::string name, property, input;
    int outputFormat, outputCount, access, timeout;
};

// The scripted server: answers by device name, property and the tag given
// as input.
std::mutex gScriptLock;
// An empty function means that no server answers, and the call gives 32.
std::function<int(const std::string& name, const std::string& property, const std::string& tag, DTYPE* out)>
    gScript;
// Appended to under gScriptLock because two threads can call at once. The tests read it after the
// acquiring calls have returned.
std::vector<Call> gCalls;
std::vector<std::string> gCacheWrites;
// Answers for the local layout cache. An empty function is a miss and gives 42.
std::function<int(const char* key, const char* tag, DTYPE* out)> gCache;

// Records the request under the lock but runs a copy of the script after releasing it. Two threads
// can then be inside the script together, which TwoThreadsAcquireAtOnce needs: with the lock held,
// the calls would be serialised here and the test would prove nothing.
int scriptedCall(const char* name, const char* property, DTYPE* out, DTYPE* in, int access, int timeout)
{
    // The tag arrives as counted characters, so its length is taken from elementCount and not from
    // a terminator.
    const std::string tag(static_cast<const char*>(in->data), static_cast<size_t>(in->elementCount));
    std::function<int(const std::string&, const std::string&, const std::string&, DTYPE*)> script;
    {
        std::lock_guard<std::mutex> lock(gScriptLock);
        EXPECT_EQ(in->format, FMT_CHAR);
        gCalls.push_back({name, property, tag, out->format, out->elementCount, access, timeout});
        script = gScript;
    }
    return script ? script(name, property, tag, out) : 32;
}

// Lays out records of 80 bytes: the name in the first 64, the count at 64 and the format at 72.
// Copying stops at the capacity offered, but the full number of entries is reported. Any other
// output format is refused with 2.
int write64(DTYPE* out, const Answer& answer)
{
    if (out->format != FMT_NAME64DBLDBL) return 2;
    auto* p = static_cast<char*>(out->data);
    const size_t n = std::min<size_t>(answer.size(), static_cast<size_t>(out->elementCount));
    for (size_t i = 0; i < n; ++i) {
        std::memset(p + 80 * i, 0, 64);
        // A name of 64 characters fills its field without a terminator; shorter ones end in the
        // zeros set above.
        std::memcpy(p + 80 * i, answer[i].name.data(), std::min<size_t>(64, answer[i].name.size()));
        std::memcpy(p + 80 * i + 64, &answer[i].count, 8);
        std::memcpy(p + 80 * i + 72, &answer[i].format, 8);
    }
    out->elementCount = static_cast<int32_t>(answer.size());
    return 0;
}

// Answers with pairs of count and format, the form without names. The request for named records
// gets 2, and that makes the caller ask again with INTINT. The list must fit the pairs offered.
int writeIntInt(DTYPE* out, const std::vector<std::pair<int, int>>& answer)
{
    if (out->format != FMT_INTINT) return 2;
    auto* p = static_cast<int32_t*>(out->data);
    for (size_t i = 0; i < answer.size(); ++i) {
        p[2 * i] = answer[i].first;
        p[2 * i + 1] = answer[i].second;
    }
    out->elementCount = static_cast<int32_t>(answer.size());
    return 0;
}

struct Bits {
    const char* name;
    int32_t value;
};

// Writes records of 20 bytes, a 16-byte name and a 32-bit value. The value is the member's mask,
// except in the closing record, where it is the format of the whole bitfield.
int writeBits(DTYPE* out, const std::vector<Bits>& records)
{
    EXPECT_EQ(out->format, FMT_NAME16I);
    auto* p = static_cast<char*>(out->data);
    for (size_t i = 0; i < records.size(); ++i) {
        kosp::detail::copy_fixed(p + 20 * i, 16, records[i].name);
        std::memcpy(p + 20 * i + 16, &records[i].value, 4);
    }
    out->elementCount = static_cast<int32_t>(records.size());
    return 0;
}

// POS: id INT32, value 2 doubles, label 8 chars: 28 bytes.
const Answer kPos = {{"id", 1, FMT_INT32}, {"value", 2, FMT_DOUBLE}, {"label", 8, FMT_CHAR}, {"POS", 28, FMT_NULL}};

// Counts the whole list whatever the tag, so an equal count before and after shows that a failed
// acquisition left nothing behind, nested structures included.
int registryEntries()
{
    int n = 0;
    for (const StructListEntry* e = structList.load(); e != nullptr; e = e->next) ++n;
    return n;
}

// The list runs from the newest field to the oldest. Inserting at the front restores the order of
// definition, so index 0 is the first field.
std::vector<const StructField*> fieldsOf(const StructListEntry* e)
{
    std::vector<const StructField*> v;
    for (const StructField* f = e->fields; f != nullptr; f = f->next) v.insert(v.begin(), f);
    return v;
}

// Finds all layouts under one tag, where findstructEx gives the one belonging to a server.
std::vector<const StructListEntry*> entriesWithTag(const char* tag)
{
    std::vector<const StructListEntry*> v;
    for (const StructListEntry* e = structList.load(); e != nullptr; e = e->next)
        if (std::strncmp(e->tag, tag, 16) == 0) v.push_back(e);
    return v;
}

// The count goes in as the room for one entry and comes back as the number delivered. An empty
// table gives an empty string.
std::string newestMessage()
{
    MsgTblEntry e{};
    int n = 1;
    GetMsgTable(&e, &n);
    return n == 1 ? e.text : "";
}

class RemoteLayouts : public kosp::test::RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        // These globals outlive a test, and some scripts hold references to locals of the test
        // that set them. Clearing them keeps a later test from calling into a frame that is gone.
        gScript = nullptr;
        gCache = nullptr;
        gCalls.clear();
        gCacheWrites.clear();
        hooks::execLink.install(scriptedCall);
        // Notes the server key and the tag and reports success, so a test can tell when a layout
        // was stored and under which server.
        hooks::writeStructCache.install([](const char* key, const char* tag) {
            std::lock_guard<std::mutex> lock(gScriptLock);
            gCacheWrites.push_back(std::string(key) + " " + tag);
            return 0;
        });
        hooks::readStructCache.install([](const char* key, const char* tag, DTYPE* out) {
            return gCache ? gCache(key, tag, out) : 42;
        });
    }
    void TearDown() override
    {
        // The hooks are taken out before the base class cleans up, so nothing that runs later
        // reaches the script.
        hooks::execLink.install(nullptr);
        hooks::writeStructCache.install(nullptr);
        hooks::readStructCache.install(nullptr);
        RuntimeTest::TearDown();
    }
    // Answers STRUCTFORMAT with the layout of each tag.
    static void serve(std::function<Answer(const std::string& name, const std::string& tag)> layouts)
    {
        // The layout function is copied into the script. Whatever it captured by reference must
        // stay alive until the last call.
        gScript = [layouts](const std::string& name, const std::string& property, const std::string& tag,
                            DTYPE* out) {
            EXPECT_EQ(property, "STRUCTFORMAT");
            return write64(out, layouts(name, tag));
        };
    }
};

TEST_F(RemoteLayouts, StructureFetchedAndRegisteredUnderTheServersKey)
{
    serve([](const std::string&, const std::string&) { return kPos; });
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "POS", 3), 0);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].name, "/CTX/SRV/DEV");
    EXPECT_EQ(gCalls[0].property, "STRUCTFORMAT");
    EXPECT_EQ(gCalls[0].input, "POS");
    EXPECT_EQ(gCalls[0].outputFormat, FMT_NAME64DBLDBL);
    EXPECT_EQ(gCalls[0].outputCount, 64);
    EXPECT_EQ(gCalls[0].access, 16513);
    EXPECT_EQ(gCalls[0].timeout, 200);

    // The device part is dropped: a layout fetched through /CTX/SRV/DEV belongs to /CTX/SRV and
    // serves the other devices there.
    const StructListEntry* e = findstructEx("POS", "/CTX/SRV");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(findstructEx("POS", "/CTX/OTHER"), nullptr);
    EXPECT_EQ(e->hostSize, 28);
    EXPECT_EQ(e->reservedCount, 3);
    EXPECT_NE(e->sealed, 0);
    const auto fields = fieldsOf(e);
    ASSERT_EQ(fields.size(), 3u);
    // Offsets are running sums without padding: id takes bytes 0 to 3, the two doubles of value
    // start at 4 although that is no multiple of 8, and label follows at 4 + 16 = 20. With its 8
    // characters the total is 28.
    const struct {
        const char* name;
        int count, format, offset;
    } want[] = {{"id", 1, FMT_INT32, 0}, {"value", 2, FMT_DOUBLE, 4}, {"label", 8, FMT_CHAR, 20}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(fields[i]->name, want[i].name);
        EXPECT_EQ(fields[i]->count, want[i].count);
        EXPECT_EQ(fields[i]->format, want[i].format);
        EXPECT_EQ(fields[i]->hostOffset, want[i].offset);
    }
    EXPECT_EQ(gCacheWrites, std::vector<std::string>{"/CTX/SRV POS"});
    EXPECT_TRUE(entriesWithTag("_tEmPoRaRy_").empty());

    // Registered for this server: 135 without a call, also through another
    // device of the server.
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "POS", 3), 135);
    EXPECT_EQ(AcquireAndRegisterStruct("/CTX/SRV/OTHERDEV", "POS", 3), 135);
    EXPECT_EQ(gCalls.size(), 1u);

    EXPECT_EQ(acquireAndRegisterStruct(nullptr, "POS", 1), 20);
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "", 1), 20);
}

TEST_F(RemoteLayouts, OlderServersAnswerCountsAndFormats)
{
    // The first request, for named records, is refused with 2, and the second one, for pairs,
    // succeeds. That is why two calls are expected.
    gScript = [](const std::string&, const std::string&, const std::string&, DTYPE* out) {
        return writeIntInt(out, {{1, FMT_INT32}, {2, FMT_FLOAT}, {12, FMT_NULL}});
    };
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/OLD/DEV", "PAIR", 1), 0);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].outputFormat, FMT_INTINT);
    EXPECT_EQ(gCalls[1].outputCount, 64);
    const StructListEntry* e = findstructEx("PAIR", "/CTX/OLD");
    ASSERT_NE(e, nullptr);
    const auto fields = fieldsOf(e);
    ASSERT_EQ(fields.size(), 2u);
    // Pairs carry no names, so they are made from the position. The total of 12 is 4 bytes for the
    // integer and 2 times 4 for the floats.
    EXPECT_STREQ(fields[0]->name, "field_0");
    EXPECT_EQ(fields[0]->format, FMT_INT32);
    EXPECT_STREQ(fields[1]->name, "field_1");
    EXPECT_EQ(fields[1]->count, 2);
    EXPECT_EQ(fields[1]->format, FMT_FLOAT);
    EXPECT_EQ(fields[1]->hostOffset, 4);
    EXPECT_EQ(e->hostSize, 12);
}

TEST_F(RemoteLayouts, NestedStructureAcquiredFirst)
{
    serve([](const std::string&, const std::string& tag) -> Answer {
        if (tag == "INNER") return {{"a", 1, FMT_FLOAT}, {"b", 1, FMT_FLOAT}, {"INNER", 8, FMT_NULL}};
        // The text between the angle brackets is the nested tag and the rest is the field's name.
        // Two INNER of 8 bytes put n at 16 and last at 20, and 20 + 8 gives the total 28.
        return {{"<INNER>first", 2, FMT_STRUCT}, {"n", 1, FMT_INT32}, {"<INNER>last", 1, FMT_STRUCT},
                {"OUTER", 28, FMT_NULL}};
    });
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "OUTER", 1), 0);
    // INNER occurs in two fields but is requested once, since the second field finds it
    // registered.
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].input, "INNER");
    const StructListEntry* inner = findstructEx("INNER", "/CTX/SRV");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->reservedCount, 2) << "the field's count is the nested reserve";
    const StructListEntry* outer = findstructEx("OUTER", "/CTX/SRV");
    ASSERT_NE(outer, nullptr);
    const auto fields = fieldsOf(outer);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_STREQ(fields[0]->name, "first");
    EXPECT_EQ(std::string(fields[0]->nestedTag, 5), "INNER");
    EXPECT_EQ(fields[1]->hostOffset, 16);
    EXPECT_EQ(fields[2]->hostOffset, 20);
    EXPECT_EQ(GetStructSize("OUTER"), 28);
}

TEST_F(RemoteLayouts, LayoutsOfSeveralServers)
{
    serve([](const std::string& name, const std::string&) -> Answer {
        // A match at position 0 means that the name starts with this server's path, so only
        // /CTX/NEW gets the different layout.
        if (name.rfind("/CTX/NEW/", 0) == 0) return {{"x", 1, FMT_DOUBLE}, {"POS", 8, FMT_NULL}};
        return kPos;
    });
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "POS", 1), 0);
    const int entries = registryEntries();
    const StructListEntry* first = findstructEx("POS", "/CTX/SRV");

    // An equal layout gains the second server's key and nothing else.
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/SRV2/DEV", "POS", 1), 0);
    // Matching the count and the entry shows that both servers share one record. The cache is not
    // written a second time either.
    EXPECT_EQ(registryEntries(), entries);
    EXPECT_EQ(findstructEx("POS", "/CTX/SRV2"), first);
    EXPECT_EQ(gCacheWrites.size(), 1u);

    // A different one coexists under the same tag, with its own key.
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/NEW/DEV", "POS", 1), 0);
    EXPECT_EQ(entriesWithTag("POS").size(), 2u);
    const StructListEntry* other = findstructEx("POS", "/CTX/NEW");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(fieldsOf(other).size(), 1u);
    // Adding another layout under the tag must not redirect the servers that are already bound to
    // the first one.
    EXPECT_EQ(findstructEx("POS", "/CTX/SRV"), first);
    EXPECT_EQ(findstructEx("POS", "/CTX/SRV2"), first);
    EXPECT_TRUE(entriesWithTag("_tEmPoRaRy_").empty());

    // A third server with the first layout finds it behind the newer one.
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/SRV3/DEV", "POS", 1), 0);
    EXPECT_EQ(findstructEx("POS", "/CTX/SRV3"), first);
    EXPECT_EQ(entriesWithTag("POS").size(), 2u);
}

TEST_F(RemoteLayouts, LocalCacheWhenTheServerFails)
{
    SetRunAsServer();
    // No script is set, so the server call gives 32 and the layout is looked for here under the
    // server key and the tag.
    gCache = [](const char* key, const char* tag, DTYPE* out) {
        EXPECT_STREQ(key, "/CTX/SRV");
        EXPECT_STREQ(tag, "POS");
        EXPECT_EQ(out->elementCount, 64);
        return write64(out, kPos);
    };
    ASSERT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "POS", 1), 0) << "the call gives 32 without a server";
    EXPECT_NE(findstructEx("POS", "/CTX/SRV"), nullptr);
    EXPECT_TRUE(gCacheWrites.empty()) << "a cached layout is not written back";
    EXPECT_NE(readFile(path("fec.log")).find("acquire struct POS from local cache"), std::string::npos);

    // Both fail: the server's code, logged and entered into the messages.
    gCache = nullptr;
    // The cache's 42 does not replace the server's 32: the caller learns why the server failed,
    // while the log names both reasons.
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "GONE", 1), 32);
    EXPECT_NE(readFile(path("fec.log")).find("acquire struct GONE : device not connected (remote), no such file (local)"),
              std::string::npos);
    EXPECT_EQ(newestMessage(), "acquireAndRegisterStruct /CTX/SRV/DEV GONE : device not connected");
    EXPECT_EQ(findstruct("GONE"), nullptr);

    // Unlike a miss, a 135 from the cache reader is passed on in place of the server's code.
    gCache = [](const char*, const char*, DTYPE*) { return 135; };
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "GONE", 1), 135);
}

TEST_F(RemoteLayouts, InvalidAnswersRegisterNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row breaks one rule. Numbers that cannot describe a layout give 103, for instance two
    // doubles, 16 bytes, in a total of 15. A structure field without a nested tag gives 2, a name
    // outside ASCII 136, and nesting itself or a built-in format 62.
    const struct {
        const char* what;
        Answer answer;
        int code;
    } rows[] = {
        {"NaN count", {{"a", nan, FMT_INT32}, {"BAD", 4, FMT_NULL}}, 103},
        {"negative count", {{"a", -1, FMT_INT32}, {"BAD", 4, FMT_NULL}}, 103},
        {"zero count", {{"a", 0, FMT_INT32}, {"BAD", 4, FMT_NULL}}, 103},
        {"fractional count", {{"a", 1.5, FMT_INT32}, {"BAD", 8, FMT_NULL}}, 103},
        {"huge count", {{"a", 1e12, FMT_INT32}, {"BAD", 4e12, FMT_NULL}}, 103},
        {"count beyond the total", {{"a", 1000000, FMT_INT32}, {"BAD", 4, FMT_NULL}}, 103},
        {"infinite format", {{"a", 1, inf}, {"BAD", 4, FMT_NULL}}, 103},
        {"format DEFAULT", {{"a", 1, FMT_DEFAULT}, {"BAD", 4, FMT_NULL}}, 103},
        {"format HISTORY", {{"a", 1, FMT_HISTORY}, {"BAD", 4, FMT_NULL}}, 103},
        {"format NULL", {{"a", 1, FMT_NULL}, {"BAD", 4, FMT_NULL}}, 103},
        {"NaN total", {{"a", 1, FMT_INT32}, {"BAD", nan, FMT_NULL}}, 103},
        {"total below the fields", {{"a", 2, FMT_DOUBLE}, {"BAD", 15, FMT_NULL}}, 103},
        {"total above the largest transfer", {{"a", 1, FMT_INT32}, {"BAD", 16777217, FMT_NULL}}, 103},
        {"no closing entry", {{"a", 1, FMT_INT32}, {"b", 1, FMT_INT32}}, 103},
        {"no entries", {}, 103},
        {"structure without <tag>", {{"a", 1, FMT_STRUCT}, {"BAD", 4, FMT_NULL}}, 2},
        {"name outside ASCII", {{"\xC3\xA4", 1, FMT_INT32}, {"BAD", 4, FMT_NULL}}, 136},
        {"names itself", {{"<BAD>me", 1, FMT_STRUCT}, {"BAD", 4, FMT_NULL}}, 62},
        {"nests a format", {{"<INT32>me", 1, FMT_STRUCT}, {"BAD", 4, FMT_NULL}}, 62},
    };
    for (const auto& r : rows) {
        // The row is captured by reference, which holds because the script is used within the same
        // pass of the loop.
        serve([&r](const std::string&, const std::string&) { return r.answer; });
        // Taken anew for each row, so that a leftover is reported for the row that caused it.
        const int before = registryEntries();
        EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "BAD", 1), r.code) << r.what;
        EXPECT_EQ(registryEntries(), before) << r.what;
        EXPECT_EQ(findstruct("BAD"), nullptr) << r.what;
        // A match at position 0 tests the beginning only; the text after it depends on the code.
        EXPECT_EQ(newestMessage().rfind("acquireAndRegisterStruct /CTX/SRV/DEV BAD : ", 0), 0u) << r.what;
    }
    EXPECT_TRUE(gCacheWrites.empty());

    // More entries than the output holds.
    gScript = [](const std::string&, const std::string&, const std::string&, DTYPE* out) {
        // One more than the 64 entries offered, together with a success code. Believing this count
        // would mean reading past the end of the buffer.
        out->elementCount = 65;
        return 0;
    };
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "BAD", 1), 103);

    // A lower largest transfer refuses what fitted before.
    SetMaximumTransferSize(27);
    serve([](const std::string&, const std::string&) { return kPos; });
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "POS", 1), 103);
    // The limit is inclusive: the 28 bytes of POS are refused at 27 and accepted at 28. The
    // refusal leaves nothing behind that would disturb the second attempt.
    SetMaximumTransferSize(28);
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "POS", 1), 0);
}

TEST_F(RemoteLayouts, CyclesAndDeepNestingEnd)
{
    // A contains B, B contains A.
    serve([](const std::string&, const std::string& tag) -> Answer {
        if (tag == "A") return {{"<B>b", 1, FMT_STRUCT}, {"A", 64, FMT_NULL}};
        return {{"<A>a", 1, FMT_STRUCT}, {"B", 64, FMT_NULL}};
    });
    int before = registryEntries();
    // A leads to B and B back to A, which is still being acquired. That is noticed before a third
    // request, and neither of the two stays registered.
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "A", 1), 62);
    EXPECT_EQ(registryEntries(), before);
    EXPECT_EQ(gCalls.size(), 2u);

    // L0 contains L1 ... each level one deeper: 8 levels register, 9 do not.
    for (int levels : {8, 9}) {
        gCalls.clear();
        serve([levels](const std::string&, const std::string& tag) -> Answer {
            // For the tag D8_3 this gives level 3 and the prefix "D8_". The number of levels is
            // part of the tag, so the second round cannot find structures that the first one
            // registered.
            const int level = std::stoi(tag.substr(tag.find('_') + 1));
            const std::string prefix = tag.substr(0, tag.find('_') + 1);
            if (level + 1 == levels) return {{"v", 1, FMT_INT32}, {tag, 4, FMT_NULL}};
            return {{"<" + prefix + std::to_string(level + 1) + ">n", 1, FMT_STRUCT}, {tag, 4, FMT_NULL}};
        });
        before = registryEntries();
        const std::string top = std::string("D").append(std::to_string(levels)).append("_0");
        const int rc = acquireAndRegisterStruct("/CTX/SRV/DEV", top.c_str(), 1);
        if (levels == 8) {
            EXPECT_EQ(rc, 0);
            // Each level is a structure of its own, so eight new entries appear for one request by
            // the caller.
            EXPECT_EQ(registryEntries(), before + 8);
        } else {
            EXPECT_EQ(rc, 62);
            // The failure at the bottom must undo the whole chain, not just the innermost level.
            EXPECT_EQ(registryEntries(), before);
            EXPECT_EQ(gCalls.size(), 8u) << "the ninth level is not asked for";
        }
    }
}

TEST_F(RemoteLayouts, TwoThreadsAcquireAtOnce)
{
    // Each call waits briefly for the other to arrive: without one
    // acquisition at a time both would then build at once.
    std::mutex m;
    std::condition_variable arrived;
    int arrivals = 0;
    serve([&](const std::string&, const std::string& tag) -> Answer {
        {
            std::unique_lock<std::mutex> lock(m);
            ++arrivals;
            arrived.notify_all();
            // With one acquisition at a time the first caller waits here for the full 50 ms, and
            // the second finds the count at 2 and goes on at once. The limit keeps the correct
            // case from blocking forever.
            arrived.wait_for(lock, std::chrono::milliseconds(50), [&] { return arrivals == 2; });
        }
        if (tag == "LEFT") return {{"l1", 1, FMT_INT32}, {"l2", 1, FMT_FLOAT}, {"LEFT", 8, FMT_NULL}};
        return {{"r1", 1, FMT_DOUBLE}, {"r2", 4, FMT_CHAR}, {"r3", 1, FMT_INT16}, {"RIGHT", 14, FMT_NULL}};
    });
    // Started at -1 so that a result that was never written cannot pass for success. They are read
    // only after both joins.
    int left = -1, right = -1;
    std::thread a([&] { left = acquireAndRegisterStruct("/CTX/A/DEV", "LEFT", 1); });
    std::thread b([&] { right = acquireAndRegisterStruct("/CTX/B/DEV", "RIGHT", 1); });
    a.join();
    b.join();
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, 0);
    const StructListEntry* l = findstructEx("LEFT", "/CTX/A");
    const StructListEntry* r = findstructEx("RIGHT", "/CTX/B");
    ASSERT_NE(l, nullptr);
    ASSERT_NE(r, nullptr);
    // The exact field counts show that no field of one structure ended up in the other. RIGHT adds
    // up to 8 + 4 + 2 = 14 bytes.
    ASSERT_EQ(fieldsOf(l).size(), 2u);
    ASSERT_EQ(fieldsOf(r).size(), 3u);
    EXPECT_STREQ(fieldsOf(l)[1]->name, "l2");
    EXPECT_STREQ(fieldsOf(r)[2]->name, "r3");
    EXPECT_EQ(r->hostSize, 14);
}

TEST_F(RemoteLayouts, BitfieldFetchedWithItsMembers)
{
    gScript = [](const std::string&, const std::string& property, const std::string& tag, DTYPE* out) {
        EXPECT_EQ(property, "BITFIELDFORMAT");
        if (tag == "NONE") return writeBits(out, {});
        // The caller is expected to see 45 without the high bit, and the log to carry the text for
        // 45.
        if (tag == "FAIL") return 0x8000 | 45;
        return writeBits(out, {{"ON", 0x1}, {"MODE", 0x6}, {"ALARM", 0x80}, {"STATUS", FMT_INT32}});
    };
    ASSERT_EQ(acquireAndRegisterBitfield("/CTX/SRV/DEV", "STATUS"), 0);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].input, "STATUS");
    EXPECT_EQ(gCalls[0].outputCount, 32);
    EXPECT_EQ(gCalls[0].access, 0x4101);
    EXPECT_EQ(gCalls[0].timeout, 200);
    const BitFieldListEntry* e = findBitField("/CTX/SRV", "STATUS");
    ASSERT_NE(e, nullptr);
    // The closing record says INT32, which is entered as the bitfield format of the same width.
    EXPECT_EQ(e->format, FMT_BITFIELD32);
    // MODE covers bits 1 and 2, so 0xF masked with 0x6 is 6, and shifted down by one it is 3.
    EXPECT_EQ(GetFieldFromBitfield("/CTX/SRV", "STATUS", "MODE", 0xF), 3);
    char text[96];
    // 0x81 has bits 0 and 7 set, which are ON and ALARM; MODE lies between them and reads 0.
    ASSERT_EQ(GetBitfieldAsString("/CTX/SRV", "STATUS", 0x81, text, sizeof text), 0);
    EXPECT_STREQ(text, "ALARM : 1\nMODE : 0\nON : 1\n") << "members in the order received, newest first";

    EXPECT_EQ(AcquireAndRegisterBitfield("/CTX/SRV/OTHER", "STATUS"), 135);
    EXPECT_EQ(gCalls.size(), 1u);

    // An answer without records counts as success but registers nothing, so 0 alone does not
    // promise that the bitfield can be found.
    EXPECT_EQ(acquireAndRegisterBitfield("/CTX/SRV/DEV", "NONE"), 0);
    EXPECT_EQ(findBitField(nullptr, "NONE"), nullptr);

    SetRunAsServer();
    EXPECT_EQ(acquireAndRegisterBitfield("/CTX/SRV/DEV", "FAIL"), 45);
    EXPECT_NE(readFile(path("fec.log")).find("acquireAndRegisterBitfield /CTX/SRV/DEV FAIL : link timeout"),
              std::string::npos);
    EXPECT_EQ(acquireAndRegisterBitfield(nullptr, "X"), 20);
    EXPECT_EQ(acquireAndRegisterBitfield("/CTX/SRV/DEV", nullptr), 20);

    // Without a server the call's 32.
    hooks::execLink.install(nullptr);
    EXPECT_EQ(acquireAndRegisterBitfield("/CTX/SRV/DEV", "OTHER"), 32);
}

} // namespace
