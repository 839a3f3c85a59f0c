// Property settings files: saving and restoring values of every shape, the
// side files, and the device attributes of the stock properties.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/server_support.h"
#include "kosp/server/settings_files/settings_files.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::readFile;
using kosp::test::writeFile;

namespace {

struct Config {
    int32_t gain;
    float offset;
};

DTYPE shape(int format, int count, const char* tag = nullptr)
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = count;
    if (tag != nullptr) kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

class SettingsFiles : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("BPM", "BPMEQM", 4, nullptr, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(RegisterDeviceName("BPMEQM", std::string("D").append(std::to_string(i)).c_str(), i), 0);
        if (GetStructSize("CFGs") <= 0) {
            ASSERT_EQ(AddFieldToStruct("CFGs", offsetof(Config, gain), 1, FMT_INT32, "gain"), 0);
            ASSERT_EQ(AddFieldToStruct("CFGs", offsetof(Config, offset), 1, FMT_FLOAT, "offset"), 0);
            ASSERT_EQ(SealTaggedStruct("CFGs", sizeof(Config), 1), 0);
        }
        add("GAIN", FMT_DOUBLE, 1);
        add("TRACE", FMT_FLOAT, 8);
        add("CFG", FMT_STRUCT, 1, "CFGs");
        add("SPECT", FMT_SPECTRUM, 16);
        add("TXT", FMT_CHAR, 16);
        module_ = getExportListItem("BPMEQM");
    }
    void TearDown() override
    {
        for (PropertyListStruct* p : buffers_) {
            std::free(p->saveRestoreBuffer);
            p->saveRestoreBuffer = nullptr;
            p->saveRestoreCount = 0;
        }
        kosp::hooks::saveRestoreAllDevices.install(nullptr);
        kosp::hooks::saveStockPropertyValues.install(nullptr);
        kosp::hooks::restoreStockPropertyValues.install(nullptr);
        ServerTest::TearDown();
    }
    void add(const char* property, int format, int size, const char* tag = nullptr)
    {
        const DTYPE out = shape(format, size, tag), in = shape(format, size, tag);
        UnitsRecord units{"V", 0, 10, 0};
        ASSERT_GE(RegisterPropertyInformationEx("BPMEQM", property, &out, &in, 3, 0, 0, "", &units, nullptr, -1,
                                                nullptr),
                  0)
            << property;
    }
    // Gives a property the save-and-restore buffer of elements elements.
    template <typename T>
    T* buffer(const char* property, int elements, size_t elementBytes = sizeof(T))
    {
        PropertyListStruct* p = GetPropertyListStruct("BPMEQM", property, nullptr);
        p->saveRestoreBuffer = std::calloc(static_cast<size_t>(elements), elementBytes);
        p->saveRestoreCount = static_cast<uint32_t>(elements);
        buffers_.push_back(p);
        return static_cast<T*>(p->saveRestoreBuffer);
    }
    std::string settings(const char* property) { return path(std::string("BPMEQM/") + property + "-settings.csv"); }

    ExportListEntry* module_ = nullptr;
    std::vector<PropertyListStruct*> buffers_;
};

TEST_F(SettingsFiles, PathsAndNamesThatCouldLeaveTheDirectory)
{
    char p[256];
    ASSERT_EQ(settingsFilePath("BPMEQM", "GAIN", p), 0);
    EXPECT_EQ(std::string(p), settings("GAIN"));
    ASSERT_EQ(settingsFilePath(nullptr, "GAIN", p), 0);
    EXPECT_EQ(std::string(p), path("GAIN-settings.csv"));
    for (const char* bad : {"../GAIN", "A/B", "A\\B", "..", "A\nB", ""})
        EXPECT_EQ(settingsFilePath("BPMEQM", bad, p), 20) << bad;
    EXPECT_EQ(settingsFilePath("BP/EQM", "GAIN", p), 20);
    // The module's directory is made by the first save.
    const double v[4] = {1, 2, 3, 4};
    EXPECT_FALSE(test::fileExists(path("BPMEQM")));
    ASSERT_EQ(SavePropertyValues("BPMEQM", "GAIN", const_cast<double*>(v), FMT_DOUBLE, 4), 0);
    EXPECT_TRUE(test::fileExists(settings("GAIN")));
    EXPECT_EQ(SavePropertyValues("BPMEQM", "NOSUCH", const_cast<double*>(v), FMT_DOUBLE, 4), 20);
    EXPECT_EQ(SavePropertyValues("BPMEQM", "GAIN", nullptr, FMT_DOUBLE, 4), 20);
}

