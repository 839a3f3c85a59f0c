#pragma once
// The server-wide alias table: second names of properties (and of module
// local names), with a case-insensitive hash over the aliases, and its file
// alias.csv in the database home.
#include <atomic>
#include <cstdint>

namespace kosp::server {

struct AliasEntry {
    char name[64];    // the registered name
    char alias[64];
};

struct AliasXRefNode {
    int32_t index;
    AliasXRefNode* next;
};

inline constexpr int kAliasBuckets = 103;
inline constexpr int kDefaultAliasEntries = 1024;

// Rows in use, rows allocated; the table itself is allocated on first use.
extern AliasEntry* gAliasTable;
extern std::atomic<int> nAliasTableEntries;
extern int maxAliasEntries;
// 103 buckets; null until the hash is first needed.
extern AliasXRefNode** AliasXRefTable;

// 0; 141 for an alias that is no valid name (or holds a CSV line end);
// 77 when the table is full; 60 or 74 when memory runs out. An alias that
// exists already takes the new name.
int addAliasToTable(const char* name, const char* alias);
int addAliasToXRefTable(const AliasEntry* row, int index);
int makeAliasXRefTable();
// The alias of the first row of that name / the name of the first row of
// that alias (64 characters, case-insensitive), or null. The text is a
// terminated copy, valid until the calling thread's next call of either.
const char* getAliasFromTable(const char* name);
const char* resolveAliasFromTable(const char* alias);
// Replaces a 64-character name buffer that holds an alias by its registered
// name; 1 when it did.
int substituteAlias(char* name64);
// Writes the table to alias.csv (the module's directory when it has one
// there, else the database home); 0, 21 or 42.
int dumpAliasTable(const char* module);
// Reads alias.csv once per process (module's directory, else the home):
// 0; 135 when read before; 42 no file; 74 out of memory.
int GetAliasTable(const char* module);
// Frees the table with its hash; alias.csv counts as not read, so that a new
// start of the server reads it again.
void freeAliasTable();

// Application calls of the system alias.
int SetSystemAlias(const char* alias, const char* name);
const char* GetSystemAlias(const char* name);
const char* ResolveSystemAlias(const char* alias);

namespace detail {
void resetAliases();
}

} // namespace kosp::server
