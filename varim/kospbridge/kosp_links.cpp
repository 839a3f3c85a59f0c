// Link calls of the server connections to kosp servers: learning a
// property's format, synchronous reads and writes, closing a link, and the
// error a kosp completion code becomes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kosp/client/exec_link.h"
#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/kospbridge/kosp_link_detail.h"
#include "varim/naming/monitor.h"
#include "varim/naming/resolver.h"
#include "varim/transport/server_connection.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

using namespace kosp;
using kosp_detail::device_name;
using kosp_detail::exec;

constexpr int access_lookup = 0x101;     // READ | FORCEOUTPUT
constexpr int access_read = 0x4001;      // READ, report the delivered count
constexpr int access_write = 0x3;        // READ | WRITE
constexpr int semaphore_blocked = 85;
constexpr int large_read = 3145728;      // elements above which a read waits longer
constexpr std::size_t local_buffer = 128;

void table_error(EqData* out, int code) { out->error(code, get_error_string(code)); }

// Sets the channel value's type (and length) under the monitor's lock.
void set_channel_type(Monitor* monitor, Channel* channel, int type, int length)
{
    if (monitor == nullptr || channel == nullptr) return;
    std::lock_guard<Monitor> lock(*monitor);
    if (!channel->value) return;
    channel->value->set_type(type);
    if (length >= 0) channel->value->length(length);
}

// A data buffer for one call: the local one when it is large enough.
struct CallBuffer {
    alignas(16) std::uint8_t local[local_buffer] = {};
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t* data = local;
    std::size_t size = local_buffer;

    explicit CallBuffer(const ServerConnection* c)
    {
        const std::size_t n = kosp_buf_len(c);
        if (n > local_buffer) {
            heap = kosp_buf_alloc(c);
            data = heap.get();
            size = n;
        }
    }
};

// Header records of the formats whose elements lie behind a header.
union HeaderRecord {
    ImageRecord image;
    MdaRecord mda;
    GSpectrumRecord gspectrum;
};

// Points the output descriptor at the buffer, through a header record for
// IMAGE, MDA and GSPECTRUM.
void prepare_output(DTYPE* d, HeaderRecord* h, const ServerConnection* c, CallBuffer& b)
{
    *d = DTYPE{};
    d->elementCount = c->kosp_size;
    d->format = static_cast<std::int16_t>(c->kosp_format);
    d->data = b.data;
    std::memset(h, 0, sizeof *h);
    switch (c->kosp_format) {
    case FMT_IMAGE:
        h->image.data = b.data;
        h->image.bufferSize = c->kosp_size;
        d->data = &h->image;
        break;
    case FMT_HISTORY:
        std::memcpy(d->tag, c->kosp_tag, 15);
        break;
    case FMT_MDA:
        h->mda.data = b.data;
        if (c->kosp_data_type == DATA_MDA_DOUBLE) std::strcpy(d->tag, "DOUBLE");
        else if (c->kosp_data_type == DATA_MDA_FLOAT) std::strcpy(d->tag, "FLOAT");
        d->data = &h->mda;
        break;
    case FMT_GSPECTRUM:
        h->gspectrum.data = reinterpret_cast<float*>(b.data);
        h->gspectrum.bufferSize = c->kosp_size;
        d->data = &h->gspectrum;
        break;
    default:
        break;
    }
}

// Takes a learned type into the connection and the channel.
void take_type(ServerConnection* c, Monitor* monitor, Channel* channel, int type, int format, int size,
               const char* tag)
{
    c->kosp_format = format;
    c->kosp_size = size;
    if (format == FMT_HISTORY) {
        std::memset(c->kosp_tag, 0, sizeof c->kosp_tag);
        std::memcpy(c->kosp_tag, tag, ::strnlen(tag, sizeof c->kosp_tag));
        c->kosp_data_type = type;
    } else if (format == FMT_MDA) {
        c->kosp_data_type = type;
    } else {
        set_channel_type(monitor, channel, type, size);
    }
}

// The answers to the format lookup by which a server that knows the
// property tells only that the probe's format or size does not fit it.
bool probe_shape_refused(int cc)
{
    switch (cc & ~0xe000) {
    case 0: case 2: case 10: case 14: case 23: case 25: case 30:
        return true;
    default:
        return false;
    }
}

}  // namespace

