#pragma once

#include <atomic>

#include "kosp/runtime/dtype.h"

// Conversion between the text forms of kosp values: fixed-width texts (char,
// the NAME formats, the text of USTRING and UNAME records, the name of
// NAME64DBL and NAME64TIME records) and arrays of text pointers (STRING,
// KEYVALUE). Fixed texts are copied with truncation and are not
// zero-terminated when they fill their field.
//
// Texts that a mapping to pointers has to cut are copied into a work area of
// the calling thread; they stay valid until that thread's next text
// conversion.

// Size in bytes of each thread's work area (65536 at start; a server sets
// its work-area size here before converting).
extern std::atomic<int> tmpWorkAreaSize;

// Text values of a descriptor into a buffer of a text format, from target
// element start on (a char target is one text of capacity count).
int GetValuesAsStringEx(const DTYPE* source, void* buffer, int format, int count, int start);

// Text values of a buffer of a text format (count elements, from element
// start on; a char source is one text of count characters) into a
// descriptor of a text format. A target of text pointers (STRING, KEYVALUE)
// points into the source: a server handler's source text must outlive the
// call, as the server reads the texts after the handler returned.
int PutValuesFromString(DTYPE* target, const void* source, int format, int count, int start);

// Mode 1: source text pointers into fixed target texts; 2: fixed source
// texts to target pointers (into the source, or into the work area for texts
// that fill their field); 3: pointers copied. Source elements from start on.
int mapStringArrays(DTYPE* target, const DTYPE* source, int mode, int start);
