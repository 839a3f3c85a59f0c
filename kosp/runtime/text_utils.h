#pragma once

#include <cstdint>

// Small text helpers of the kosp library: hexadecimal conversion of byte
// strings, in-place case changes and reversal, and a zero test of a byte
// range. Texts are zero-terminated and owned by the caller.

// Writes n bytes as 2n upper-case hexadecimal digits (high half first) and a
// terminating zero; returns a pointer to that zero.
char* BytesToHex(const unsigned char* bytes, char* text, int n);

// Reads length / 2 bytes from pairs of hexadecimal digits of text (a leading
// "0x" in any case is skipped). A text shorter than length digits is first
// padded on the left with at most 12 "0" characters, in a copy: the caller's
// text is never written. A pair stops at its first character that is no
// hexadecimal digit. Null text or output does nothing.
void HexToBytes(const char* text, unsigned char* bytes, int length);

// The value of a text of hexadecimal digits, in unsigned 32-bit arithmetic
// (higher digits wrap); characters that are no digit count as 0.
uint32_t HexToDec(const char* text);

// Lower-cases the letters A to Z in place; null stays null.
char* strlwr(char* text);
// Reverses a text in place; null stays null.
char* strrev(char* text);

// The 1-based position of the first non-zero byte among the first n bytes;
// 0 when all are zero, -1 for a null pointer.
int zerocmp(const void* bytes, int n);

// No file name is reserved on this platform: always 0.
int isReservedFileName(const char* name);

// True when text holds a control character (below 0x20 or DEL); a tab counts
// only when allowTab is false. Names and texts that go line by line into
// files never hold one.
bool hasControlCharacter(const char* text, bool allowTab = false);

// Replaces each control character (below 0x20 or DEL) among the first size
// bytes of a text, up to its end, by '?': a peer's name kept or logged
// cannot end a line or steer a terminal.
void sanitizeText(char* text, int size);

// Makes a text one line of plain text for a log file: control characters
// become '?' as above (one final line feed stays), and so does every byte
// that is no part of valid UTF-8, of a C1 control or of a line or paragraph
// separator. Texts from the wire reach log lines through format arguments;
// one entry stays one line whatever they hold. With keepTabs a tab stays
// (the debug output indents with them).
void sanitizeLogText(char* text, bool keepTabs = false);
