#pragma once

#include <atomic>

#include "kosp/runtime/dtype.h"

// One kosp value as text and back: the text of one element of any format
// (for settings files, manifests, dumps and listings), the parser that reads
// such a text into one element, CSV cells, ASCII-only texts, and the
// ascending sort of a descriptor's values.
//
// A value text is at most 255 characters; callers provide 256.

// While nonzero, texts go into CSV cells unquoted (0 at start; set only by
// applications).
extern std::atomic<int> _useCsvStringLiteral;

// Prepares a text for one CSV cell of size characters (at most 256
// counted): trimmed, control characters turned into blanks so that a value
// stays on its line, and enclosed in double quotes when it holds a comma, a
// blank or a tab (unless it already begins with one, or literals are on).
// Null when either text is null. length does not change the result.
char* getValidCsvString(char* target, const char* source, int size, int length);

// The text of element index of a buffer in the given format into result
// (256 characters). Returns result, or null for formats that have only a
// descriptive text (structures, spectra, images, histories, formats without
// a print form), which is still written.
char* dataValueToString(char* result, const void* data, int index, int format, const char* tag, int length,
                        int override);
char* DataValueToString(char* result, const void* data, int index, int format, const char* tag, int length);

// dataValueToString into a text of the calling thread (512 characters),
// valid until its next call.
char* GetDataAsString(const void* data, int index, int format, const char* tag);
char* _GetDataAsString(const void* data, int index, int format, const char* tag, int override);

// Parses one text (changed in place) into element index of the buffer.
// count: the element count, or the capacity of a char text. A text that
// begins with "<" is parsed as a value: a file is read only through
// stringToDataValueFromFile. 12 for a null buffer, 2 for a format without a
// parser.
int stringToDataValue(void* data, char* text, int index, int format, const char* tag, int count, int override);
int StringToDataValue(void* data, char* text, int index, int format, const char* tag, int count);

// The same, for a caller that admits file references (its own "<$FILE"
// rows): "<name" loads count elements of a structure, spectrum, image or
// trace-array format from the raw file name (42 missing, 103 of another
// length, 21 short read).
int stringToDataValueFromFile(void* data, char* text, int index, int format, const char* tag, int count,
                              int override);

// 1 when a value of the format may be given as a file reference in settings
// files.
int isAllowedSrFile(int format);
// 1 when values of the format are saved and restored as trace arrays.
int isAllowedSaveRestoreTraceArray(int format);

// Replaces German umlauts and sharp s (UTF-8 or Latin-1) by their two-letter
// forms and other non-ASCII characters by "#", within min(capacity, 256)
// characters. Returns text (null for null).
char* ensureAsciiCharacters(char* text, int capacity);

// Sorts a descriptor's values ascending in place (numbers, INTINT and DBLDBL
// by their first member, names without regard to case). 20, 0 or 2.
int sortDataValues(DTYPE* d);
