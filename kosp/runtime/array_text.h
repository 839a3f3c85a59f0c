#pragma once

#include "kosp/runtime/dtype.h"

// A descriptor's values, or a registered structure, written as one text, for
// listings, consoles and conversions into char targets; the two display
// settings; and the unpacking of compound formats into fixed records.
//
// The text buffer is described by a descriptor whose elementCount is its
// size in characters; on success that count receives the length of a list's
// text (the smaller of size and the source count for char, 0 in single-value
// mode and for structures).

// Writes the source's values into text. With no separator and a buffer below
// 65 characters only the first value is written (single-value mode);
// otherwise every value, each followed by the separator (the process's when
// none is given) and the last by a newline, as far as the format's limit.
int _GetValuesArrayAsString(const DTYPE* source, char* text, DTYPE* buffer, const char* separator, int override);
int GetValuesArrayAsString(const DTYPE* source, char* text, DTYPE* buffer, const char* separator);
int GetValuesAsString(const DTYPE* source, char* text, DTYPE* buffer);

// The separator between values when a caller gives none (initially a
// newline). The text is not copied and must stay valid; 20 unless it is 1 or
// 2 characters long.
int SetValuesAsStringSeparator(const char* separator);
// While nonzero, double and float values print as "%10.7f"; returns value.
int SetDisplayExtraDigits(int value);
int GetDisplayExtraDigits();

// A registered structure (one record in memory layout) as an indented text
// of its fields, nested structures as nested blocks.
int GetStructureAsString(const char* tag, const void* data, char* text, int size);

// Unpacking of compound formats into fixed records.
struct DBLDBL_PAIR {
    double d1;
    double d2;
};
struct NAME64DBL_RECORD {
    char name[64];
    double d;
};
struct NAME64DBLDBL_RECORD {
    char name[64];
    double d1;
    double d2;
};
int GetValuesAsDBLDBL(const DTYPE* source, DBLDBL_PAIR* pairs, int capacity);
int GetValuesAsNAME64DBL(const DTYPE* source, NAME64DBL_RECORD* records, int capacity);
int GetValuesAsNAME64DBLDBL(const DTYPE* source, NAME64DBLDBL_RECORD* records, int capacity);
