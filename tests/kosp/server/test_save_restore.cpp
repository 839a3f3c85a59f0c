// Save and restore of property values inside one process: which
// registrations qualify, what a write keeps, the restore point read from
// the module, re-applying on request, and a save that is interrupted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/config/save_restore.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/settings_files/settings_files.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// Value layout of the tagged structure SRTs. SetUp registers each field by its offset and seals
// the tag at sizeof(Cfg), so a field added here has to be registered there too.
struct Cfg {
    int32_t mode;
    float gain;
};

// What the module saw: each call's property, device and access, and the
// doubles it was given.
struct Seen {
    std::string property, device;
    int access;
    // Stays 0 for a read and for a write in a format other than double or structure, so a 0 has to
    // be judged together with the access.
    double value;
};
std::mutex gSeenMutex;
std::vector<Seen> gSeen;

// Reads answer 7 (a trace of 7s); writes are recorded.
int module(const char* device, const char* property, DTYPE* out, DTYPE* in, short access, void*)
{
    std::lock_guard<std::mutex> lock(gSeenMutex);
    double v = 0;
    if ((access & ACC_WRITE) && in->format == FMT_DOUBLE) std::memcpy(&v, in->data, sizeof v);
    // A structure is recorded by its mode alone, so tests that compare written structures give
    // each device a different mode.
    if ((access & ACC_WRITE) && in->format == FMT_STRUCT) v = static_cast<const Cfg*>(in->data)->mode;
    gSeen.push_back({property, device, access, v});
    // A call may come without output, so the answer is filled in only when elements are asked for.
    if (out->elementCount > 0 && out->format == FMT_FLOAT)
        for (int i = 0; i < out->elementCount; ++i) static_cast<float*>(out->data)[i] = 7;
    if (out->elementCount > 0 && out->format == FMT_DOUBLE) static_cast<double*>(out->data)[0] = 7;
    // Each call succeeds, so a test that needs a failed restore sets the entry's code by hand.
    return 0;
}

// The data pointer stays null, which is enough for a registration. A test that passes the result
// to writeSrValues sets data first.
DTYPE shape(int format, int count, const char* tag = nullptr)
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = count;
    if (tag != nullptr) kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

class SaveRestore : public test::ServerTest {
protected:
    // Save and restore is installed before any property is registered, because the tests expect
    // the registration itself to provide the buffer and to read the settings file.
    void SetUp() override
    {
        ServerTest::SetUp();
        installSaveRestore();
        gIsRunningAsServer = 1;   // the server's log is written
        // The record is shared by the whole process, so calls seen by an earlier test are dropped
        // here.
        gSeen.clear();
        ASSERT_EQ(RegisterEquipmentModule("SRT", "SRTEQM", 3, module, nullptr, nullptr, 0, nullptr), 0);
        // Device Ai has number i. That number is also its slot in a restore buffer and the suffix
        // of its side file: A1 uses slot 1 and TRACE-settings.1.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(RegisterDeviceName("SRTEQM", (std::string("A").append(std::to_string(i))).c_str(), i), 0);
        // The tag may already be known from an earlier test in the same process; the fields are
        // added and sealed just once.
        if (GetStructSize("SRTs") <= 0) {
            ASSERT_EQ(AddFieldToStruct("SRTs", offsetof(Cfg, mode), 1, FMT_INT32, "mode"), 0);
            ASSERT_EQ(AddFieldToStruct("SRTs", offsetof(Cfg, gain), 1, FMT_FLOAT, "gain"), 0);
            ASSERT_EQ(SealTaggedStruct("SRTs", sizeof(Cfg), 1), 0);
        }
        e_ = getExportListItem("SRTEQM");
    }
    void TearDown() override
    {
        gIsRunningAsServer = 0;
        ServerTest::TearDown();
        hooks::registerSaveRestoreMark.install(nullptr);
        hooks::applyStoredPrpValues.install(nullptr);
        hooks::acqDefPrpValsFromEqm.install(nullptr);
        hooks::writeSrValues.install(nullptr);
        hooks::moduleFreed.install(nullptr);
        // Cleared here as well as in the test that installs it, so a hook that stops saves cannot
        // reach the next test.
        hooks::beforeFileChange.install(nullptr);
    }
    // Registers a save-and-restore property (input none when in is null).
    PropertyListStruct* add(const char* name, const DTYPE& out, const DTYPE* in, int arrayType = 0)
    {
        // The mark in the access bits is what asks for save and restore; the same bit comes back
        // in the access of the module calls made for it.
        const int rc = RegisterPropertyInformation("SRTEQM", name, &out, in, ACC_READ | ACC_WRITE | kMarkSaveRestore,
                                                   arrayType, 0, "", -1, nullptr);
        // A property that does not qualify is still registered, so the refused cases also pass
        // this check and show their refusal by a missing buffer and a log line.
        EXPECT_GE(rc, 0) << name;
        return GetPropertyListStructEx("SRTEQM", name, nullptr, 0);
    }
    // Uses one shape for both directions, which meets the rule that input and output must match.
    PropertyListStruct* add(const char* name, int format, int size, const char* tag = nullptr)
    {
        const DTYPE d = shape(format, size, tag);
        return add(name, d, &d);
    }
    std::string log() { return test::readFile(path("fec.log")); }
    std::string settings(const char* property) { return test::readFile(path(std::string("SRTEQM/") + property + "-settings.csv")); }