// A save whose file cannot be made names the file and the system's reason
// in the log, beside the failed save itself.
TEST_F(SettingsFiles, AFileThatCannotBeWrittenIsLoggedWithItsPath)
{
    writeFile(path("BPMEQM"), "a file where the module's directory belongs\n");
    const double v = 1;
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(SavePropertyValues("BPMEQM", "GAIN", const_cast<double*>(&v), FMT_DOUBLE, 1), 21);
    gIsRunningAsServer = 0;
    const std::string log = readFile(path("fec.log"));
    EXPECT_NE(log.find("in openSettingsFile : " + settings("GAIN") + " : Not a directory"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot save property settings for BPMEQM GAIN"), std::string::npos) << log;
}

TEST_F(SettingsFiles, ScalarsAsOneBlockAndPerDevice)
{
    const double block[4] = {1.5, -2, 3e10, 0.25};
    ASSERT_EQ(SavePropertyValues("BPMEQM", "GAIN", const_cast<double*>(block), FMT_DOUBLE, 4), 0);
    EXPECT_EQ(readFile(settings("GAIN")).substr(0, 7), "VALUES\n");
    double back[4] = {};
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "GAIN", back, FMT_DOUBLE, 4), 0);
    EXPECT_EQ(std::vector<double>(back, back + 4), std::vector<double>(block, block + 4));

    // With a buffer the written device's value joins the others and every
    // device gets its row.
    double* kept = buffer<double>("GAIN", 4);
    kept[0] = 7;
    double v = 9;
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D2", "GAIN", &v, FMT_DOUBLE, 1), 0);
    EXPECT_EQ(kept[2], 9);
    const std::string text = readFile(settings("GAIN"));
    EXPECT_EQ(text.substr(0, text.find('\n')), "DEVICES, VALUES");
    EXPECT_NE(text.find("\nD2, 9"), std::string::npos) << text;
    std::memset(back, 0, sizeof back);
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "GAIN", back, FMT_DOUBLE, 4), 0);
    EXPECT_EQ(back[0], 7);
    EXPECT_EQ(back[2], 9);

    // Rows in another order go to the devices they name; an unknown name
    // takes the next index.
    writeFile(settings("GAIN"), "# comment\nDEVICES, VALUES\nD2, 2\nD0, 0.5\nNOBODY, 1\nD3, 3\n");
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "GAIN", back, FMT_DOUBLE, 4), 0);
    EXPECT_EQ(std::vector<double>(back, back + 4), (std::vector<double>{0.5, 1, 2, 3}));
    writeFile(settings("GAIN"), "DEVICES, VALUES\n");
    EXPECT_EQ(RestorePropertyValues("BPMEQM", "GAIN", back, FMT_DOUBLE, 4), 59);
    writeFile(settings("GAIN"), "DEVICES, VALUES\nD3, 3\n");
    EXPECT_EQ(RestorePropertyValues("BPMEQM", "GAIN", back, FMT_DOUBLE, 2), 35);   // beyond the buffer
    unlink(settings("GAIN").c_str());
    EXPECT_EQ(RestorePropertyValues("BPMEQM", "GAIN", back, FMT_DOUBLE, 4), 42);
    EXPECT_EQ(RestorePropertyValues("NOSUCH", "GAIN", back, FMT_DOUBLE, 4), 86);
}

