#pragma once
// Simple "*" patterns over device and property names: a leading part, a
// trailing part or an inner part, compared without regard to case.

#include "kosp/runtime/strings.h" // stristr

namespace kosp::server {

inline constexpr int kWildcardPartSize = 64;

// Splits a pattern (cut to 64 characters) into its parts; each out buffer
// holds at least 65 characters.
void getWildcardTokens(const char* pattern, char* leading, char* trailing, char* inner);
// 1 when the name matches the parts, else 0.
int wildcardMatches(const char* name, const char* leading, int leadingLength, const char* trailing,
                    int trailingLength, const char* inner, int innerLength);
// 0 when the name matches the pattern, else not 0 (-1 when either is null).
int wc_stricmp(const char* pattern, const char* name);
// 1 when the names (64 characters each) that match the pattern form one
// unbroken run: first gets the index of the first, count the number of them.
int isContiguous(const char* module, const char* pattern, const char* names, int* first, int* count);
// 1 when no device that the pattern matches is served elsewhere.
int isLocal(const char* module, const char* pattern, const char* property);

} // namespace kosp::server