    ExportListEntry* e_ = nullptr;
};

TEST_F(SaveRestore, RegistrationsQualifyOrLogWhyNot)
{
    const DTYPE d1 = shape(FMT_DOUBLE, 1), d4 = shape(FMT_DOUBLE, 4), f1 = shape(FMT_FLOAT, 1);
    const DTYPE hist = shape(FMT_HISTORY, 4), txt16 = shape(FMT_CHAR, 16), txt8 = shape(FMT_CHAR, 8);
    // OTHERs is not registered either, but TAGS is expected to report the mismatch, so the tags
    // are compared first. UNREG uses one unknown tag on both sides to get past that comparison.
    const DTYPE tagA = shape(FMT_STRUCT, 1, "SRTs"), tagB = shape(FMT_STRUCT, 1, "OTHERs");
    const DTYPE spec1 = shape(FMT_SPECTRUM, 1), chan = shape(FMT_INT32, 3), i1 = shape(FMT_INT32, 1);
    const DTYPE trace = shape(FMT_FLOAT, 8), str = shape(FMT_STRING, 1), unregistered = shape(FMT_STRUCT, 1, "NONEs");
    const struct {
        const char* name;
        const DTYPE* out;
        const DTYPE* in;
        int arrayType;
        const char* reason;   // null: qualifies
        // Elements for all three devices together: TRACE has 8 * 3 = 24 and TEXT 16 * 3 = 48
        // characters. A structure counts in bytes, and the channel array CHAN counts 3 rather than
        // 9, as each device owns one of its elements.
        uint32_t elements;
    } cases[] = {
        {"NOIN", &d1, nullptr, 0, "no registered input", 0},
        {"MIXED", &d1, &f1, 0, "input and output data types do not match", 0},
        {"HIST", &hist, &hist, 0, "not an allowed data type", 0},
        {"TXT", &txt16, &txt8, 0, "text data size mismatch", 0},
        {"TAGS", &tagA, &tagB, 0, "input and output structure tags do not match", 0},
        {"UNREG", &unregistered, &unregistered, 0, "expected registered structure tag", 0},
        {"SPEC1", &spec1, &spec1, 0, "SPECTRUM or IMAGE input must have size > 1!", 0},
        {"ARRAY", &d4, &d1, 0, "array is not declared as multi-channel", 0},
        {"GOOD", &d1, &d1, 0, nullptr, 3},
        {"CHAN", &chan, &i1, AT_CHANNEL, nullptr, 3},
        {"TRACE", &trace, &trace, 0, nullptr, 24},
        {"TEXT", &txt16, &txt16, 0, nullptr, 48},
        {"CFG", &tagA, &tagA, 0, nullptr, 3 * sizeof(Cfg)},
        {"STR", &str, &str, 0, nullptr, 3},
    };
    for (const auto& c : cases) {
        PropertyListStruct* p = add(c.name, *c.out, c.in, c.arrayType);
        ASSERT_NE(p, nullptr) << c.name;
        // Checks both directions: a buffer exists exactly when no reason is given.
        EXPECT_EQ(p->saveRestoreBuffer != nullptr, c.reason == nullptr) << c.name;
        EXPECT_EQ(p->saveRestoreCount, c.elements) << c.name;
        if (c.reason != nullptr) {
            // The log grows with each case, so the property name in the line ties the reason to
            // this case.
            const std::string line = std::string(c.name) + " is not an allowed save-and-restored property : " + c.reason;
            EXPECT_NE(log().find(line), std::string::npos) << line;
        } else {
            EXPECT_NE(getSaveRestoreItem(e_, p), nullptr) << c.name;
        }
    }
    // Unequal array sizes are only logged: the channel array qualified.
    EXPECT_NE(log().find("CHAN is not an allowed save-and-restored property : input and output array sizes are not equal"),
              std::string::npos);

    // A STRING buffer's elements point at texts it owns.
    PropertyListStruct* s = GetPropertyListStructEx("SRTEQM", "STR", nullptr, 0);
    char* first = nullptr;
    std::memcpy(&first, s->saveRestoreBuffer, sizeof first);
    // The buffer begins with one pointer per device and the texts follow. With 8-byte pointers the
    // first text starts at byte 24.
    EXPECT_EQ(first, static_cast<char*>(s->saveRestoreBuffer) + 3 * sizeof(char*));

    // A second registration with write access under the same name: both
    // lose their buffers.
    PropertyListStruct* over = add("OVER", FMT_DOUBLE, 1);
    ASSERT_NE(over->saveRestoreBuffer, nullptr);
    // Same name but two elements instead of one. The first entry stays readable, so its lost
    // buffer can be checked below.
    PropertyListStruct* again = add("OVER", FMT_DOUBLE, 2);
    EXPECT_EQ(again->saveRestoreBuffer, nullptr);
    EXPECT_EQ(over->saveRestoreBuffer, nullptr);
    EXPECT_NE(log().find("OVER is not an allowed save-and-restored property : overloaded WRITE calls not allowed"),
              std::string::npos);
}

