#pragma once
// Trace output of the one link whose name equals the console's trace key.
struct ConTblEntry;

// 1 when the link exists and its name equals the trace key.
int isTraceLink(int lid);
// The console line "[where (lid: n)] name text".
void traceLinkOutput(const ConTblEntry* link, const char* where, const char* text);
// Both in one: the line when the link is traced.
void traceLink(int lid, const char* where, const char* text);
