#pragma once

#include "kosp/runtime/dtype.h"

// Small functions over typed value buffers: comparison with a tolerance,
// conversion of a value array between formats, text dumps of values, the
// width of booleans in buffers, access to multi-dimensional array (MDA)
// records, and short date and time texts.

// "%02d/%02d/%02d" (month, day, two-digit year) and "%02d:%02d:%02d" of the
// local time of now plus the data time-stamp offset; return out.
char* _strdate(char* out);
char* _strtime(char* out);

// 0 when count elements of two arrays are equal byte for byte, or (with a
// tolerance above 0) no two numeric elements are more than tolerance apart;
// else 1 (also for formats that are not numbers).
int datacmp(const void* a, const void* b, int count, int format, double tolerance);

// Converts count values from the source format into the destination format
// (numbers, texts and names); 0 without copying for equal formats, 2 for a
// destination format it cannot produce.
int reformat(void* destination, int destinationFormat, const void* source, int sourceFormat, int count);

// Size of the text buffer that prepDataDump fills.
inline constexpr int kDataDumpSize = 32768;

// Writes at most count values (at most 256) as text into text, which holds
// kDataDumpSize characters; with print set, full lines also go to the
// console. Returns the text's length.
int prepDataDump(char* text, const void* values, int count, int format, int print);
// Prints "<title> <count> entries returned|received" and the values on the
// console. Returns the length of the values' text.
int DataDump(const char* title, const void* values, int count, int format, int returned);

// While booleans are bytes: direction 1 widens count byte elements in place
// into 32-bit elements, direction 0 narrows count 32-bit elements into
// bytes of 0 or 1. Does nothing otherwise.
void marshallBoolean(void* buffer, int count, int direction);

// Pointer to one element of an MDA record (one index per dimension, the last
// varying fastest); null with a message-table entry for an index out of
// range.
void* GetMDAElemRef(void* record, ...);

// Describes an MDA record by a DTYPE: format MDA, count the product of the
// dimension lengths (or size when above 0), tag the element format's name.
// Allocates zeroed data for a record without. 20, 103 (no or more than 6
// dimensions), 23 (a negative length, an empty array or more than 2^31-1
// elements), 60.
int MDAtoDTYPE(DTYPE* dtype, void* record, int size);
