// The client library's bridge to the second control-system protocol, kosp:
// starting and stopping the kosp library, and the link calls (connect, get,
// set, names, refresh, disconnect) that the server connections and the name
// service make for kosp addresses.
//
// A kosp completion code reaches the caller inside the output value as
// error 123 with the code as extended error and the text "<operation>:
// <completion text>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace varim {

class EqAdr;
class EqData;
class Monitor;
struct Channel;
struct ServerConnection;
enum class ServerLevel : std::uint32_t;

// The one mutex around every call into the kosp library made for a server
// connection.
std::mutex& kosp_bridge_mutex();

// Lists the names below a kosp address through the name server's listing
// module (its tags of a facility, the devices of a server, the properties
// of a device) into `listing` as A_USTR elements. Returns 1 when the
// listing was made, 0 when a kosp call failed (no error is set).
int ens_kosp_names(EqAdr* address, EqData* listing, int timeout_ms);
// The EqData type a listing gives a property of the kosp format (a code of
// 512 and up), element count and tag; 0 for none.
int ens_kosp_type(int format, int count, char* tag);
// The readers of a listing's records as a server delivered them: the first
// `delivered` "PRPQSr4" records (a server's properties), and the first
// `delivered` names of 32 characters or "XPQS" records (the name server's).
// Each record becomes one element of `out`; the readers stop at an empty
// name.
void kosp_put_properties(EqData* out, const void* records, int delivered);
void ens_kosp_put_listing(EqData* out, const void* records, int delivered, bool properties);

// Start and stop of the kosp library; start runs once per process.
void kosp_init();
void kosp_fini();

// Learns format, size and type of the address's property into the record.
// 1 on success, 0 on failure with the error in `out`.
int kosp_connect(EqAdr* address, EqData* out, Monitor* monitor, Channel* channel, ServerConnection* record,
                 int timeout_ms);
// Closes the record's link, if any, and frees its data buffer. Returns 0.
// With `caller_holds_mutex` the bridge mutex is not taken: the event
// handler's form, on the cycle thread inside the link's callback, which
// leaves the buffer to the connection's thread.
int kosp_disconnect(ServerConnection* record, int caller_holds_mutex);
// Synchronous read; 0 when the failure counts as a lost connection.
int kosp_get(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, ServerConnection* record, int timeout_ms,
             int max_timeout_ms);
// Synchronous write; 1 when the write reached the server.
int kosp_set(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, ServerConnection* record, int timeout_ms);
// The calling thread's calls tell notice(arg) as their answers come in, on
// the second protocol's receiving thread; null stops it.
void kosp_arrival_notice(void (*notice)(void*), void* arg);
// Names below the address's wildcard level: the name server's tags (at a
// facility-level server), the devices or the properties of a server. 1
// done (also without a wildcard), else 0 when the failure counts as a lost
// connection.
int kosp_names(EqAdr* address, EqData* out, ServerLevel level, int timeout_ms);
// Attaches the record's link with the update interval (on data change when
// the monitor asked for it, else by timer): 2 attached now, 1 attaching
// failed (error in `out`), 0 attached already (its period changed when
// the rate did).
int kosp_refresh(EqAdr* address, EqData* request, EqData* out, Monitor* monitor, ServerConnection* record,
                 Channel* channel, float rate_s);
// The monitors' link callback, on the kosp cycle thread: the delivery of
// the monitor with that index becomes its first channel's value.
void kosp_events(int callback_id, int cc);
// Lets deliveries reach the monitors (true) or not (false, while the
// client state is being destroyed). Closing returns once the deliveries
// under way (of other threads) have let go of their monitors.
void kosp_events_open(bool open);

// Stops the kosp cycle timer; returns its completion code.
int kosp_cycle_stop();
// Writes the kosp library's version "major.minor.revision" into the buffer;
// the character count, 0 for a null buffer.
int kosp_vers(char* buffer, std::size_t size);
// Raises the connection-table capacity (only values of 10000 and more).
int kosp_maxcons(int capacity);
// The current connection-table capacity.
int kosp_maxcons();
// Opens (non-zero) or closes (0) the kosp debug pipe: 1 open, 0 closed,
// -1 on failure.
int kosp_debug(int on);
// 1 when the completion code counts as a lost connection.
int kosp_error(int cc);
// Puts the completion code (flags removed) into `result` as error 123 with
// the text "<op>: <completion text>", or clears the error for 0. Returns
// kosp_error of the code.
int kosp_link_error(EqData* result, int cc, const char* op);
// Turns a kosp float-array value of the monitor's first channel into a
// SPECTRUM when the output asks for one; 1 when it wrote the output.
int kosp_conv(Monitor* monitor, EqData* out);

}  // namespace varim
