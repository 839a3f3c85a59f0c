/*
 * Line parsing for the address files: blank and comment lines are skipped, columns are found by
 * header name, and a missing column (-1) reads as an empty cell.
 */
#include "kosp/client/address_files.h"

#include "kosp/net/csv.h"
#include "kosp/runtime/strings.h"

namespace kosp::client::detail {

bool nextDataLine(FILE* f, char* line, int* lineNumber)
{
    while (csvGetLine(line, kNameLineBytes, f) != nullptr) {
        if (lineNumber != nullptr) ++*lineNumber;
        strtrm(line);
        if (line[0] == 0 || line[0] == '#' || line[0] == '%' || line[0] == ';') continue;
        return true;
    }
    return false;
}

int headerColumn(const char* header, const char* name)
{
    char copy[kNameLineBytes];
    std::snprintf(copy, sizeof copy, "%s", header);
    return findcol(copy, name);
}

void lineCell(const char* line, int col, char* out, int width)
{
    out[0] = 0;
    if (col < 0) return;
    char text[kNameLineBytes];
    if (getColumnStr(col, line, text, sizeof text) != 0) return;
    // The caller's buffer must hold width + 1 bytes, the last one for the terminator.
    std::snprintf(out, static_cast<size_t>(width) + 1, "%.*s", width, text);
}

} // namespace kosp::client::detail
