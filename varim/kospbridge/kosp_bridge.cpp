// Stand-in for the kosp bridge while the second protocol is not built into
// this library: kosp addresses are unreachable, and start and stop do
// nothing. The real bridge replaces this file.
#include "varim/kospbridge/kosp_bridge.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Both the starting capacity and the threshold for changing it: kosp_maxcons(int) stores values of
// 10000 and more, and hands a smaller one back without storing it.
constexpr int default_connection_capacity = 10000;
// Atomic, so that setting and reading the capacity from different threads needs no lock.
std::atomic<int> connection_capacity{default_connection_capacity};

// Puts the operation's name in front of the shared text, the "<operation>: <text>" form that
// callers get for completion codes too. A null output is skipped here, so the link calls pass
// theirs on unchecked.
void not_available(EqData* out, int code, const char* call) {
    if (out) out->error(code, std::string(call) + ": " + kosp_not_available_text);
}

}  // namespace

int ens_kosp_names(EqAdr*, EqData*, int) { return 0; }

void kosp_init() {}

void kosp_fini() {}

int kosp_connect(EqAdr*, EqData* out, Monitor*, Channel*, ServerConnection*, int) {
    not_available(out, ERR_KOSP_ERROR, "connect");
    return 0;
}

int kosp_disconnect(ServerConnection*, int) { return 0; }

int kosp_get(EqAdr*, EqData*, EqData* out, Monitor*, ServerConnection*, int, int) {
    not_available(out, ERR_KOSP_ERROR, "get");
    return 0;
}

int kosp_set(EqAdr*, EqData*, EqData* out, Monitor*, ServerConnection*, int) {
    not_available(out, ERR_KOSP_ERROR, "set");
    return 0;
}

int kosp_names(EqAdr*, EqData* out, ServerLevel, int) {
    not_available(out, ERR_KOSP_ERROR, "names");
    return 0;
}

// Fails with 1 where connect, get, set and names fail with 0: from a refresh, 0 would tell the
// caller that the link is attached already.
int kosp_refresh(EqAdr*, EqData*, EqData* out, Monitor*, ServerConnection*, Channel*, float) {
    not_available(out, ERR_ILLEGAL_MONITOR, "refresh");
    return 1;
}

int kosp_cycle_stop() { return 0; }

void kosp_vers(char* buffer, std::size_t size) {
    if (buffer && size > 0) std::snprintf(buffer, size, "%d.%02d.%04d", 0, 0, 0);
}

int kosp_maxcons(int capacity) {
    if (capacity < default_connection_capacity) return capacity;
    connection_capacity.store(capacity);
    return capacity;
}

int kosp_maxcons() { return connection_capacity.load(); }

int kosp_debug(int) { return -1; }

int kosp_conv(Monitor*, EqData*) { return 0; }

}  // namespace varim
