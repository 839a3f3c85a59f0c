// Feeds any bytes to the CSV line functions and, as a file, to the
// column-table reader.
#include "kosp/net/csv.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/runtime/console_output.h"

namespace {

// Memory layout of one table row. The columns below reach the fields by offset, so a field's type
// or length must change together with its column's format and count.
struct Row {
    char name[16];
    int32_t port[2];
    double value;
    int32_t flag;
    unsigned char bytes[4];
};

int gNulls = 0;
// Handler of the HOST column, which has no field in Row. The null test has to come before the
// first character is read.
int onNull(const char* text)
{
    gNulls += text != nullptr && text[0] == 'x';
    return 0;
}

CsvColumn gColumns[] = {
    {"FEC_NAME", "", -1, 516, 16, offsetof(Row, name), nullptr, 0},
    {"PORT OFFSET", "0", -1, 515, 2, offsetof(Row, port), nullptr, 0},
    {"VALUE", "", -1, 512, 1, offsetof(Row, value), nullptr, 0},
    {"FLAG", "", -1, 545, 1, offsetof(Row, flag), nullptr, 0},
    {"BYTES", "", -1, 514, 4, offsetof(Row, bytes), nullptr, 0},
    {"HOST", "", -1, 767, 0, 0, onNull, 0},
};
// The 6 must equal the number of entries in gColumns, and sizeof(Row) has to follow the struct the
// offsets were taken from.
CsvDb gTable = {gColumns, 6, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(Row), 0};

const std::string& workDir()
{
    // The directory is made once, on first use; its trailing slash lets callers append a bare file
    // name.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kosp_csv_fuzz_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        foregroundTTY = 0;   // keep the debug output off the terminal
        return std::string(made) + "/";
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Line functions on the first line.
    std::string line = text.substr(0, text.find('\n'));
    char cell[64];
    for (int column = 0; column < 4; ++column) getColumnStr(column, line.c_str(), cell, sizeof cell);
    colptr(1, line.c_str());
    // findcol takes a writable string, so it gets its own copy of the line.
    std::string header = line;
    findcol(header.data(), "PORT_OFFSET");

    const std::string path = workDir() + "f.csv";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // Only a table whose read returned 0 is written out again, to a second file so that the input
    // stays as it was. The table itself is shared by successive inputs.
    if (csvReadFile(workDir().c_str(), "f.csv", &gTable, nullptr) == 0)
        csvWriteFile(workDir().c_str(), "w.csv", &gTable);
    return 0;
}
