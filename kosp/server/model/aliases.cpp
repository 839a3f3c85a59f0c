/*
 * Keeps a table that pairs aliases with names, loaded once from the XML configuration or
 * alias.csv, extended at run time and written back on request. Rows sit in an array that never
 * grows once allocated, and a hash of linked chains holds row indexes by alias. Looking up an
 * alias goes through the hash, while looking up a name scans the rows. One mutex guards rows,
 * count, hash and the flag for the file read; functions whose names end in Locked expect the
 * caller to hold it already.
 */
#include "kosp/server/model/aliases.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/fec_xml_convert.h"
#include "kosp/net/csv.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/text_utils.h"

namespace kosp::server {

AliasEntry* gAliasTable = nullptr;
std::atomic<int> nAliasTableEntries{0};
// Takes effect when the array is allocated. Raising it while the array exists would let
// addAliasToTable write past the end, so the loader changes it only while gAliasTable is null.
int maxAliasEntries = kDefaultAliasEntries;
AliasXRefNode** AliasXRefTable = nullptr;

namespace {

// Guards rows, count and hash: aliases are added at run time (stock calls)
// while the intake resolves names. Never destroyed.
std::mutex& tableMutex()
{
    // Left on the heap for good, so threads still running at exit can lock it. The mutex is not
    // recursive: code that holds it must not call the public functions that take it.
    static auto* m = new std::mutex();
    return *m;
}

bool gAliasFileRead = false;

bool same64(const char* a, const char* b) { return strnicmp(a, b, 64) == 0; }

void copy64(char* destination, const char* source) { kosp::detail::copy_fixed(destination, 64, source); }

// A row's field as a terminated text for the caller's thread: a name of 64
// characters fills its field without a terminating zero.
const char* terminatedCopy(const char* field64)
{
    // Each thread has one buffer, so a result stays valid after the lock is released, but only
    // until the same thread's next lookup.
    thread_local char text[65];
    std::memcpy(text, field64, 64);
    text[64] = 0;
    return text;
}

// An alias must be a valid name and fit one CSV cell of alias.csv.
bool validAlias(const char* alias)
{
    for (int i = 0; i < 64 && alias[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(alias[i]);
        if (c >= 128 || std::strchr("[^\"*&]\r\n", c) != nullptr) return false;
    }
    return true;
}

// Commas are allowed because writeCell puts quotes around such a cell; a quote or line break
// inside the text would spoil the row.
bool writableCell(const char* text)
{
    for (int i = 0; i < 64 && text[i] != 0; ++i)
        if (text[i] == '\n' || text[i] == '\r' || text[i] == '"') return false;
    return true;
}

unsigned bucketOf(const char* alias)
{
    return ElfHash(alias, 64) % kAliasBuckets;
}

int addToHashLocked(const AliasEntry* row, int index)
{
    if (AliasXRefTable == nullptr) {
        AliasXRefTable = static_cast<AliasXRefNode**>(std::calloc(kAliasBuckets, sizeof(AliasXRefNode*)));
        if (AliasXRefTable == nullptr) return cc::out_of_local_memory;
    }
    AliasXRefNode*& head = AliasXRefTable[bucketOf(row->alias)];
    // A row already indexed, or one whose alias is in the chain under another index, counts as
    // success and adds nothing. The comparison reads gAliasTable, so the table must exist and the
    // row's alias must be filled in first.
    for (AliasXRefNode* n = head; n != nullptr; n = n->next)
        if (n->index == index || same64(gAliasTable[n->index].alias, row->alias)) return 0;
    auto* node = static_cast<AliasXRefNode*>(std::malloc(sizeof(AliasXRefNode)));
    if (node == nullptr) return cc::out_of_server_memory;
    node->index = index;
    node->next = head;
    head = node;
    return 0;
}

// Returns the lowest matching row index, or -1. Nodes that point past the counted rows are
// ignored. A hash miss is final only above 10 rows: with 10 the rows are scanned as well, with 11
// the answer is -1. Without a hash the scan covers a table of any size.
int findAliasLocked(const char* alias)
{
    if (gAliasTable == nullptr) return -1;
    const int n = nAliasTableEntries.load(std::memory_order_relaxed);
    if (AliasXRefTable != nullptr) {
        int found = -1;
        for (AliasXRefNode* node = AliasXRefTable[bucketOf(alias)]; node != nullptr; node = node->next)
            if (node->index < n && same64(gAliasTable[node->index].alias, alias) && (found < 0 || node->index < found))
                found = node->index;
        if (found >= 0 || n > 10) return found;
    }
    for (int i = 0; i < n; ++i)
        if (same64(gAliasTable[i].alias, alias)) return i;
    return -1;
}

int allocateTableLocked()
{
    if (gAliasTable != nullptr) return 0;
    gAliasTable = static_cast<AliasEntry*>(std::calloc(static_cast<size_t>(maxAliasEntries), sizeof(AliasEntry)));
    return gAliasTable != nullptr ? 0 : cc::out_of_local_memory;
}

void freeHashLocked()
{
    if (AliasXRefTable == nullptr) return;
    for (int b = 0; b < kAliasBuckets; ++b)
        for (AliasXRefNode* n = AliasXRefTable[b]; n != nullptr;) {
            AliasXRefNode* next = n->next;
            std::free(n);
            n = next;
        }
    std::free(AliasXRefTable);
    AliasXRefTable = nullptr;
}

void writeCell(FILE* f, const char* text)
{
    char cell[65] = {};
    std::strncpy(cell, text, 64);
    // Quoted: a comma, a first character that would make the line a
    // comment, or white space at either end, which an unquoted cell loses.
    const size_t length = std::strlen(cell);
    const bool padded = length > 0 && (std::isspace(static_cast<unsigned char>(cell[0])) ||
                                       std::isspace(static_cast<unsigned char>(cell[length - 1])));
    // The check for 0 is needed because strchr also finds the terminating zero, which would put
    // quotes around an empty cell. The text a,b is written in quotes, while ab goes out bare.
    if (std::strchr(cell, ',') != nullptr || (cell[0] != 0 && std::strchr("#%;", cell[0]) != nullptr) || padded)
        std::fprintf(f, "\"%s\"", cell);
    else std::fputs(cell, f);
}

void cutToTableWidth(char* cell)
{
    // The cell must have room for 65 bytes, since length can be 64. A text of 70 characters whose
    // 64th is a space ends up with 63, if the 63rd is not blank.
    size_t length = strnlen(cell, 64);
    while (length > 0 && std::isspace(static_cast<unsigned char>(cell[length - 1]))) --length;
    cell[length] = 0;
}

bool commentLine(const char* line) { return line[0] == '#' || line[0] == '%' || line[0] == ';'; }

FILE* openAliasFile(const char* module, char* path, size_t size, int& code)
{
    char home[160];
    kosp::detail::copyFecHome(home, sizeof home);
    code = 0;
    // The module's own file comes first, then the common one unless that is switched off. Home and
    // module are joined without a separator, so home has to end with one. On success path names
    // the file opened.
    if (module != nullptr) {
        std::snprintf(path, size, "%.128s%.6s%c%s", home, module, '/', "alias.csv");
        if (FILE* f = std::fopen(path, "r")) return f;
    }
    if (ignoreCommonDbFiles.load()) {
        code = 42;
        return nullptr;
    }
    std::snprintf(path, size, "%.128s%s", home, "alias.csv");
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) code = 42;
    return f;
}

} // namespace

void freeAliasTable()
{
    std::lock_guard<std::mutex> lock(tableMutex());
    freeHashLocked();
    std::free(gAliasTable);
    gAliasTable = nullptr;
    nAliasTableEntries = 0;
    gAliasFileRead = false;
}

namespace detail {
void resetAliases()
{
    // freeAliasTable takes and releases the mutex itself, so it has to run before the lock below;
    // inside it the thread would block on itself.
    freeAliasTable();
    std::lock_guard<std::mutex> lock(tableMutex());
    maxAliasEntries = kDefaultAliasEntries;
}
} // namespace detail

int addAliasToXRefTable(const AliasEntry* row, int index)
{
    if (row == nullptr || index < 0) return cc::parameter_error;
    std::lock_guard<std::mutex> lock(tableMutex());
    return addToHashLocked(row, index);
}

int makeAliasXRefTable()
{
    std::lock_guard<std::mutex> lock(tableMutex());
    const int n = nAliasTableEntries.load();
    for (int i = 0; i < n; ++i)
        if (const int rc = addToHashLocked(&gAliasTable[i], i); rc != 0) return rc;
    return 0;
}

int addAliasToTable(const char* name, const char* alias)
{
    if (alias == nullptr || !validAlias(alias)) return cc::invalid_name;
    if (name == nullptr || !writableCell(name)) return cc::invalid_name;
    std::lock_guard<std::mutex> lock(tableMutex());
    const int existing = findAliasLocked(alias);
    // A known alias keeps its row and spelling and only its name is replaced, which works even
    // when the table is full.
    if (existing >= 0) {
        copy64(gAliasTable[existing].name, name);
        return 0;
    }
    const int n = nAliasTableEntries.load();
    if (n >= maxAliasEntries) return cc::resources_exhausted;
    if (const int rc = allocateTableLocked(); rc != 0) return rc;
    // Rows present without a hash are indexed before the new one. Once the count passes 10,
    // findAliasLocked trusts a hash miss and would no longer find them.
    if (AliasXRefTable == nullptr && n >= 1 && n <= 10)
        for (int i = 0; i < n; ++i)
            if (const int rc = addToHashLocked(&gAliasTable[i], i); rc != 0) return rc;
    AliasEntry& row = gAliasTable[n];
    copy64(row.alias, alias);
    // The alias is copied before this step because the bucket is computed from it. The count rises
    // only at the end, so a row that could not be indexed is cleared and never seen.
    if (const int rc = addToHashLocked(&row, n); rc != 0) {
        std::memset(&row, 0, sizeof row);
        return rc;
    }
    copy64(row.name, name);
    nAliasTableEntries.store(n + 1);
    return 0;
}

const char* getAliasFromTable(const char* name)
{
    if (name == nullptr || nAliasTableEntries.load() == 0) return nullptr;
    std::lock_guard<std::mutex> lock(tableMutex());
    const int n = nAliasTableEntries.load();
    // Several aliases may share a name; the one in the lowest row is returned.
    for (int i = 0; i < n; ++i)
        if (same64(gAliasTable[i].name, name)) return terminatedCopy(gAliasTable[i].alias);
    return nullptr;
}

const char* resolveAliasFromTable(const char* alias)
{
    if (alias == nullptr || nAliasTableEntries.load() == 0) return nullptr;
    std::lock_guard<std::mutex> lock(tableMutex());
    const int i = findAliasLocked(alias);
    return i >= 0 ? terminatedCopy(gAliasTable[i].name) : nullptr;
}

int substituteAlias(char* name64)
{
    if (name64 == nullptr || name64[0] == 0 || nAliasTableEntries.load() == 0) return 0;
    std::lock_guard<std::mutex> lock(tableMutex());
    const int i = findAliasLocked(name64);
    if (i < 0) return 0;
    // The caller's buffer must hold 64 bytes, all of which are overwritten, and a name of full
    // length leaves no terminating zero. The result is not looked up again, so an alias of an
    // alias is resolved one step.
    std::memcpy(name64, gAliasTable[i].name, 64);
    return 1;
}

int dumpAliasTable(const char* module)
{
    std::lock_guard<std::mutex> lock(tableMutex());
    const int n = nAliasTableEntries.load();
    if (n == 0) return 0;
    char home[160];
    kosp::detail::copyFecHome(home, sizeof home);
    char path[320] = {};
    if (module != nullptr) std::snprintf(path, sizeof path, "%.128s%.6s%c%s", home, module, '/', "alias.csv");
    // The module's file is rewritten only if it already exists; otherwise the table goes to the
    // common file, or nowhere when common files are ignored.
    if (module == nullptr || !file_exists(path)) {
        if (ignoreCommonDbFiles.load()) return 42;
        std::snprintf(path, sizeof path, "%.128s%s", home, "alias.csv");
    }
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return 21;
    std::fputs("NAME, ALIAS\n", f);
    for (int i = 0; i < n; ++i) {
        writeCell(f, gAliasTable[i].name);
        std::fputs(", ", f);
        writeCell(f, gAliasTable[i].alias);
        std::fputc('\n', f);
    }
    // Buffered text may reach the disk only on closing, so a failure here counts as a failed
    // write.
    return std::fclose(f) == 0 ? 0 : 21;
}

int GetAliasTable(const char* module)
{
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        if (gAliasFileRead) return cc::already_assigned;
        // Set before the load starts, so a second call gets already_assigned even if the first is
        // still reading or found no file. Only freeAliasTable clears it. The lock ends here
        // because addAliasToTable takes it again for each row.
        gAliasFileRead = true;
    }
    if (hooks::configurationCoded()) return cc::not_implemented;
    if (hooks::usesXmlConfiguration()) {
        // Without a list the code goes on to alias.csv; with one, the file is not read even if the
        // list yields no rows.
        if (auto* list = static_cast<XMLList*>(hooks::fecInfoList())) {
            AliasFileRecord* rows = nullptr;
            const int n = populateAIS(gFecName, list, &rows);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(tableMutex());
                if (n > maxAliasEntries && gAliasTable == nullptr) maxAliasEntries = 2 * n;
            }
            for (int i = 0; i < n; ++i) {
                char name[65] = {}, alias[65] = {};
                std::memcpy(name, rows[i].name, sizeof rows[i].name);
                std::memcpy(alias, rows[i].alias, sizeof rows[i].alias);
                strtrm(name);
                strtrm(alias);
                if (name[0] == 0 || alias[0] == 0 || hasControlCharacter(name) || hasControlCharacter(alias)) continue;
                if (addAliasToTable(name, alias) == cc::resources_exhausted) break;
            }
            std::free(rows);
            if (n > 0) feclog("alias table (%.6s) : %.32s", module != nullptr ? module : "FEC", "found");
            return n < 0 ? -n : 0;
        }
    }
    char path[320];
    int code = 0;
    FILE* f = openAliasFile(module, path, sizeof path, code);
    if (f == nullptr) {
        feclog("alias table (%.6s) : %.32s", module != nullptr ? module : "FEC", cc2str(code));
        return code;
    }
    char line[352];
    int nameCol = -1, aliasCol = -1, rows = 0;
    bool header = false;
    // The first pass finds the two columns and counts the rows, so that the capacity can be set
    // before the array is allocated; the second pass fills it.
    while (csvGetLine(line, sizeof line, f) != nullptr) {
        if (commentLine(line) || line[0] == '\n' || line[0] == 0) continue;
        if (!header) {
            header = true;
            nameCol = findcol(line, "NAME");
            char again[sizeof line];
            std::memcpy(again, line, sizeof line);
            aliasCol = findcol(again, "ALIAS");
            continue;
        }
        ++rows;
    }
    if (nameCol < 0 || aliasCol < 0 || rows == 0) {
        std::fclose(f);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        // Twice the count leaves room for aliases added at run time: 500 rows against a smaller
        // limit give 1000. If an earlier addition has already allocated the array, its size stands
        // and rows beyond it are dropped.
        if (rows > maxAliasEntries && gAliasTable == nullptr) maxAliasEntries = 2 * rows;
        if (allocateTableLocked() != 0) {
            std::fclose(f);
            return cc::out_of_server_memory;
        }
    }
    std::rewind(f);
    header = false;
    int lineNumber = 0;
    while (csvGetLine(line, sizeof line, f) != nullptr) {
        ++lineNumber;
        if (commentLine(line) || line[0] == '\n' || line[0] == 0) continue;
        if (!header) {
            header = true;
            continue;
        }
        char name[128], alias[128];
        if (getColumnStr(nameCol, line, name, sizeof name) != 0 ||
            getColumnStr(aliasCol, line, alias, sizeof alias) != 0)
            continue;
        // Cut to the table's width first, then drop the blanks the cut left
        // at the end: the file read back gives the same names.
        cutToTableWidth(name);
        cutToTableWidth(alias);
        if (alias[0] == 0 || name[0] == 0) continue;
        if (hasControlCharacter(name, true) || hasControlCharacter(alias, true)) {
            feclogEx(1, "%.240s line %d: a name with a control character is refused", path, lineNumber);
            continue;
        }
        if (addAliasToTable(name, alias) == cc::resources_exhausted) break;
    }
    std::fclose(f);
    feclog("alias table (%.6s) : %.32s", module != nullptr ? module : "FEC", "found");
    return 0;
}

// The alias comes first here, while addAliasToTable takes the name first.
int SetSystemAlias(const char* alias, const char* name) { return addAliasToTable(name, alias); }
const char* GetSystemAlias(const char* name) { return getAliasFromTable(name); }
const char* ResolveSystemAlias(const char* alias) { return resolveAliasFromTable(alias); }

} // namespace kosp::server