// A save writes a file only when it would hold other bytes than it does:
// the same value again writes nothing, while a file that someone changed or
// removed since is written again.
TEST_F(SettingsFiles, ASaveWritesOnlyWhatTheFileDoesNotHoldYet)
{
    static int renames;
    renames = 0;
    kosp::hooks::beforeFileChange.install([](const char*) {
        ++renames;
        return 0;
    });
    buffer<double>("GAIN", 4);
    double v = 9;
    const auto save = [&] { return SavePropertyValuesEx("BPMEQM", "D2", "GAIN", &v, FMT_DOUBLE, 1); };
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(renames, 1);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(renames, 1);
    v = 10;
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(renames, 2);
    writeFile(settings("GAIN"), "DEVICES, VALUES\nD2, 1\n");
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(renames, 3);
    ASSERT_EQ(unlink(settings("GAIN").c_str()), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(renames, 4);
    EXPECT_NE(readFile(settings("GAIN")).find("\nD2, 10"), std::string::npos);
    // The same values under a device's new name.
    ASSERT_EQ(RegisterDeviceName("BPMEQM", "D3NEW", 3), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(renames, 5);
    EXPECT_NE(readFile(settings("GAIN")).find("\nD3NEW, 0\n"), std::string::npos);

    // Side files alike.
    float* trace = buffer<float>("TRACE", 4 * 8);
    for (int i = 0; i < 32; ++i) trace[i] = static_cast<float>(i);
    const auto saveTrace = [&] { return SavePropertyValuesEx("BPMEQM", "D1", "TRACE", trace, FMT_FLOAT, 32); };
    ASSERT_EQ(saveTrace(), 0);
    const int afterFirst = renames;
    ASSERT_EQ(saveTrace(), 0);
    EXPECT_EQ(renames, afterFirst);
    ASSERT_EQ(unlink(path("BPMEQM/TRACE-settings.1").c_str()), 0);
    ASSERT_EQ(saveTrace(), 0);
    EXPECT_EQ(readFile(path("BPMEQM/TRACE-settings.1")), std::string(reinterpret_cast<const char*>(trace + 8), 32));
    kosp::hooks::beforeFileChange.install(nullptr);
}

// A value of the same width changes one stretch of one sector: that is
// overwritten in the file itself. Anything else, or a file someone else
// changed since, is written whole aside and renamed over it.
TEST_F(SettingsFiles, ASmallChangeIsOverwrittenInPlaceAndAnyOtherReplacesTheFile)
{
    const auto inode = [&](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    buffer<double>("GAIN", 4);
    const std::string file = settings("GAIN");
    double v = 1.5;
    const auto save = [&](const char* device) { return SavePropertyValuesEx("BPMEQM", device, "GAIN", &v, FMT_DOUBLE, 1); };
    ASSERT_EQ(save("D1"), 0);
    ASSERT_EQ(save("D2"), 0);
    const ino_t first = inode(file);

    v = 2.5;
    ASSERT_EQ(save("D2"), 0);
    EXPECT_EQ(inode(file), first);
    EXPECT_EQ(readFile(file), "DEVICES, VALUES\nD0, 0\nD1, 1.5\nD2, 2.5\nD3, 0\n");

    struct Case {
        const char* why;
        double value;
        std::string before;  // written by someone else first, when not empty
        std::string expected;
    };
    const Case cases[] = {
        {"other width", 12.5, "", "DEVICES, VALUES\nD0, 0\nD1, 1.5\nD2, 12.5\nD3, 0\n"},
        // Of the same length: only the file's time tells it apart.
        {"changed by someone else", 13.5, "DEVICES, VALUES\nD0, 0\nD1, 7.5\nD2, 12.5\nD3, 0\n",
         "DEVICES, VALUES\nD0, 0\nD1, 1.5\nD2, 13.5\nD3, 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.before.empty()) writeFile(file, c.before);
        const ino_t before = inode(file);
        v = c.value;
        ASSERT_EQ(save("D2"), 0);
        EXPECT_NE(inode(file), before);
        EXPECT_EQ(readFile(file), c.expected);
    }

    // A side file of 1 KiB: one changed element is overwritten in place,
    // changes in two of its sectors replace it.
    add("WAVE", FMT_FLOAT, 256);
    float* wave = buffer<float>("WAVE", 4 * 256);
    float* d1 = wave + 256;
    const std::string side = path("BPMEQM/WAVE-settings.1");
    const auto saveWave = [&] { return SavePropertyValuesEx("BPMEQM", "D1", "WAVE", d1, FMT_FLOAT, 256); };
    ASSERT_EQ(saveWave(), 0);
    const ino_t sideInode = inode(side);
    d1[10] = 3;
    ASSERT_EQ(saveWave(), 0);
    EXPECT_EQ(inode(side), sideInode);
    d1[0] = 4;
    d1[255] = 5;
    ASSERT_EQ(saveWave(), 0);
    EXPECT_NE(inode(side), sideInode);
    EXPECT_EQ(readFile(side), std::string(reinterpret_cast<const char*>(d1), 1024));
}

TEST_F(SettingsFiles, ArraysStructuresAndHeaderFormatsGoToSideFiles)
{
    kosp::hooks::saveRestoreAllDevices.install([](const char*, const char*) { return 1; });
    float* trace = buffer<float>("TRACE", 4 * 8);
    for (int i = 0; i < 32; ++i) trace[i] = static_cast<float>(i) / 4;
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D1", "TRACE", trace, FMT_FLOAT, 32), 0);
    EXPECT_NE(readFile(settings("TRACE")).find("D3, <$FILE"), std::string::npos);
    EXPECT_EQ(readFile(path("BPMEQM/TRACE-settings.3")).size(), 8 * sizeof(float));
    std::vector<float> traceBack(32);
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "TRACE", traceBack.data(), FMT_FLOAT, 32), 0);
    EXPECT_EQ(traceBack, std::vector<float>(trace, trace + 32));

    auto* configs = buffer<char>("CFG", 4 * sizeof(Config));
    const Config c{42, 1.5f};
    std::memcpy(configs + 2 * sizeof(Config), &c, sizeof c);
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D2", "CFG", configs, FMT_STRUCT, 4 * sizeof(Config)), 0);
    std::vector<char> configBack(4 * sizeof(Config));
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "CFG", configBack.data(), FMT_STRUCT, 4 * sizeof(Config)), 0);
    Config got{};
    std::memcpy(&got, configBack.data() + 2 * sizeof(Config), sizeof got);
    EXPECT_EQ(got.gain, 42);
    EXPECT_EQ(got.offset, 1.5f);

    const int spectrumElements = 16 + GetFormatHeaderSize(FMT_SPECTRUM) / 4;
    float* spectra = buffer<float>("SPECT", 4 * spectrumElements);
    for (int i = 0; i < 4 * spectrumElements; ++i) spectra[i] = static_cast<float>(i);
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D0", "SPECT", spectra, FMT_SPECTRUM, 4 * spectrumElements), 0);
    std::vector<float> spectraBack(4 * spectrumElements);
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "SPECT", spectraBack.data(), FMT_SPECTRUM, 4 * spectrumElements), 0);
    EXPECT_EQ(spectraBack, std::vector<float>(spectra, spectra + 4 * spectrumElements));

    // A side file shorter than the value it holds is refused: that device
    // is read from its module instead (here: not available).
    ASSERT_EQ(truncate(path("BPMEQM/TRACE-settings.3").c_str(), 12), 0);
    EXPECT_NE(RestorePropertyValues("BPMEQM", "TRACE", traceBack.data(), FMT_FLOAT, 32), 0);
    EXPECT_EQ(traceBack[1 * 8 + 1], trace[1 * 8 + 1]);
    EXPECT_EQ(traceBack[3 * 8 + 1], 0);
    // Only the settings file's own marker reads a file, not a value that
    // names one.
    const std::vector<float> fives(8, 5.0f);
    writeFile(path("other"), std::string(reinterpret_cast<const char*>(fives.data()), 8 * sizeof(float)));
    writeFile(settings("TRACE"), "DEVICES, VALUES\nD0, <" + path("other") + "\n");
    RestorePropertyValues("BPMEQM", "TRACE", traceBack.data(), FMT_FLOAT, 32);
    EXPECT_NE(traceBack[1], 5.0f);
}

