#pragma once

#include <cstdint>

// The system message table: the last 500 coded messages of the process,
// kept as a ring.

inline constexpr int kMsgTblSize = 500;

struct MsgTblEntry {
    double time; // data time stamp; 0 marks an empty entry
    int32_t code; // 0: informational, else a warning
    char text[128];
};
static_assert(sizeof(MsgTblEntry) == 144);

// Enters a message (at most 255 characters formatted, 127 kept); a message
// equal to the newest one replaces it with a repeat count. Returns 0.
int msglog(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

int ClearMsgTable();
// Copies the table newest first, stopping at an empty entry, at an element
// of the caller's array that already holds the same entry, or at the
// capacity (*count in, number copied out; at most 500). 0, or 20.
int GetMsgTable(MsgTblEntry* entries, int* count);
// The table as text lines, newest first. 0, or 20 (size below 256).
int GetMessageList(char* buffer, int size);
// Writes messages.log into the log directory (servers only).
int dumpMsgTableToFile();
