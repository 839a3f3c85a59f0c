/*
 * Splits a "*" pattern into leading, trailing and inner text and tests names against those parts.
 * wc_stricmp answers for one name, isContiguous for a list of fixed-width names and isLocal for a
 * module's redirected devices; they share partsOf and Parts::matches. An empty part sets no
 * condition, and the parts that are set must all hold.
 */
#include "kosp/server/model/wildcards.h"

#include <cstring>

#include "kosp/runtime/strings.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

namespace {

// Cuts to 64 characters and terminates, so out needs 65 bytes.
void copyPart(char* out, const char* from, size_t n)
{
    if (n > kWildcardPartSize) n = kWildcardPartSize;
    std::memcpy(out, from, n);
    out[n] = 0;
}

struct Parts {
    char leading[kWildcardPartSize + 1];
    char trailing[kWildcardPartSize + 1];
    char inner[kWildcardPartSize + 1];
    int matches(const char* name) const
    {
        return wildcardMatches(name, leading, static_cast<int>(std::strlen(leading)), trailing,
                               static_cast<int>(std::strlen(trailing)), inner, static_cast<int>(std::strlen(inner)));
    }
};

Parts partsOf(const char* pattern)
{
    Parts p;
    getWildcardTokens(pattern, p.leading, p.trailing, p.inner);
    return p;
}

} // namespace

void getWildcardTokens(const char* pattern, char* leading, char* trailing, char* inner)
{
    if (leading != nullptr) leading[0] = 0;
    if (trailing != nullptr) trailing[0] = 0;
    if (inner != nullptr) inner[0] = 0;
    if (pattern == nullptr) return;
    // The zeroed extra byte ends the text, as strncpy adds no terminator to a pattern of 64
    // characters or more.
    char text[kWildcardPartSize + 1] = {};
    std::strncpy(text, pattern, kWildcardPartSize);
    const char* p = text;
    // "*AB" gives trailing "AB" and "*AB*" gives inner "AB"; a lone "*" leaves the parts empty,
    // which fits any name but an empty one.
    if (*p == '*') {
        while (*p == '*') ++p;
        if (const char* star = std::strchr(p, '*')) {
            if (inner != nullptr) copyPart(inner, p, static_cast<size_t>(star - p));
        } else if (trailing != nullptr) {
            copyPart(trailing, p, std::strlen(p));
        }
        return;
    }
    const char* star = std::strchr(p, '*');
    if (star == nullptr) {
        if (leading != nullptr) copyPart(leading, p, std::strlen(p));
        return;
    }
    if (leading != nullptr) copyPart(leading, p, static_cast<size_t>(star - p));
    while (*star == '*') ++star;
    if (*star != 0 && trailing != nullptr) copyPart(trailing, star, std::strlen(star));
}

int wildcardMatches(const char* name, const char* leading, int leadingLength, const char* trailing,
                    int trailingLength, const char* inner, int innerLength)
{
    if (name == nullptr || name[0] == 0) return 0;
    const int length = static_cast<int>(strnlen(name, 255));
    if (leading != nullptr && leadingLength > 0 && strnicmp(name, leading, leadingLength) != 0) return 0;
    if (trailing != nullptr && trailingLength > 0) {
        // Without this test a short name would put the pointer below before its start.
        if (length < trailingLength) return 0;
        if (strnicmp(name + length - trailingLength, trailing, trailingLength) != 0) return 0;
    }
    if (inner != nullptr && innerLength > 0) {
        char innerText[kWildcardPartSize + 1] = {};
        copyPart(innerText, inner, static_cast<size_t>(innerLength));
        if (stristr(name, innerText) == nullptr) return 0;
    }
    return 1;
}

int wc_stricmp(const char* pattern, const char* name)
{
    if (pattern == nullptr || name == nullptr) return -1;
    if (std::strcmp(pattern, "*") == 0) return 0;
    // Compared whole here, because partsOf would make it a leading part, which longer names also
    // match.
    if (std::strchr(pattern, '*') == nullptr) return stricmp(pattern, name);
    return partsOf(pattern).matches(name) ? 0 : -1;
}

int isContiguous(const char* module, const char* pattern, const char* names, int* first, int* count)
{
    if (getExportListItem(module) == nullptr || pattern == nullptr || names == nullptr || first == nullptr ||
        count == nullptr)
        return 0;
    // The run is the whole list, so count keeps the total passed in.
    if (std::strcmp(pattern, "*") == 0) {
        *first = 0;
        return 1;
    }
    const Parts parts = partsOf(pattern);
    // Matches at 2, 3 and 4 give first 2 and count 3. Another match at 6 meets the gap set at 5
    // and returns 0, with first already written but count unchanged.
    int matched = 0;
    bool gap = false;
    for (int i = 0; i < *count; ++i) {
        char name[kNameSize + 1] = {};
        std::memcpy(name, names + static_cast<size_t>(i) * kNameSize, kNameSize);
        if (parts.matches(name)) {
            if (gap) return 0;
            if (matched == 0) *first = i;
            ++matched;
        } else if (matched > 0) {
            gap = true;
        }
    }
    *count = matched;
    return matched > 0 ? 1 : 0;
}

// Looks for redirections in two places: the module's device entries, whatever the property, and
// the property's own list. An unknown module or property also gives 0, so 0 alone does not prove a
// redirection.
int isLocal(const char* module, const char* pattern, const char* property)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || property == nullptr) return 0;
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    if (p == nullptr) return 0;
    // A null pattern leaves the parts empty and so stands for every named device.
    const Parts parts = partsOf(pattern);
    if (e->devices != nullptr)
        for (int i = 0; i < e->numDevices && i < e->deviceCapacity; ++i) {
            const char* r = e->devices[i].redirection;
            if (r == nullptr || r[32] == 0) continue;
            char device[kNameSize + 1] = {};
            std::memcpy(device, e->devices[i].name, kNameSize);
            if (parts.matches(device)) return 0;
        }
    for (const RedirectionEntry* r = p->redirections; r != nullptr; r = r->next) {
        char device[kNameSize + 1] = {};
        std::memcpy(device, r->device, kNameSize);
        if (parts.matches(device)) return 0;
    }
    return 1;
}

} // namespace kosp::server
