#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>

// Text helpers that the whole kosp library uses for names and hash tables.
// Names are compared and hashed without regard to letter case.

// 32-bit ELF hash of a text, without regard to case (0 for the empty text).
// Characters are taken as signed bytes after upper-casing, so characters
// from 0x80 up add a negative amount, as every peer's tables expect. A
// fixed-width name field is hashed over its width at most: such a field
// holds no terminating zero when the name fills it.
uint32_t ElfHash(const char* text, size_t width = SIZE_MAX);

// Compares at most n characters of a and b without regard to case; negative,
// 0 or positive like strcmp. A count of 1 or less compares the first
// characters only; a text that is a prefix of the other compares smaller.
int strnicmp(const char* a, const char* b, int n);

// The first occurrence of sought in text without regard to case, or null
// (null for a null text or sought; an empty sought is found at the start).
const char* stristr(const char* text, const char* sought);

// Upper-cases the letters a to z of text in place; returns text (null stays
// null).
char* strupr(char* text);

// Compares two texts without regard to case: the difference of the first
// differing characters taken in capitals, 0 when equal.
int stricmp(const char* a, const char* b);

// 1 for "TRUE", "YES" or "ON" in any case (the first 8 characters count) or
// for a positive number (decimal, or hexadecimal after "0x"); 0 otherwise
// and for null.
int strtobool(const char* text);

// Fills a fixed-width name field of a record: the text's characters up to
// its end or `width`, the rest of the field zero. A text of `width`
// characters or more fills the field without a terminating zero, as the
// record's layout has it (null text: all zero).
void fillField(char* field, size_t width, const char* text);

// The same for a field that stays a terminated text: at most size - 1
// characters, the rest zero.
void fillText(char* field, size_t size, const char* text);

// Removes leading and trailing white space in place; returns text.
char* strtrm(char* text);

// The same within the first n characters of text (which may be longer or
// unterminated there); when the result is shorter than n, position n - 1
// becomes 0. Returns text (null for null).
char* strntrm(char* text, int n);