TEST_F(SaveRestore, WithoutSettingsTheModuleGivesTheRestorePointAndNothingIsWritten)
{
    PropertyListStruct* p = add("GAIN", FMT_DOUBLE, 1);
    SrListEntry* s = getSaveRestoreItem(e_, p);
    ASSERT_NE(s, nullptr);
    // No settings file exists for GAIN, so the entry is marked to take its values from the module.
    EXPECT_TRUE(s->acquire);
    applyStoredPrpValues(e_);
    EXPECT_TRUE(s->applied);
    // One read for each of the three devices, and no write among them.
    ASSERT_EQ(gSeen.size(), 3u);
    for (const Seen& seen : gSeen) EXPECT_EQ(seen.access, ACC_READ | kMarkSaveRestore) << seen.device;
    // Slot 2 belongs to A2, so the module's answer has reached the last device as well.
    EXPECT_EQ(static_cast<double*>(p->saveRestoreBuffer)[2], 7);
    EXPECT_NE(log().find("acquire restore point (SRTEQM)/A2[GAIN] : "), std::string::npos);
    // Applied without error: asking again is refused; other asks fail.
    EXPECT_EQ(ApplyStoredPropertyValues("SRTEQM", "GAIN"), 135);
    EXPECT_EQ(ApplyStoredPropertyValues("SRTEQM", "NOSUCH"), 36);
    EXPECT_EQ(ApplyStoredPropertyValues("NOEQM", "GAIN"), 86);
    // A failed restore is applied again on request.
    s->code = 32;
    // Emptied so that the count below covers the repeated restore alone.
    gSeen.clear();
    EXPECT_EQ(ApplyStoredPropertyValues("SRTEQM", "GAIN"), 0);
    EXPECT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(s->code, 0);
}