namespace kosp_detail {

std::string device_name(EqAdr* a)
{
    char name[257];
    std::snprintf(name, sizeof name, "/%s/%s/%s", a->facility(), a->device(), a->location());
    return name;
}

int exec(const std::string& device, const char* property, DTYPE* out, DTYPE* in, int access, int timeout_ms)
{
    // A failed call leaves its delivered count (0) in the output descriptor:
    // the repeat asks for what the first call asked for.
    const DTYPE asked = out != nullptr ? *out : DTYPE{};
    int cc = ExecLinkEx(device.c_str(), property, out, in, access, timeout_ms);
    if ((cc & 0xff) == semaphore_blocked) {
        if (out != nullptr) *out = asked;
        cc = ExecLinkEx(device.c_str(), property, out, in, access, timeout_ms);
    }
    return cc & 0xff;
}

}  // namespace kosp_detail

int kosp_error(int cc)
{
    // A server that answers "resources exhausted" (its contract table full
    // for the moment) is reachable: its refusal is the call's result, and
    // the next call is made as any other.
    switch (cc) {
    case 8: case 32: case 35: case 36: case 39: case 49: case 55: case 64: case 65: case 75: case 85:
    case 87: case 94: case 98: case 106: case 108: case 109: case 110: case 183:
        return 1;
    default:
        return 0;
    }
}

int kosp_link_error(EqData* result, int cc, const char* op)
{
    cc &= ~0xe000;
    const int lost = kosp_error(cc);
    result->init();
    if (cc != 0) {
        result->xerror(ERR_KOSP_ERROR, cc, std::string(op) + ": " + cc2str(cc));
        return lost;
    }
    result->error(0, "");
    return 0;
}

