#pragma once
// Console settings of the client's link listings and the key of the link
// whose traffic is traced; the console's set commands write them, the
// client reads them.
#include <atomic>

// Canceled links are left out of listings (default 1).
extern std::atomic<int> ttySkipCanceledLinks;
// A listing line breaks before the details (default 0).
extern std::atomic<int> ttySplitLinesInLists;

// The trace key: a link name "/context/server/device[property]" (at most
// 200 characters); empty or null: no link is traced.
void storeTraceKey(const char* key);
// The key into out (room for 201 characters); false when none is set.
bool copyTraceKey(char* out);
// Whether a link name equals the key over 200 characters without regard to
// case.
bool matchesTraceKey(const char* linkName);
