#pragma once

// The EPICS entry points of the server connections. EPICS access is not
// built into this library: every call that would reach an EPICS server
// answers error 108 "no epics". A null argument is skipped.

namespace varim {

class EqData;
class Monitor;
struct Channel;
struct ServerConnection;

void epics_init();
void epics_fini();
void epics_cycle(int);
bool epics_is_available();

// Each clears the record's EPICS handle and puts error 108 into the output;
// result 0.
int epics_connect(EqData* out, Channel* channel, ServerConnection* record);
int epics_get(EqData* out, ServerConnection* record, long time);
int epics_set(EqData* input, EqData* out, ServerConnection* record);
int epics_refresh(EqData* out, Monitor* monitor, ServerConnection* record);

// Clears the record's EPICS handle; result 0.
int epics_disconnect(ServerConnection* record);

}  // namespace varim
