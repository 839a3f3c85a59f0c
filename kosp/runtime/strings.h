#pragma once

#include <cstdint>

// Text helpers that the whole kosp library uses for names and hash tables.
// Names are compared and hashed without regard to letter case.

// 32-bit ELF hash of a text, without regard to case (0 for the empty text).
// Characters are taken as signed bytes after upper-casing, so characters
// from 0x80 up add a negative amount, as every peer's tables expect.
uint32_t ElfHash(const char* text);

// Compares at most n characters of a and b without regard to case; negative,
// 0 or positive like strcmp. A count of 1 or less compares the first
// characters only; a text that is a prefix of the other compares smaller.
int strnicmp(const char* a, const char* b, int n);

// Upper-cases the letters a to z of text in place; returns text (null stays
// null).
char* strupr(char* text);