TEST_F(SettingsFiles, TextsAndCellsTheFileCannotHold)
{
    char* texts = buffer<char>("TXT", 4 * 16);
    std::strcpy(texts + 16, "a, b");
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D1", "TXT", texts, FMT_CHAR, 64), 0);
    std::vector<char> back(64);
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "TXT", back.data(), FMT_CHAR, 64), 0);
    EXPECT_STREQ(back.data() + 16, "a, b");
    // Texts a cell cannot hold as they stand (a double quote, a line end,
    // a leading '<' that reads as a file reference or the marker) are kept
    // whole in the device's side file.
    std::strcpy(texts + 32, "say \"hi\"");
    std::strcpy(texts + 48, "<$FILE");
    std::strcpy(texts, "one\ntwo");
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D2", "TXT", texts, FMT_CHAR, 64), 0);
    const std::string text = readFile(settings("TXT"));
    EXPECT_NE(text.find("D2, <$FILE"), std::string::npos) << text;
    EXPECT_NE(text.find("D1, \"a, b\""), std::string::npos) << text;
    std::fill(back.begin(), back.end(), 'x');
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "TXT", back.data(), FMT_CHAR, 64), 0);
    EXPECT_EQ(std::string(back.data(), 64), std::string(texts, 64));
}

TEST_F(SettingsFiles, TextsWithBlanksCommasAndQuotesRoundTrip)
{
    // Each device's text as its cell shows it: in double quotes where a
    // blank or a comma would split it, in the side file where a double
    // quote is in it.
    add("LBL", FMT_NAME64, 1);
    struct Case { const char* text; const char* cell; };
    const Case cases[] = {
        {"hello world", "\"hello world\""},
        {"a, b", "\"a, b\""},
        {"say \"hi\"", "<$FILE"},
        {"plain", "plain"},
    };
    char* texts = buffer<char>("TXT", 4 * 16);
    char* labels = buffer<char>("LBL", 4, 64);
    for (int i = 0; i < 4; ++i) {
        std::strcpy(texts + 16 * i, cases[i].text);
        std::strcpy(labels + 64 * i, cases[i].text);
    }
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D0", "TXT", texts, FMT_CHAR, 64), 0);
    ASSERT_EQ(SavePropertyValuesEx("BPMEQM", "D0", "LBL", labels, FMT_NAME64, 4), 0);
    for (const char* property : {"TXT", "LBL"}) {
        std::string expected = "DEVICES, VALUES\n";
        for (int i = 0; i < 4; ++i) expected += std::string("D").append(std::to_string(i)) + ", " + cases[i].cell + "\n";
        EXPECT_EQ(readFile(settings(property)), expected) << property;
    }
    std::vector<char> back(64, 'x');
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "TXT", back.data(), FMT_CHAR, 64), 0);
    std::vector<char> labelsBack(4 * 64, 'x');
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "LBL", labelsBack.data(), FMT_NAME64, 4), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(back.data() + 16 * i, cases[i].text) << i;
        EXPECT_STREQ(labelsBack.data() + 64 * i, cases[i].text) << i;
    }

    // Values without a buffer, one row each; a value text with blanks (a
    // name with numbers) is one quoted cell too.
    add("TAGGED", FMT_NAME16FLTINT, 1);
    char tagged[2][24] = {};
    std::strcpy(tagged[0], "PUMP A");
    const float level = 1.5f;
    const int32_t status = 3;
    std::memcpy(tagged[0] + 16, &level, 4);
    std::memcpy(tagged[0] + 20, &status, 4);
    std::strcpy(tagged[1], "VALVE");
    ASSERT_EQ(SavePropertyValues("BPMEQM", "TAGGED", tagged, FMT_NAME16FLTINT, 2), 0);
    EXPECT_EQ(readFile(settings("TAGGED")), "VALUES\n\"PUMP A 1.5 3\"\n\"VALVE 0 0\"\n");

    // Files written bare (as earlier saves did) read back the same.
    writeFile(settings("TXT"), "DEVICES,VALUES\nD0, hello world \nD1,\"a, b\"\nD3, \"x y\"\n");
    std::fill(back.begin(), back.end(), 'x');
    ASSERT_EQ(RestorePropertyValues("BPMEQM", "TXT", back.data(), FMT_CHAR, 64), 0);
    EXPECT_STREQ(back.data(), "hello world");
    EXPECT_STREQ(back.data() + 16, "a, b");
    EXPECT_STREQ(back.data() + 48, "x y");
}

