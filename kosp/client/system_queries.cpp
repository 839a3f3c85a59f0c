#include "kosp/client/system_queries.h"

#include <cstdio>
#include <cstring>

#include "kosp/runtime/completion_codes.h"

namespace {

void copyCut(char* out, const char* begin, size_t length, size_t most)
{
    const size_t n = length < most ? length : most;
    std::memcpy(out, begin, n);
    out[n] = 0;
}

} // namespace

int parseFullDeviceName(const char* fullName, char* device, char* property, int historySuffix)
{
    if (fullName == nullptr || device == nullptr || property == nullptr) return kosp::cc::parameter_error;
    char name[257];
    std::snprintf(name, sizeof name, "%s", fullName);
    if (char* open = std::strchr(name, '[')) {
        copyCut(device, name, static_cast<size_t>(open - name), 132);
        const char* begin = open + 1;
        const char* close = std::strchr(begin, ']');
        copyCut(property, begin, close != nullptr ? static_cast<size_t>(close - begin) : std::strlen(begin), 64);
    } else if (char* slash = std::strrchr(name, '/')) {
        copyCut(property, slash + 1, std::strlen(slash + 1), 64);
        copyCut(device, name, static_cast<size_t>(slash - name), 192);
    } else {
        return 5;
    }
    if (historySuffix && std::strstr(device, "HISTORY") == nullptr && std::strstr(property, ".HIST") == nullptr &&
        std::strstr(property, ".HST") == nullptr && std::strlen(property) < 60)
        std::strcat(property, ".HST");
    return 0;
}
