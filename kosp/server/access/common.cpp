/*
 * Supplies the groundwork the access lists are built on: the shared lock, the reading of names
 * from CSV files or the XML configuration, and the comparing and copying of fixed-width names.
 * Both sources append trimmed strings to a vector the caller owns, and the caller then turns them
 * into its own records. CSV reads go through constant table descriptions that are copied for each
 * read, while XML reads walk lists owned by the configuration. The name fields may be full without
 * a terminating zero, which is why the code here works with explicit widths.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <strings.h>

#include "kosp/client/fec_xml.h"
#include "kosp/net/csv.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/access/access_detail.h"

namespace kosp::server::detail {

// Created at the first call, so it does not depend on the order in which static objects are
// initialised. It has to be recursive because functions holding it call others that take it again,
// as addFollower does with writeFollowersToFile.
std::recursive_mutex& accessMutex()
{
    static std::recursive_mutex m;
    return m;
}

std::string homeFile(const char* name)
{
    // A slash is added only where the home lacks one; with an empty home the name stays relative
    // to the working directory.
    std::string path = GetFecHome();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + (name != nullptr ? name : "");
}

namespace {
// One name column of width characters at the start of the record.
constexpr CsvColumn nameColumn(const char* name, int width)
{
    // The index -1 stands for a column not found in the header; readNameColumn takes 0 or more as
    // found.
    return CsvColumn{name, "", -1, 516, width, 0, nullptr, 0};
}
CsvColumn gUserColumns[] = {nameColumn("USER_NAME", kUserNameSize)};
CsvColumn gIpNetsColumns[] = {nameColumn("SUBNET", 64)};
CsvColumn gFollowerColumns[] = {nameColumn("USER_NAME", kFollowerNameSize)};
// With a single column at offset 0, the record is exactly as wide as the column, so width must
// match the one given to nameColumn.
constexpr CsvDb nameTable(CsvColumn* column, int width)
{
    return CsvDb{column, 1, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, width, 0};
}
} // namespace

const CsvDb csvUserFileDb = nameTable(gUserColumns, kUserNameSize);
const CsvDb csvIpNetsFileDb = nameTable(gIpNetsColumns, 64);
const CsvDb csvFollowersDb = nameTable(gFollowerColumns, kFollowerNameSize);

int readNameColumn(const std::string& path, const CsvDb& table, std::vector<std::string>& out, int* columnFound)
{
    // A table of its own per read: the reader points the columns at the
    // record being filled.
    std::vector<CsvColumn> columns(table.columns, table.columns + table.numColumns);
    CsvDb db = table;
    db.columns = columns.data();
    db.storage = nullptr;
    db.recordsRead = 0;
    const int code = csvReadFile(nullptr, path.c_str(), &db, nullptr);
    if (code == 0) {
        int which = -1;
        for (size_t i = 0; i < columns.size() && which < 0; ++i)
            if (columns[i].index >= 0) which = static_cast<int>(i);
        if (columnFound != nullptr) *columnFound = which;
        const auto* rows = static_cast<const char*>(db.storage);
        for (int r = 0; rows != nullptr && which >= 0 && r < db.recordsRead; ++r) {
            const CsvColumn& c = table.columns[which];
            // The offset comes from the constant table, not from the working copy. For the
            // administrators' table, with records of 32 bytes, the second column of row 3 starts
            // at 3 * 32 + 16 = 112.
            const char* cell = rows + static_cast<size_t>(r) * static_cast<size_t>(table.recordSize) + c.target;
            // One byte more than the widest copy, so a cell that fills its field is still
            // terminated. Blank cells are passed on as empty strings, and callers skip them.
            char text[65] = {};
            std::memcpy(text, cell, static_cast<size_t>(std::min(c.size, 64)));
            strtrm(text);
            out.emplace_back(text);
        }
    }
    std::free(db.storage);
    return code;
}

namespace {

// The element of a list whose name field matches name (width characters,
// any case), or null.
template <typename T>
T* findNamed(XMLList* list, const char* name, size_t width)
{
    // A name shorter than the field must also end where the searched one ends: "ABC" does not
    // match "ABCD". A name of full width has no terminator to compare.
    if (list == nullptr || name == nullptr) return nullptr;
    // The list carries its own read position, so a search that did not rewind could miss earlier
    // elements.
    XMLListGoToFirst(list);
    while (auto* x = static_cast<T*>(XMLListGetNext(list)))
        if (strncasecmp(x->name, name, width) == 0 && (std::strlen(name) >= width || x->name[std::strlen(name)] == 0))
            return x;
    return nullptr;
}

// The name lists of the most specific element named: the property of a
// module, else the device of a module, else the module, else the server.
XMLList* nameListsOf(const char* module, const char* device, const char* property)
{
    auto* list = static_cast<XMLList*>(hooks::fecInfoList());
    if (list == nullptr) return nullptr;
    XmlFecEntry* fec = findNamed<XmlFecEntry>(list, gFecName, sizeof(XmlFecEntry::name));
    if (fec == nullptr) return nullptr;
    if (module == nullptr || module[0] == 0) return fec->nameLists;
    auto* eqm = findNamed<XmlEqmEntry>(fec->modules, module, 6);
    // A property outranks a device when both are given. If the named element is not found the
    // result is null, not the lists of its module.
    if (property != nullptr && property[0] != 0) {
        if (eqm == nullptr) return nullptr;
        auto* p = findNamed<XmlPropertyEntry>(eqm->properties, property, sizeof(XmlPropertyEntry::name));
        return p != nullptr ? p->nameLists : nullptr;
    }
    if (device != nullptr && device[0] != 0) {
        if (eqm == nullptr) return nullptr;
        auto* d = findNamed<XmlDeviceEntry>(eqm->devices, device, sizeof(XmlDeviceEntry::name));
        return d != nullptr ? d->nameLists : nullptr;
    }
    return eqm != nullptr ? eqm->nameLists : fec->nameLists;
}

} // namespace

// Returns the number of names appended, so 0 means a list that exists but is empty, while -1 means
// there is none.
int xmlNameList(const char* module, const char* device, const char* property, const char* list,
                std::vector<std::string>& out)
{
    if (!usesXmlConfiguration()) return -1;
    auto* named = findNamed<XmlNameList>(nameListsOf(module, device, property), list, sizeof(XmlNameList::name));
    // A module without a list of its own takes the server's, as modules
    // without their own users or networks file take the home's: a list
    // given for the whole server is never passed over.
    const bool moduleList = module != nullptr && module[0] != 0 && (device == nullptr || device[0] == 0) &&
                            (property == nullptr || property[0] == 0);
    if (named == nullptr && moduleList)
        named = findNamed<XmlNameList>(nameListsOf(nullptr, nullptr, nullptr), list, sizeof(XmlNameList::name));
    if (named == nullptr) return -1;
    int n = 0;
    XMLListGoToFirst(named->members);
    while (const auto* member = static_cast<const char*>(XMLListGetNext(named->members))) {
        // Exactly 64 bytes are read from each member whatever its text length, so members must be
        // stored as records of at least that size.
        char text[65] = {};
        std::memcpy(text, member, 64);
        strtrm(text);
        out.emplace_back(text);
        ++n;
    }
    return n;
}

bool configurationCoded() { return hooks::configurationCoded() != 0; }

bool usesXmlConfiguration() { return hooks::usesXmlConfiguration() != 0; }

bool sameUser(const char* a, const char* b) { return strnicmp(a, b, kUserNameSize) == 0; }

bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return a.ss_family == b.ss_family && sckadrcmp(&a, &b) == 0;
}

// The field is cleared even when the name is refused. A name that fills the width leaves no
// terminating zero, so readers must limit the length.
bool takeName(char* field, const char* name, int width)
{
    std::memset(field, 0, static_cast<size_t>(width));
    if (name == nullptr || name[0] == 0) return false;
    std::memcpy(field, name, strnlen(name, static_cast<size_t>(width)));
    return true;
}

bool isWritableName(const char* name)
{
    for (const char* p = name; *p != 0; ++p) {
        // Without the unsigned type, bytes from 0x80 up could be negative and would be refused as
        // control characters.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '"' || c == ',') return false;
    }
    return true;
}

} // namespace kosp::server::detail
