/*
 * Answers EPICS requests without reaching a server. Connect, get, set and refresh go through
 * no_epics, which resets the record and writes the error, while disconnect only resets the record.
 */
#include "varim/transport/epics.h"

#include "varim/transport/server_connection.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

void clear(ServerConnection* record)
{
    if (record == nullptr) return;
    record->epics_channel = nullptr;
    record->epics_word = 0;
}

// The result is 0 as in epics_disconnect, so the error shows only in out.
int no_epics(EqData* out, ServerConnection* record)
{
    clear(record);
    if (out != nullptr) out->error(ERR_NO_EPICS, get_error_string(ERR_NO_EPICS));
    return 0;
}

}  // namespace

void epics_init() {}
void epics_fini() {}
void epics_cycle(int) {}
bool epics_is_available() { return false; }

int epics_connect(EqData* out, Channel*, ServerConnection* record) { return no_epics(out, record); }
int epics_get(EqData* out, ServerConnection* record, long) { return no_epics(out, record); }
// The error goes to the second argument; the input stays untouched.
int epics_set(EqData*, EqData* out, ServerConnection* record) { return no_epics(out, record); }
int epics_refresh(EqData* out, Monitor*, ServerConnection* record) { return no_epics(out, record); }

int epics_disconnect(ServerConnection* record)
{
    clear(record);
    return 0;
}

}  // namespace varim