TEST_F(SaveRestore, StoredValuesAreWrittenBackAndUnreadableOnesReadFromTheModule)
{
    // A0 from its side file, A1's side file missing: read from the module.
    const std::vector<float> kept(8, 2.5f);
    // The files have to be in place before add(), as the values are checked right after the
    // registration.
    ASSERT_EQ(mkdir(path("SRTEQM").c_str(), 0755), 0);
    test::writeFile(path("SRTEQM/TRACE-settings.csv"), "DEVICES,VALUES\nA0,<$FILE\nA1,<$FILE\n");
    // The side file holds the raw floats: 8 values of 4 bytes are 32 bytes.
    test::writeFile(path("SRTEQM/TRACE-settings.0"), std::string(reinterpret_cast<const char*>(kept.data()), 32));
    // A1 has no row here. Its slot stays 0, and that 0 is written to the module along with the
    // stored values.
    test::writeFile(path("SRTEQM/GAIN-settings.csv"), "DEVICES,VALUES\nA0,1.5\nA2,-4\n");
    PropertyListStruct* trace = add("TRACE", FMT_FLOAT, 8);
    const auto* t = static_cast<const float*>(trace->saveRestoreBuffer);
    EXPECT_EQ(t[7], 2.5f);
    // Each device has 8 floats, so index 11 is the fourth float of A1, which the module answered
    // with 7.
    EXPECT_EQ(t[8 + 3], 7.0f);
    // A0 came from its file and A2 has no row, so neither of them causes a module call.
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].device, "A1");
    EXPECT_EQ(gSeen[0].access, ACC_READ | kMarkSaveRestore);

    PropertyListStruct* gain = add("GAIN", FMT_DOUBLE, 1);
    SrListEntry* s = getSaveRestoreItem(e_, gain);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->acquire);
    EXPECT_GT(s->fileTime, 0);
    gSeen.clear();
    applyStoredPrpValues(e_);
    std::vector<std::string> written;
    // The restore covers the whole module, TRACE included, so the calls for GAIN are picked out.
    for (const Seen& seen : gSeen)
        if (seen.property == "GAIN") {
            EXPECT_EQ(seen.access, ACC_WRITE | kMarkSaveRestore);
            written.push_back(seen.device + "=" + std::to_string(seen.value));
        }
    EXPECT_EQ(written, (std::vector<std::string>{"A0=1.500000", "A1=0.000000", "A2=-4.000000"}));
    EXPECT_NE(log().find("restore (SRTEQM)/A2[GAIN] : "), std::string::npos);
}

