#pragma once
// Rules for context names that carry a decoration after a ".": a system
// decoration marks a test, simulation or external copy of a context, and
// such a copy is never taken for its plain context.

// 1 when the text (a leading "." skipped) is a system decoration, "TEST",
// "SIM" or "EXT" in any case; 0 otherwise and for null.
int isSystemContextDecoration(const char* text);
