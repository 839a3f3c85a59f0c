/*
 * Prints a console trace line only for links that lie inside the connection table and whose name
 * matches the trace key.
 */
#include "kosp/client/link_trace.h"

#include "kosp/client/link_table.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/link_console.h"

int isTraceLink(int lid)
{
    // The range test comes first, so a bad number never reaches the table.
    const ConTblEntry* e = lid >= 0 && lid < nConnectionTableEntries.load() ? linkEntry(lid) : nullptr;
    return e != nullptr && matchesTraceKey(e->linkName) ? 1 : 0;
}

void traceLinkOutput(const ConTblEntry* e, const char* where, const char* text)
{
    if (e != nullptr) ttyoutput("[%s (lid: %d)] %s %s", where, e->linkId, e->linkName, text);
}

void traceLink(int lid, const char* where, const char* text)
{
    if (isTraceLink(lid)) traceLinkOutput(linkEntry(lid), where, text);
}
