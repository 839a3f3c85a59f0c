#pragma once

#include <cstdint>

// Completion codes of the kosp library. Every kosp function returns an int
// completion code, 0 for success. Only the low 12 bits are the code; the
// protocol layers carry flag bits above them.

// Number of system codes with a text (codes 0 .. 185).
inline constexpr int numErr = 186;
inline constexpr int numErrLongMsg = 186;
inline constexpr int numLogLevels = 4;

// Short texts of the system codes (32 characters each) and the log levels.
extern const char erlst[numErr][32];
extern const char* const errLongMsg[numErrLongMsg];
extern const char logLevelList[numLogLevels][8];

// Log levels.
enum : int { kLogInfo = 0, kLogWarn = 1, kLogError = 2, kLogFatal = 3 };

// An application code (512 and up) with its texts.
struct RegisteredError {
    int32_t code;
    char shortText[32];
    char longText[128];
    RegisteredError* next;
};

int GetErrorListSize();
int GetLogLevelListSize();

// Short text of a system code (flag bits ignored); "Error %d" otherwise, in
// a buffer of the calling thread valid until its next call.
const char* cc2str(int cc);
// Long text of a system code (no masking); "Error %d (not a system error
// code)" otherwise, in a buffer of the calling thread.
const char* cc2longString(int cc);
const char* logLevel2str(int level);

// Short (length <= 32) or long text of a system or registered code (low 12
// bits). With a buffer at most length bytes of the text are copied: a text
// of length characters or more fills them and is not terminated (the form a
// reply or a record field takes); "Error %d : unknown" for a code without a
// text. Without a buffer the text itself is returned (null for an unknown
// code).
char* GetErrorText(int cc, char* buffer, int length);
// The same text as a C string: what GetErrorText gives for size - 1
// characters, always terminated within the size bytes of the buffer (a
// caller that wants 32 characters passes 33 bytes).
char* GetErrorTextZ(int cc, char* buffer, int size);

int isTimeout(int cc);
int isCoerciveStatus(int cc);

// Registers an application code; 112 below 512, 60 or 74 without memory.
int RegisterErrorCode(int code, const char* shortText, const char* longText);
RegisteredError* getErrTblItem(int code);
int addErrTableItemToHash(RegisteredError* entry);
// Releases every registered code; meant for server shutdown, when no other
// thread reads the table.
void freeErrorTable();
int GetNumberOfRegisteredErrors();
// The registered codes, from the list's head (null when there are none).
const RegisteredError* registeredErrorList();
