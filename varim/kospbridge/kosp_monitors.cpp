// Monitors of kosp addresses: one asynchronous kosp link per server
// connection, attached at the monitor's first refresh and changed when its
// period changes, and the link's callback, which turns each delivery on the
// kosp cycle thread into the channel's value and the monitor's callback.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kosp/client/link_interface.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/kospbridge/kosp_link_detail.h"
#include "varim/naming/monitor.h"
#include "varim/naming/resolver.h"
#include "varim/transport/eq_call.h"
#include "varim/transport/server_connection.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

namespace varim {

namespace {

using namespace kosp;

constexpr int link_timeout = 45;
constexpr int static_information = 170;
constexpr int timeouts_ignored = 6;   // "link timeout" callbacks in a row that deliver nothing
constexpr int data_change_flag = 0x20000;
constexpr int semaphore_blocked = 85;

// While closed (the client state is being destroyed) deliveries find no
// monitor: the resolver they would look in is going away.
std::shared_mutex events_gate;
bool events_open = true;

// Deliveries that found their monitor and still hold it, in all threads and
// in this one. Closing waits for the others: a monitor the resolver let go of
// meanwhile ends once they let go of it, and its connection's links must be
// closed before kosp stops.
std::atomic<int> deliveries_holding{0};
thread_local int own_deliveries_holding = 0;

// Counts one delivery from the moment it holds its monitor until it has let
// go of it (declared before the monitor's reference, so ended after it).
class DeliveryHold {
public:
    DeliveryHold() = default;
    DeliveryHold(const DeliveryHold&) = delete;
    DeliveryHold& operator=(const DeliveryHold&) = delete;
    ~DeliveryHold()
    {
        if (!held_) return;
        --own_deliveries_holding;
        deliveries_holding.fetch_sub(1);
        deliveries_holding.notify_all();
    }
    // Under the gate, so that a close after it sees the count.
    void take()
    {
        held_ = true;
        ++own_deliveries_holding;
        deliveries_holding.fetch_add(1);
    }

private:
    bool held_ = false;
};

// Bytes of the element buffer of each attached link, by callback id, so
// that a delivery is read only inside its buffer.
std::mutex buffers_mutex;
std::map<int, std::size_t> element_bytes;

std::size_t header_bytes(int format)
{
    switch (format) {
    case FMT_IMAGE: return sizeof(ImageRecord);
    case FMT_MDA: return sizeof(MdaRecord);
    case FMT_GSPECTRUM: return sizeof(GSpectrumRecord);
    default: return 0;
    }
}

void link_error(EqData* out, int code)
{
    char text[80] = {};
    GetLastLinkError(code, text);
    out->error(ERR_ILLEGAL_MONITOR, text);
}

void code_error(EqData* value, int code) { value->xerror(ERR_KOSP_ERROR, code, cc2str(code)); }

}  // namespace

void kosp_events_open(bool open)
{
    {
        std::unique_lock<std::shared_mutex> lock(events_gate);
        events_open = open;
    }
    if (open) return;
    // A delivery of this very thread (the process ends inside a callback)
    // cannot end before this returns.
    for (int n = deliveries_holding.load(); n > own_deliveries_holding; n = deliveries_holding.load())
        deliveries_holding.wait(n);
}

int kosp_refresh(EqAdr* address, EqData* request, EqData* out, Monitor* monitor, ServerConnection* c, Channel* ch,
                 float rate_s)
{
    const int interval = static_cast<int>(rate_s * 1000.0f);
    int mode_bits = 0;
    {
        std::lock_guard<Monitor> lock(*monitor);
        mode_bits = monitor->mode;
    }
    const int mode = (mode_bits & data_change_flag) ? XF_DATACHANGE : XF_TIMER;
    const int callback_id = ch != nullptr ? ch->id : 0;

    {
        // The bridge mutex first: the cycle thread, which closes a link of
        // a static value, takes the link's lock alone.
        std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
        std::lock_guard<std::mutex> link(c->kosp_link_mutex);
        if (c->kosp_attached != 0) {
            if (static_cast<std::uint32_t>(interval) != c->kosp_interval_ms) {
                const int rc =
                    ModifyLinkAttributes(c->kosp_link_id, ACC_READ, interval, kosp_events, mode, callback_id);
                if (rc != 0) {
                    link_error(out, rc);
                    return 0;
                }
                c->kosp_interval_ms = static_cast<std::uint32_t>(interval);
            }
            out->error(0);
            return 0;
        }
    }

    if (!c->kosp_buffer) c->kosp_buffer = kosp_buf_alloc(c);
    const std::size_t bytes = kosp_buf_len(c);
    if (bytes == 0 || !c->kosp_buffer) {
        c->kosp_buffer.reset();
        out->error(ERR_ILLEGAL_TYPE, get_error_string(ERR_ILLEGAL_TYPE));
        return 1;
    }

    // The output: the monitor buffer, behind its header record for IMAGE,
    // MDA and GSPECTRUM.
    std::uint8_t* buffer = c->kosp_buffer.get();
    const std::size_t header = header_bytes(c->kosp_format);
    DTYPE output{};
    output.elementCount = c->kosp_size;
    output.format = static_cast<std::int16_t>(c->kosp_format);
    output.data = buffer;
    switch (c->kosp_format) {
    case FMT_IMAGE: {
        auto* image = reinterpret_cast<ImageRecord*>(buffer);
        image->data = buffer + header;
        image->bufferSize = c->kosp_size;
        break;
    }
    case FMT_MDA: {
        auto* mda = reinterpret_cast<MdaRecord*>(buffer);
        mda->data = buffer + header;
        if (c->kosp_data_type == DATA_MDA_DOUBLE) std::strcpy(output.tag, "DOUBLE");
        else if (c->kosp_data_type == DATA_MDA_FLOAT) std::strcpy(output.tag, "FLOAT");
        break;
    }
    case FMT_GSPECTRUM: {
        auto* g = reinterpret_cast<GSpectrumRecord*>(buffer);
        g->data = reinterpret_cast<float*>(buffer + header);
        g->bufferSize = c->kosp_size;
        break;
    }
    case FMT_HISTORY: std::memcpy(output.tag, c->kosp_tag, 15); break;
    default: break;
    }

    alignas(16) char input_buffer[128];
    std::unique_ptr<char[]> input_heap;
    DTYPE input{};
    if (varim2kosp(request, &input, input_buffer, sizeof input_buffer, input_heap) != 0) {
        c->kosp_buffer.reset();
        out->error(ERR_ILLEGAL_TYPE, get_error_string(ERR_ILLEGAL_TYPE));
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(buffers_mutex);
        element_bytes[callback_id] = bytes - header;
    }
    const std::string device = kosp_detail::device_name(address);
    int link;
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
        std::uint32_t closes;
        {
            std::lock_guard<std::mutex> guard(c->kosp_link_mutex);
            closes = c->kosp_closes;
        }
        link = AttachLinkEx(device.c_str(), address->property(), &output, &input, ACC_READ, interval, kosp_events,
                            mode, callback_id);
        if (link == -semaphore_blocked)
            link = AttachLinkEx(device.c_str(), address->property(), &output, &input, ACC_READ, interval,
                                kosp_events, mode, callback_id);
        std::lock_guard<std::mutex> guard(c->kosp_link_mutex);
        // A static value delivered before the link was stored: its
        // callback found nothing to close, and the library closes the link
        // itself once the callback returns.
        closed = link >= 0 && c->kosp_closes != closes;
        c->kosp_link_id = link >= 0 && !closed ? link : -1;
        c->kosp_attached = link >= 0 && !closed ? 1 : 0;
        c->kosp_interval_ms = link >= 0 && !closed ? static_cast<std::uint32_t>(interval) : 0;
    }
    input_heap.reset();
    if (link < 0) {
        c->kosp_buffer.reset();
        link_error(out, -link);
        return 1;
    }
    if (!closed) {
        std::lock_guard<Monitor> lock(*monitor);
        monitor->link_timeouts = 0;
    }
    return 2;
}