int kosp_connect(EqAdr* address, EqData* result, Monitor* monitor, Channel* channel, ServerConnection* c,
                 int timeout_ms)
{
    if (c->kosp_format == -2) {
        table_error(result, ERR_UNAVAILABLE_SERVER);
        return 0;
    }
    if (c->kosp_format != -1) return 1;
    const char* property = address->property();
    if (location_contains_wildcard(*address)) {
        c->kosp_format = FMT_USTRING;
        c->kosp_size = 8000;
        set_channel_type(monitor, channel, DATA_USTR, -1);
        result->error(0);
        return 1;
    }
    if (std::strstr(property, ".EGU") != nullptr || std::strstr(property, ".DESC") != nullptr ||
        std::strstr(property, ".FILT") != nullptr) {
        const bool filter = std::strstr(property, ".FILT") != nullptr &&
                            std::strstr(property, ".EGU") == nullptr && std::strstr(property, ".DESC") == nullptr;
        c->kosp_format = filter ? FMT_FILTER : FMT_USTRING;
        c->kosp_size = 1;
        set_channel_type(monitor, channel, filter ? DATA_IFFF : DATA_USTR, -1);
        result->error(0);
        return 1;
    }
    const std::string device = device_name(address);
    if (channel != nullptr && monitor != nullptr) {
        std::lock_guard<Monitor> hold(*monitor);
        channel->description_kind = -1;
    }
    // A meta-property (other than a gate on the value) has no description
    // of its own and a read of it says nothing of its format: the base
    // property's description is asked for and the suffix gives the format.
    char base[kosp::stock::kMetaNameSize] = {};
    char suffix[kosp::stock::kMetaNameSize] = {};
    const int meta_row = kosp::stock::IsMetaProperty(property, base, suffix, 0);
    const bool meta = meta_row > 0 && base[0] != 0 &&
                      kosp::stock::StockModifier[meta_row - 1].handler != kosp::stock::MetaHandlerId::gate;

    // The format lookup.
    std::uint8_t probe[16] = {};
    DTYPE out{};
    out.elementCount = 16;
    out.format = FMT_DEFAULT;
    out.data = probe;
    int cc = 2;
    if (!meta) {
        std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
        cc = exec(device, property, &out, nullptr, access_lookup, timeout_ms);
    }
    int format = 0, size = 0;
    char tag[16] = {};
    if (cc == 0) {
        const int type = kosp_get_type(&out, kosp_form_descriptor, &format, &size, tag);
        if (type >= 0 && type != DATA_A_FLOAT) {
            take_type(c, monitor, channel, type, format, size, tag);
            result->error(0);
            return 1;
        }
    } else if (cc == 98) {
        kosp_link_error(result, 98, "connect");
        return 0;
    }

    // A stock property is described by no module: its row in the stock
    // table gives its format and size, once the server has answered for the
    // property and only the probe's shape did not fit. A server that refuses
    // the property, or none that answers, leaves it to the description.
    if (!meta && probe_shape_refused(cc)) {
        if (const kosp::stock::StockPropertyRow* row = kosp::stock::findStockProperty(property)) {
            DTYPE d{};
            d.format = row->formatOut;
            d.elementCount = row->sizeOut;
            std::memcpy(tag, row->tag, sizeof tag);
            const int type = kosp_get_type(&d, kosp_form_descriptor, &format, &size, tag);
            if (type >= 0) {
                take_type(c, monitor, channel, type, format, size, tag);
                result->error(0);
                return 1;
            }
        }
    }

    // The description lookup.
    if (channel == nullptr || monitor == nullptr) {
        table_error(result, ERR_ILLEGAL_TYPE);
        return 0;
    }
    // The record is the call's own until it is whole: the monitor's thread
    // may drop the channel's description meanwhile, and a buffer that the
    // receive thread writes must not be freed under it.
    auto record = std::make_unique<std::uint8_t[]>(kosp_description_size);
    int kind = kosp_form_prpqs;
    const char* described = meta ? base : property;
    const std::size_t name_length = ::strnlen(described, 256);
    DTYPE in{};
    in.elementCount = static_cast<std::int32_t>(name_length);
    in.format = FMT_CHAR;
    char name[257] = {};
    std::memcpy(name, described, name_length);
    in.data = name;
    out = DTYPE{};
    out.elementCount = 1;
    out.format = FMT_STRUCT;
    std::strcpy(out.tag, "PRPQSr4");
    out.data = record.get();
    {
        std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
        cc = exec(device, "PROPERTIES", &out, &in, access_lookup, timeout_ms);
        if (cc == 2) {
            // The server does not know the long record.
            std::memset(record.get(), 0, 32);
            std::memset(out.tag, 0, sizeof out.tag);
            std::strcpy(out.tag, "XPQS");
            cc = exec(device, "PROPERTIES", &out, &in, access_lookup, timeout_ms);
            if (cc == 0) kind = kosp_form_xpqs;
        }
    }
    if (cc != 0) return kosp_link_error(result, cc, "connect") ? 0 : 1;
    const std::size_t width = kind == kosp_form_xpqs ? 32 : 64;
    const bool same = std::strncmp(reinterpret_cast<const char*>(record.get()), described, width) == 0 &&
                      (name_length >= width || record[name_length] == 0);
    if (!same) {
        table_error(result, ERR_ILLEGAL_PROPERTY);
        return 0;
    }
    int type = kosp_get_type(record.get(), kind, &format, &size, tag);
    {
        std::lock_guard<Monitor> hold(*monitor);
        channel->description = std::move(record);
        channel->description_kind = kind;
    }
    std::int16_t meta_format = 0;
    std::int32_t meta_size = 0;
    if (meta && type >= 0 && kosp::stock::getMetaFormatAndSize(suffix, &meta_format, &meta_size) != 4) {
        DTYPE d{};
        d.format = meta_format;
        d.elementCount = meta_size;
        tag[0] = 0;
        type = kosp_get_type(&d, kosp_form_descriptor, &format, &size, tag);
        if (type < 0 && meta_format == FMT_DBLDBL) {
            // (value, time) pairs have no type here: the history is read
            // as its values.
            d.format = FMT_DOUBLE;
            type = kosp_get_type(&d, kosp_form_descriptor, &format, &size, tag);
        }
    }
    if (type < 0) {
        table_error(result, ERR_ILLEGAL_TYPE);
        return 0;
    }
    take_type(c, monitor, channel, type, format, size, tag);
    result->error(0);
    return 1;
}

