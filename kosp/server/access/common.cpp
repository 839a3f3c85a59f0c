#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kosp/net/csv.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/access/access_detail.h"

namespace kosp::server::detail {

std::recursive_mutex& accessMutex()
{
    static std::recursive_mutex m;
    return m;
}

std::string homeFile(const char* name)
{
    std::string path = GetFecHome();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + (name != nullptr ? name : "");
}

int readNameColumn(const std::string& path, std::initializer_list<const char*> names, int width,
                   std::vector<std::string>& out, int* columnFound)
{
    // A table of its own per read: the reader points the columns at the
    // record being filled.
    std::vector<CsvColumn> columns;
    for (const char* n : names)
        columns.push_back(CsvColumn{n, "", -1, 516, width, static_cast<uintptr_t>(columns.size()) * 64u, nullptr, 0});
    CsvDb db{columns.data(), static_cast<int32_t>(columns.size()), 0, csvStdInit, csvStdIterator, csvStdExit, 0,
             nullptr, static_cast<int32_t>(64 * columns.size()), 0};
    const int code = csvReadFile(nullptr, path.c_str(), &db, nullptr);
    if (code == 0) {
        int which = -1;
        for (size_t i = 0; i < columns.size() && which < 0; ++i)
            if (columns[i].index >= 0) which = static_cast<int>(i);
        if (columnFound != nullptr) *columnFound = which;
        const auto* rows = static_cast<const char*>(db.storage);
        for (int r = 0; rows != nullptr && which >= 0 && r < db.recordsRead; ++r) {
            const char* cell = rows + static_cast<size_t>(r) * 64 * columns.size() + 64 * static_cast<size_t>(which);
            char text[65] = {};
            std::memcpy(text, cell, static_cast<size_t>(width));
            strtrm(text);
            out.emplace_back(text);
        }
    }
    std::free(db.storage);
    return code;
}

int xmlNameList(const char* module, const char* device, const char* property, const char* list,
                std::vector<std::string>& out)
{
    if (!usesXmlConfiguration()) return -1;
    std::vector<char> names(64 * 1024);
    const int n = hooks::xmlNameList(module, device, property, list, names.data(), static_cast<int>(names.size() / 64));
    for (int i = 0; i < n && i < static_cast<int>(names.size() / 64); ++i) {
        char text[65] = {};
        std::memcpy(text, names.data() + 64 * i, 64);
        strtrm(text);
        out.emplace_back(text);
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
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '"' || c == ',') return false;
    }
    return true;
}

} // namespace kosp::server::detail
