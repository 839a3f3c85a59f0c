// Feeds any text to the filter text parser: it must end, keep every field
// terminated and never read past the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "kosp/client/filter_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FilterText parsed;
    if (parseFilterText(text.c_str(), &parsed) != 0) return 0;
    if (std::strlen(parsed.device) >= sizeof parsed.device) __builtin_trap();
    if (std::strlen(parsed.comparison) >= sizeof parsed.comparison) __builtin_trap();
    if (parsed.terms.empty()) __builtin_trap();
    for (const FilterText::Term& t : parsed.terms) {
        if (t.comparator < 0 || t.comparator > 5) __builtin_trap();
        if (std::strlen(t.value) >= sizeof t.value) __builtin_trap();
    }
    int length = 0;
    getFilterComparator(text.c_str(), &length);
    if (length != 1 && length != 2) __builtin_trap();
    return 0;
}