TEST_F(SaveRestore, AStructPropertyWithItsOwnDevicesRestoresEachOfThem)
{
    add("CFG", FMT_STRUCT, 1, "SRTs");
    // The list is handed over as one block of 64-character names, so the array must stay
    // contiguous with this width.
    const char names[3][64] = {"B0", "B1", "B2"};
    ASSERT_EQ(AssignDeviceListToProperty("SRTEQM", "CFG", &names[0][0], 3), 0);
    for (int i = 0; i < 3; ++i) {
        // Modes 10, 11 and 12 tell the devices apart when the values come back.
        Cfg c{10 + i, 0.5f};
        DTYPE in = shape(FMT_STRUCT, 1, "SRTs");
        in.data = &c;
        writeSrValues(e_, names[i], "CFG", &in);
    }
    // Registered again: its values come from the settings file just saved.
    ASSERT_EQ(AssignDeviceListToProperty("SRTEQM", "CFG", &names[0][0], 3), 0);
    PropertyListStruct* cfg = GetPropertyListStructEx("SRTEQM", "CFG", nullptr, 0);
    ASSERT_EQ(cfg->saveRestoreCount, 3 * sizeof(Cfg));
    SrListEntry* s = getSaveRestoreItem(e_, cfg);
    ASSERT_NE(s, nullptr);
    // False shows that the saved file was found; otherwise the restore would read from the module
    // and write nothing.
    ASSERT_FALSE(s->acquire);
    gSeen.clear();
    applyStoredPrpValues(e_);
    std::vector<std::string> written;
    for (const Seen& seen : gSeen) written.push_back(seen.device + "=" + std::to_string(static_cast<int>(seen.value)));
    // The calls carry the property's own device names, not A0 to A2 of the module, and each name
    // has its own value.
    EXPECT_EQ(written, (std::vector<std::string>{"B0=10", "B1=11", "B2=12"})) << log();
}

TEST_F(SaveRestore, WritesAreKeptAndSaved)
{
    PropertyListStruct* gain = add("GAIN", FMT_DOUBLE, 1);
    double v = 3.25;
    DTYPE in = shape(FMT_DOUBLE, 1);
    in.data = &v;
    writeSrValues(e_, "A1", "GAIN", &in);
    EXPECT_EQ(static_cast<double*>(gain->saveRestoreBuffer)[1], 3.25);
    // A save puts a blank after the comma, while the files written by hand in these tests have
    // none and are read just as well.
    EXPECT_NE(settings("GAIN").find("A1, 3.25"), std::string::npos) << settings("GAIN");
    // Another format is converted; an unknown device is refused.
    float f = 0.5f;
    DTYPE asFloat = shape(FMT_FLOAT, 1);
    asFloat.data = &f;
    writeSrValues(e_, "A2", "GAIN", &asFloat);
    // 0.5 is exact in float and in double, so the converted value can be compared for equality.
    EXPECT_EQ(static_cast<double*>(gain->saveRestoreBuffer)[2], 0.5);
    writeSrValues(e_, "NOBODY", "GAIN", &in);
    // The refusal is looked for in the log, where its text follows the device and property.
    EXPECT_NE(log().find("save (SRTEQM)/NOBODY[GAIN] values: " + std::string(cc2str(35))), std::string::npos);

    // A structure of another tag leaves the buffer as it was.
    PropertyListStruct* cfg = add("CFG", FMT_STRUCT, 1, "SRTs");
    Cfg c{4, 1.5f};
    DTYPE cin = shape(FMT_STRUCT, 1, "SRTs");
    cin.data = &c;
    writeSrValues(e_, "A0", "CFG", &cin);
    Cfg other{9, 9.0f};
    DTYPE wrong = shape(FMT_STRUCT, 1, "OTHERs");
    wrong.data = &other;
    writeSrValues(e_, "A0", "CFG", &wrong);
    Cfg kept{};
    std::memcpy(&kept, cfg->saveRestoreBuffer, sizeof kept);
    EXPECT_EQ(kept.mode, 4);
    EXPECT_EQ(kept.gain, 1.5f);
    EXPECT_NE(log().find("save (SRTEQM)/A0[CFG] values: " + std::string(cc2str(62))), std::string::npos);

    // A written STRING or KEYVALUE is copied: the contract's input goes away.
    // It is read back from the file into the buffer's own texts.
    for (const auto& [name, format] : {std::pair{"STR", FMT_STRING}, std::pair{"KV", FMT_KEYVALUE}}) {
        SCOPED_TRACE(name);
        PropertyListStruct* str = add(name, format, 1);
        char* text = strdup("kept, with a comma");
        DTYPE sin = shape(format, 1);
        // The data of a text element is the address of a pointer to the text, not the text itself.
        sin.data = &text;
        writeSrValues(e_, "A2", name, &sin);
        // Overwritten before it is freed, so a buffer that had kept this pointer would show x
        // characters instead of the text.
        std::memset(text, 'x', std::strlen(text));
        std::free(text);
        char* stored = nullptr;
        std::memcpy(&stored, static_cast<char*>(str->saveRestoreBuffer) + 2 * sizeof(char*), sizeof stored);
        ASSERT_NE(stored, nullptr);
        EXPECT_STREQ(stored, "kept, with a comma");
        // A text no cell holds as it stands goes to its device's side file.
        char* quoted = strdup("key:\"a b\"");
        sin.data = &quoted;
        writeSrValues(e_, "A1", name, &sin);
        std::free(quoted);
        char* second = nullptr;
        std::memcpy(&second, static_cast<char*>(str->saveRestoreBuffer) + sizeof(char*), sizeof second);
        ASSERT_NE(second, nullptr);
        // Both texts have at least 8 characters. Blanking their start means the comparison below
        // passes only if the restore fills them again, and through the same pointers, so the
        // buffer's texts are reused.
        std::memset(stored, 0, 8);
        std::memset(second, 0, 8);
        ASSERT_EQ(RestorePropertyValues("SRTEQM", name, str->saveRestoreBuffer, format, 3), 0);
        EXPECT_STREQ(stored, "kept, with a comma");
        EXPECT_STREQ(second, "key:\"a b\"");
    }
}