int kosp_get(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, ServerConnection* c, int timeout_ms,
             int max_timeout_ms)
{
    // A number array is received straight into the reply's own storage;
    // other formats go through a buffer of the call.
    DTYPE output{};
    std::optional<CallBuffer> buffer;
    HeaderRecord header;
    if (void* room = kosp_reply_room(out, c)) {
        output.elementCount = c->kosp_size;
        output.format = static_cast<std::int16_t>(c->kosp_format);
        output.data = room;
    } else {
        prepare_output(&output, &header, c, buffer.emplace(c));
    }

    alignas(16) char input_buffer[local_buffer];
    std::unique_ptr<char[]> input_heap;
    DTYPE input{};
    if (varim2kosp(in, &input, input_buffer, sizeof input_buffer, input_heap) != 0) {
        table_error(out, ERR_ILLEGAL_TYPE);
        return 1;
    }
    int timeout = timeout_ms;
    if (c->kosp_size > large_read || location_contains_wildcard(*address))
        timeout = std::min(2 * timeout_ms, max_timeout_ms);
    timeout = std::min(timeout, 0xffff);

    const std::string device = device_name(address);
    std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
    const int cc = exec(device, address->property(), &output, &input, access_read, timeout);
    input_heap.reset();
    if (cc != 0) return kosp_link_error(out, cc, "get") ? 0 : 1;
    if (!buffer) {
        kosp2varim_in_place(out, &output, c->kosp_format, output.elementCount, c->kosp_size);
        return 1;
    }
    return kosp2varim(out, &output, c->kosp_format, output.elementCount, monitor, buffer->size) == 0 ? 1 : 0;
}

int kosp_set(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, ServerConnection* c, int timeout_ms)
{
    if (location_contains_wildcard(*address)) {
        table_error(out, ERR_ILLEGAL_SERVICE);
        return 0;
    }
    if (c->kosp_format == FMT_IMAGE) {
        table_error(out, ERR_DEVICE_TIMEOUT);
        return 0;
    }
    CallBuffer buffer(c);
    DTYPE input;
    HeaderRecord header;
    prepare_output(&input, &header, c, buffer);
    input.elementCount = std::min(c->kosp_size, in->length());
    DTYPE output = input;
    const bool has_output = c->kosp_format != FMT_MDA && c->kosp_format != FMT_GSPECTRUM;
    if (c->kosp_format == FMT_GSPECTRUM) header.gspectrum.bufferSize = input.elementCount;

    const std::string device = device_name(address);
    std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
    if (varim2kosp(in, &input, c->kosp_format, buffer.size) != 0) {
        table_error(out, ERR_ILLEGAL_TYPE);
        return 0;
    }
    // The reply comes back into the call's buffer, never into the caller's
    // value (an XML input is sent from the caller's text), and no more of it
    // than the buffer holds.
    if (has_output) output.elementCount = std::min(input.elementCount, c->kosp_size);
    const int cc = exec(device, address->property(), has_output ? &output : nullptr, &input, access_write,
                        timeout_ms);
    if (cc != 0) return kosp_link_error(out, cc, "set") ? 0 : 1;
    if (!has_output) return 1;
    return kosp2varim(out, &output, c->kosp_format, output.elementCount, monitor, buffer.size) == 0 ? 1 : 0;
}

void kosp_arrival_notice(void (*notice)(void*), void* arg) { SetSyncArrivalNotice(notice, arg); }

int kosp_disconnect(ServerConnection* c, int lock_held)
{
    if (lock_held) {
        // The event handler's close, on the cycle thread inside the link's
        // callback: taking the link and closing it are one step, so that a
        // refresh never attaches beside a link about to close (the library
        // may hand it the same link). The count tells a refresh under way
        // that the link it attaches is gone; the buffer stays for the
        // connection's thread.
        std::lock_guard<std::mutex> link(c->kosp_link_mutex);
        if (c->kosp_attached != 0 && c->kosp_link_id >= 0) kosp::hooks::closeLink(c->kosp_link_id);
        c->kosp_link_id = -1;
        c->kosp_attached = 0;
        c->kosp_interval_ms = 0;
        ++c->kosp_closes;
        return 0;
    }
    int id = -1;
    {
        std::lock_guard<std::mutex> link(c->kosp_link_mutex);
        if (c->kosp_attached != 0) id = c->kosp_link_id;
        c->kosp_link_id = -1;
        c->kosp_attached = 0;
        c->kosp_interval_ms = 0;
    }
    if (id >= 0) {
        std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
        kosp::hooks::closeLink(id);
    }
    c->kosp_buffer.reset();
    return 0;
}

}  // namespace varim