TEST_F(SettingsFiles, StockAttributesSurviveInTheirFiles)
{
    installSettingsFiles();
    DeviceListEntry* d = module_->devices;
    d[1].zPosition = 12.5f;
    d[2].mask = 0x80000005u;
    d[3].region = 7;
    kosp::hooks::saveStockPropertyValues("BPMEQM", "ZPOSITION");
    for (const char* p : {"DEVMASK", "DEVREGION"}) EXPECT_EQ(SaveStockPropertyValues(module_, p), 0);
    d[0].location = static_cast<char*>(std::calloc(65, 1));
    std::strcpy(d[0].location, "hall, north");
    EXPECT_EQ(SaveStockPropertyValues(module_, "DEVLOCATION"), 0);
    d[3].description = static_cast<char*>(std::calloc(65, 1));
    std::strcpy(d[3].description, "spare");
    EXPECT_EQ(SaveStockPropertyValues(module_, "DEVDESCRIPTION"), 0);
    EXPECT_TRUE(test::fileExists(settings("ZPOSITION")));

    d[1].zPosition = 0;
    d[2].mask = 0;
    d[3].region = 0;
    std::free(d[0].location);
    d[0].location = nullptr;
    std::free(d[3].description);
    d[3].description = nullptr;
    // The server's first pass restores the five.
    EXPECT_EQ(RestoreStockValues(module_), 0);
    EXPECT_EQ(d[1].zPosition, 12.5f);
    EXPECT_EQ(d[2].mask, 0x80000005u);
    EXPECT_EQ(d[3].region, 7u);
    ASSERT_NE(d[0].location, nullptr);
    EXPECT_STREQ(d[0].location, "hall, north");
    ASSERT_NE(d[3].description, nullptr);
    EXPECT_STREQ(d[3].description, "spare");

    EXPECT_EQ(SaveStockPropertyValues(module_, "NOSUCH"), 54);
    EXPECT_EQ(SaveStockPropertyValues(module_, "DEVICES"), 38);
    EXPECT_EQ(SaveStockPropertyValues(nullptr, "DEVMASK"), 20);
    writeFile(settings("DEVMASK"), "NAMES, X\nD1, 3\n");
    EXPECT_EQ(RestoreStockPropertyValues(module_, "DEVMASK"), 50);

    // A module without devices saves only the header.
    ASSERT_EQ(RegisterEquipmentModule("EMPTY", "EMPEQM", 0, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(SaveStockPropertyValues(getExportListItem("EMPEQM"), "DEVMASK"), 0);
    EXPECT_EQ(readFile(path("EMPEQM/DEVMASK-settings.csv")), "DEVICES, VALUES\n");
}

TEST_F(SettingsFiles, RangeOfAWrittenValue)
{
    add("ZERO", FMT_DOUBLE, 1);
    PropertyListStruct* p = GetPropertyListStruct("BPMEQM", "ZERO", nullptr);
    p->units.minimum = 0;
    p->units.maximum = 0;
    double v = 1;
    DTYPE d = shape(FMT_DOUBLE, 1);
    d.data = &v;
    EXPECT_EQ(AssertRangeValid("BPMEQM", "ZERO", &d, 0), 0);
    EXPECT_EQ(AssertRangeValid("BPMEQM", "ZERO", &d, 1), 1);
    EXPECT_EQ(v, 0);
    int32_t i = 11;
    DTYPE di = shape(FMT_INT32, 1);
    di.data = &i;
    EXPECT_EQ(AssertRangeValid("BPMEQM", "GAIN", &di, 0), 0);
    i = 10;
    EXPECT_EQ(AssertRangeValid("BPMEQM", "GAIN", &di, 0), 1);
    uint8_t b = 200;
    DTYPE db = shape(FMT_BYTE, 1);
    db.data = &b;
    p->units.minimum = -5;   // a bound outside the type holds at the type's end
    p->units.maximum = 300;
    EXPECT_EQ(AssertRangeValid("BPMEQM", "ZERO", &db, 0), 1);
    EXPECT_EQ(AssertRangeValid("BPMEQM", "NOSUCH", &db, 0), 1);
}

} // namespace