TEST_F(SaveRestore, AnInterruptedSaveLeavesThePreviousValues)
{
    add("GAIN", FMT_DOUBLE, 1);
    PropertyListStruct* trace = add("TRACE", FMT_FLOAT, 8);
    double v = 1;
    DTYPE in = shape(FMT_DOUBLE, 1);
    in.data = &v;
    // A first complete save of each property gives the interrupted one something to preserve.
    writeSrValues(e_, "A0", "GAIN", &in);
    std::vector<float> first(8, 1.0f), second(8, 2.0f);
    DTYPE tin = shape(FMT_FLOAT, 8);
    tin.data = first.data();
    writeSrValues(e_, "A1", "TRACE", &tin);
    const std::string before = settings("GAIN");
    const std::string side = test::readFile(path("SRTEQM/TRACE-settings.1"));

    // A nonzero answer stops the save before the file is changed. It stays installed for both
    // writes, so the settings file and the side file are each tried.
    hooks::beforeFileChange.install([](const char*) { return 1; });
    // The input descriptor points at v, so changing v is enough to give the next write a new
    // value.
    v = 2;
    writeSrValues(e_, "A0", "GAIN", &in);
    tin.data = second.data();
    writeSrValues(e_, "A1", "TRACE", &tin);
    hooks::beforeFileChange.install(nullptr);
    EXPECT_EQ(settings("GAIN"), before);
    EXPECT_EQ(test::readFile(path("SRTEQM/TRACE-settings.1")), side);
    // The temporary file of the stopped save must not be left behind.
    EXPECT_FALSE(test::fileExists(path("SRTEQM/GAIN-settings.csv.tmp")));
    EXPECT_NE(log().find("save (SRTEQM)/A0[GAIN] values: "), std::string::npos);
    // The written value stays in the buffer, so the next save has it.
    std::vector<float> back(24);
    // Reads the files into a separate array of 8 * 3 floats, so the property's own buffer is not
    // overwritten.
    ASSERT_EQ(RestorePropertyValues("SRTEQM", "TRACE", back.data(), FMT_FLOAT, 24), 0);
    // Index 8 is the first float of A1: the file still has 1 from the first save, while the buffer
    // already has 2 from the stopped one.
    EXPECT_EQ(back[8], 1.0f);
    EXPECT_EQ(static_cast<float*>(trace->saveRestoreBuffer)[8], 2.0f);
}

} // namespace
