/*
 * Matches a text against three fixed words, ignoring case.
 */
#include "kosp/net/context_names.h"

#include "kosp/runtime/strings.h"

namespace {
const char* const sysCtxDec[] = {"TEST", "SIM", "EXT"};
}

int isSystemContextDecoration(const char* text)
{
    if (text == nullptr) return 0;
    // Only one dot is skipped: "..SIM" gives 0.
    if (*text == '.') ++text;
    for (const char* decoration : sysCtxDec) {
        if (stricmp(text, decoration) == 0) return 1;
    }
    return 0;
}
