// Feeds any bytes as fec.xml to the tag reader, then every converter over
// the names the tree holds, and frees the tree.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/fec_xml.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/runtime/console_output.h"

namespace {

// Creates the directory on the first call and returns the same path afterwards. The path ends in a
// slash because callers append the file name directly.
const std::string& workDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kosp_fec_xml_fuzz_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        foregroundTTY = 0;
        return std::string(made) + "/";
    }();
    return dir;
}

// Stops at the field's width, so a name that fills its field without a terminator still gives a
// string of exactly that width.
std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Runs the converters for one server first as a whole, then module by module. Each result array
// belongs to this function and is freed after its call; the tree stays the caller's.
void convert(XMLList* list, XmlFecEntry* fec)
{
    const std::string name = text(fec->name, sizeof fec->name);
    ExportsInfoRecord* exports = nullptr;
    // A null module asks for the server as a whole; the loop below repeats the call with each
    // module's name.
    populateXIS(name.c_str(), nullptr, list, &exports);
    std::free(exports);
    AliasFileRecord* aliases = nullptr;
    populateAIS(name.c_str(), list, &aliases);
    std::free(aliases);
    AlmWatchRecord* watches = nullptr;
    populateAWS(name.c_str(), list, &watches);
    std::free(watches);
    HistoryInfoRecord* histories = nullptr;
    populateHRS(name.c_str(), list, &histories);
    std::free(histories);
    char* names = nullptr;
    populateNameList(list, name.c_str(), nullptr, nullptr, nullptr, "users_allowed", &names);
    std::free(names);
    // The names first: the converters move the lists' cursors.
    struct Names {
        std::string module, property, list;
    };
    std::vector<Names> modules;
    // XMLListGetNext advances a cursor held in the list itself, so each walk has to rewind first.
    XMLListGoToFirst(fec->modules);
    while (auto* eqm = static_cast<XmlEqmEntry*>(XMLListGetNext(fec->modules))) {
        Names n{text(eqm->name, sizeof eqm->name), "", ""};
        XMLListGoToFirst(eqm->properties);
        // Only the first property and the first name list of a module are used. A module without
        // them keeps empty strings, so the converters also meet empty names.
        if (auto* p = static_cast<XmlPropertyEntry*>(XMLListGetNext(eqm->properties))) n.property = text(p->name, sizeof p->name);
        XMLListGoToFirst(eqm->nameLists);
        if (auto* l = static_cast<XmlNameList*>(XMLListGetNext(eqm->nameLists))) n.list = text(l->name, sizeof l->name);
        modules.push_back(n);
    }
    // Walks the copied names rather than the tree, so a converter moving the module cursor cannot
    // skip or repeat a module.
    for (const Names& n : modules) {
        const char* module = n.module.c_str();
        populateXIS(name.c_str(), module, list, &exports);
        std::free(exports);
        DeviceInfoRecord* devices = nullptr;
        populateDEVIS(name.c_str(), module, list, &devices);
        std::free(devices);
        AlarmInfoRecord* alarms = nullptr;
        populateADS(name.c_str(), module, list, &alarms);
        std::free(alarms);
        populatePRPDEVIS(name.c_str(), module, n.property.c_str(), list, &devices);
        std::free(devices);
        populateNameList(list, name.c_str(), module, nullptr, n.property.c_str(), "nets_allowed", &names);
        std::free(names);
        populateDEVPRPIS(name.c_str(), module, n.list.c_str(), list, &names);
        std::free(names);
    }
    XmlAlarmSettings* settings = nullptr;
    populateAlmSettings(name.c_str(), list, &settings);
    std::free(settings);
}

} // namespace

// Writes the input as fec.xml, parses it into a tree, converts every server found and frees the
// tree, so no tree carries over to the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 50000) return 0;
    const std::string file = workDir() + "fec.xml";
    // Mode "wb" truncates, so nothing of a longer earlier input remains behind a shorter one.
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    XMLList* list = XMLListCreate();
    // The result is not looked at: whatever the tree holds after a malformed file still goes
    // through the converters.
    XMLReadFile(workDir().c_str(), "fec.xml", list);
    FecNameRecord* fecs = nullptr;
    populateFIDS(list, &fecs);
    std::free(fecs);
    // Collected before converting because convert passes this same list on, and its cursor would
    // move in the middle of the walk. The pointers refer into the tree and are valid only until
    // freeFecListMemory.
    std::vector<XmlFecEntry*> servers;
    XMLListGoToFirst(list);
    while (auto* fec = static_cast<XmlFecEntry*>(XMLListGetNext(list))) servers.push_back(fec);
    for (XmlFecEntry* fec : servers) convert(list, fec);
    freeFecListMemory(list);
    return 0;
}