void kosp_events(int callback_id, int cc)
{
    // A monitor that the resolver let go of meanwhile ends on the reaper: its
    // end may end its connection and wait for that connection's thread,
    // which may wait for the bridge mutex held by a call that waits for this
    // thread.
    const MonitorEndsElsewhere monitors_end_elsewhere;
    DeliveryHold hold;
    MonitorPtr monitor;
    {
        std::shared_lock<std::shared_mutex> gate(events_gate);
        Resolver* resolver = events_open ? client_get() : nullptr;
        if (resolver == nullptr) return;
        // Held while the delivery is handled: a monitor removed meanwhile
        // stays alive until then.
        monitor = resolver->find_monitor(callback_id);
        if (!monitor) return;
        hold.take();
    }

    // Kept alive by the monitor's channel: this thread never holds, and so
    // never ends, a connection.
    SyncClient* static_client = nullptr;
    int static_connection = -1;
    {
        std::lock_guard<Monitor> lock(*monitor);
        if (monitor->channels.empty() || !monitor->channels.front().value) return;
        Channel& channel = monitor->channels.front();
        EqData* value = channel.value.get();
        if (cc != 0 && !(cc & 0x4000)) {
            const int code = cc & 0xff;
            if (code == link_timeout && monitor->link_timeouts < timeouts_ignored) {
                ++monitor->link_timeouts;
                return;
            }
            monitor->link_timeouts = 0;
            code_error(value, code);
            monitor->run_callback(value);
            return;
        }
        monitor->link_timeouts = 0;
        DTYPE data{};
        std::int16_t status = 0;
        const int r = GetDataFromCallbackId(callback_id, &data, &status);
        bool converted = false;
        if (r != 0) {
            code_error(value, r);
        } else if (status == 0 || (status & 0x4000)) {
            std::size_t bytes = 0;
            {
                std::lock_guard<std::mutex> lock(buffers_mutex);
                const auto found = element_bytes.find(callback_id);
                if (found != element_bytes.end()) bytes = found->second;
            }
            kosp2varim(value, &data, data.format, data.elementCount, monitor.get(), bytes);
            converted = true;
        } else {
            code_error(value, status & 0xff);
        }
        monitor->run_callback(value);
        if (converted && (status & 0xff) == static_information) {
            static_client = channel.client.get();
            static_connection = channel.connection;
        }
    }
    // A value that cannot change is watched no further: the link closes
    // here, inside its callback, and the connection becomes DISCONNECTED.
    if (static_client) static_client->close_con(static_connection);
}

}  // namespace varim
