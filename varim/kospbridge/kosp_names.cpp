// Name listings of kosp addresses: the tags of the kosp name server, the
// devices and properties of a server (with each property's EqData type),
// and the same through the name server's listing module "ENSEQM".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/client/exec_link.h"
#include "kosp/net/query_records.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/kospbridge/kosp_link_detail.h"
#include "varim/naming/ens_info.h"
#include "varim/naming/resolver.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_types.h"

namespace varim {

namespace {

using namespace kosp;
using kosp::stock::PrpQueryRecord;
using kosp::stock::XPropertyQueryRecord;
using kosp_detail::device_name;
using kosp_detail::exec;

constexpr int access_listing = 0x4001;  // READ, report the delivered count
// READ, the delivered count and INDEPENDENT, as a 16-bit access word.
constexpr int access_ens_listing = -16383;
// The tag list is fetched in one call with no count asked first, so this number both sizes the
// buffer (800 names of 32 bytes, 25600 bytes) and caps the listing.
constexpr int max_tags = 800;

// A fixed-width name as a text (cut at width characters).
std::string name_at(const char* field, std::size_t width) { return std::string(field, ::strnlen(field, width)); }

// Names of width characters into `out`, stopping at the first empty one.
void put_names(EqData* out, const std::vector<char>& names, int n, std::size_t width)
{
    // Entry i starts at byte i * width, so with width 32 the third name starts at byte 64. The
    // callers zero the buffer beforehand, so an entry that was not written reads as empty and ends
    // the listing. The caller must keep n within the buffer.
    for (int i = 0; i < n; ++i) {
        const std::string name = name_at(names.data() + static_cast<std::size_t>(i) * width, width);
        if (name.empty()) break;
        out->set(0, 0.0f, 0.0f, 0L, name, i);
    }
}

// An empty listing: an empty text without error.
int empty_listing(EqData* out)
{
    // Having nothing to list is a success here: code 0 is passed on, the value becomes an empty
    // text and the result is 1.
    kosp_link_error(out, 0, "");
    out->set("");
    return 1;
}

// A count from an INT16 property; 0 on success with *n set, else the code.
int read_count(const std::string& device, const char* property, int* n, int timeout_ms)
{
    // Takes no lock itself; kosp_names holds the bridge mutex around it. *n is written on failure
    // too, so the code has to be checked before the count is used. The count is signed and may be
    // negative, which the callers treat like zero.
    std::int16_t count = 0;
    DTYPE d{};
    d.elementCount = 1;
    d.format = FMT_INT16;
    d.data = &count;
    const int cc = exec(device, property, &d, nullptr, access_listing, timeout_ms);
    *n = count;
    return cc;
}

}  // namespace

// Chooses the EqData type for a kosp format. For some formats the count decides between a single
// value and an array: FMT_INT32 with count 1 gives DATA_INT, with count 5 DATA_A_INT. FMT_DOUBLE
// and FMT_INT16 give the array type even for one element. The tag is read for FMT_HISTORY alone
// and may be null; a format without a case gives 0.
int ens_kosp_type(int format, int count, char* tag)
{
    switch (format) {
    case FMT_DOUBLE: return DATA_A_DOUBLE;
    case FMT_INT16: return DATA_A_SHORT;
    case FMT_BYTE:
    case FMT_INT32: return count == 1 ? DATA_INT : DATA_A_INT;
    case FMT_CHAR: return DATA_TEXT;
    case FMT_FLOAT: return count == 1 ? DATA_FLOAT : DATA_A_FLOAT;
    case FMT_NAME8:
    case FMT_NAME16:
    case FMT_NAME32:
    case FMT_NAME48:
    case FMT_NAME64: return DATA_STRING;
    case FMT_INTFLTINT: return DATA_A_TDS;
    case FMT_USTRING: return DATA_A_USTR;
    case FMT_FILTER: return DATA_IFFF;
    case FMT_SPECTRUM: return DATA_SPECTRUM;
    case FMT_ADDRESS: return DATA_IIII;
    case FMT_WINDOW: return DATA_TTII;
    case FMT_BOOLEAN: return count == 1 ? DATA_BOOL : DATA_A_BOOL;
    case FMT_UNAME: return DATA_A_XYZS;
    case FMT_XML: return DATA_XML;
    case FMT_HISTORY: {
        // Sixteen tag bytes and a closing zero: a tag that fills all sixteen has no terminator of
        // its own, and strnlen keeps the copy from reading further.
        char text[17] = {};
        if (tag != nullptr) std::memcpy(text, tag, ::strnlen(tag, 16));
        const int type = kosp_hist_type(text, nullptr);
        return type > 0 ? type : 0;
    }
    case FMT_GSPECTRUM: return DATA_GSPECTRUM;
    default: return 0;
    }
}

// Adds one element per record, its text being name and description and its type the one found for
// the property. The caller guarantees that `delivered` records can be read. `out` is not cleared
// here, and a record with an empty name ends the listing.
void kosp_put_properties(EqData* out, const void* records, int delivered)
{
    const auto* at = static_cast<const char*>(records);
    for (int i = 0; i < delivered; ++i) {
        PrpQueryRecord r;
        // The buffer comes in as untyped bytes, so each record is copied into a properly aligned
        // local before its fields are read.
        std::memcpy(&r, at + static_cast<std::size_t>(i) * sizeof r, sizeof r);
        const std::string name = name_at(r.property, sizeof r.property);
        if (name.empty()) break;
        char text[257];
        std::snprintf(text, sizeof text, "%s %s", name.c_str(), name_at(r.description, sizeof r.description).c_str());
        const int type = kosp_get_type(&r, kosp_form_prpqs, nullptr, nullptr, nullptr);
        // A negative type, meaning none was found, is stored as 0, so the property is still listed
        // by name.
        out->set(type < 0 ? 0 : type, 0.0f, 0.0f, 0L, text, i);
    }
}

void ens_kosp_put_listing(EqData* out, const void* records, int delivered, bool properties)
{
    const auto* buffer = static_cast<const char*>(records);
    // The step from one entry to the next must match what ens_kosp_names asked for: XPQS records
    // for properties, 32-byte names for tags and devices.
    const std::size_t record = properties ? sizeof(XPropertyQueryRecord) : 32;
    out->init();
    for (int i = 0; i < delivered; ++i) {
        const char* at = buffer + static_cast<std::size_t>(i) * record;
        // Plain names carry no type, so 0 is stored. Unlike the property records below, an empty
        // name does not end this listing; it is set as an empty element.
        if (!properties) {
            out->set(0, 0.0f, 0.0f, 0L, name_at(at, 32), i);
            continue;
        }
        XPropertyQueryRecord r;
        std::memcpy(&r, at, sizeof r);
        const std::string property = name_at(r.property, sizeof r.property);
        if (property.empty()) break;
        char tag[17] = {};
        std::memcpy(tag, r.tagOut, sizeof r.tagOut);
        // Name and description share 95 characters; snprintf cuts what is longer and still
        // terminates the text.
        char text[96];
        std::snprintf(text, sizeof text, "%s %s", property.c_str(), name_at(r.description, sizeof r.description).c_str());
        // 512 is added to the record's format before ens_kosp_type compares it with the FMT_
        // codes; a sum that matches none of them lists the property with type 0.
        out->set(ens_kosp_type(r.formatOut + 512, r.sizeOut, tag), 0.0f, 0.0f, 0L, text, i);
    }
}

// Tests the wildcards from the top of the address down, and the first match decides what is
// listed. The bridge mutex is held during the kosp calls and released before the names go into
// `out`.
int kosp_names(EqAdr* address, EqData* out, ServerLevel level, int timeout_ms)
{
    // The name server's tags of a facility.
    if (level == ServerLevel::facility && device_contains_wildcard(*address)) {
        std::vector<char> names(static_cast<std::size_t>(max_tags) * 32, 0);
        DTYPE d{};
        d.elementCount = max_tags;
        d.format = FMT_NAME32;
        d.data = names.data();
        int cc;
        {
            std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
            cc = exec("NAMEQRY", "TAGS", &d, nullptr, access_listing, timeout_ms);
        }
        if (cc != 0) return !kosp_link_error(out, cc, "tags");
        kosp_link_error(out, 0, "");
        // After the call elementCount holds the delivered count. It is clamped to the room made,
        // so a larger number cannot lead the copy past the buffer.
        put_names(out, names, std::clamp(d.elementCount, 0, max_tags), 32);
        return 1;
    }
    const std::string device = device_name(address);
    if (location_contains_wildcard(*address)) {
        // One lock spans both calls, so no other holder of the bridge mutex gets between the count
        // and the list. It is a unique_lock so that it can be released before the result is
        // stored.
        std::unique_lock<std::mutex> lock(kosp_bridge_mutex());
        int n = 0;
        int cc = read_count(device, "NDEVICES", &n, timeout_ms);
        // Only the low seven bits decide on failure here: 0x85 leaves 5 and fails, 0x80 leaves 0
        // and goes on. The property listing below stops at any code but 0.
        if ((cc & 0x7f) != 0) return !kosp_link_error(out, cc, "ndevs");
        // This must come before the allocation: a negative count cast to size_t would ask for an
        // enormous buffer.
        if (n <= 0) return empty_listing(out);
        std::vector<char> names(static_cast<std::size_t>(n) * 64, 0);
        DTYPE d{};
        d.elementCount = n;
        d.format = FMT_NAME64;
        d.data = names.data();
        cc = exec(device, "DEVICES", &d, nullptr, access_listing, timeout_ms);
        lock.unlock();
        if ((cc & 0x7f) != 0) return !kosp_link_error(out, cc, "devs");
        kosp_link_error(out, 0, "");
        put_names(out, names, std::clamp(d.elementCount, 0, n), 64);
        return 1;
    }
    if (property_contains_wildcard(*address)) {
        std::unique_lock<std::mutex> lock(kosp_bridge_mutex());
        int n = 0;
        int cc = read_count(device, "NPROPERTIES", &n, timeout_ms);
        if (cc != 0) return !kosp_link_error(out, cc, "nprops");
        if (n <= 0) return empty_listing(out);
        std::vector<PrpQueryRecord> records(static_cast<std::size_t>(n));
        std::memset(records.data(), 0, records.size() * sizeof(PrpQueryRecord));
        DTYPE d{};
        d.elementCount = n;
        d.format = FMT_STRUCT;
        // The tag goes with FMT_STRUCT and has to agree with PrpQueryRecord, as which
        // kosp_put_properties reads the bytes.
        std::strcpy(d.tag, "PRPQSr4");
        d.data = records.data();
        cc = exec(device, "PROPERTIES", &d, nullptr, access_listing, timeout_ms);
        lock.unlock();
        if (cc != 0) return !kosp_link_error(out, cc, "props");
        kosp_link_error(out, 0, "");
        // Only the records delivered are read.
        kosp_put_properties(out, records.data(), std::clamp(d.elementCount, 0, n));
        return 1;
    }
    // An address without a matching wildcard asks for no listing: the result is 1 and `out` stays
    // as it was.
    return 1;
}

// Asks for a count, then for that many entries. Both failure returns come before `out` is touched,
// so the caller can still store its own error there.
int ens_kosp_names(EqAdr* address, EqData* out, int timeout_ms)
{
    enum class Kind { tags, properties, devices } kind;
    char name[300];
    const char* count_property;
    const char* list_property;
    if (std::strcmp(address->device(), "*") == 0) {
        kind = Kind::tags;
        std::snprintf(name, sizeof name, "ENSEQM/%s", address->facility());
        count_property = "NTAGS";
        list_property = "TAGS";
    } else if (std::strcmp(address->location(), "*") != 0) {
        kind = Kind::properties;
        std::snprintf(name, sizeof name, "/%s/%s/%s", address->facility(), address->device(), address->location());
        count_property = "NPROPERTIES";
        list_property = "PROPERTIES";
    } else {
        kind = Kind::devices;
        std::snprintf(name, sizeof name, "/%s/%s", address->facility(), address->device());
        count_property = "NDEVICES";
        list_property = "DEVICES";
    }

    std::int32_t count = 0;
    DTYPE d{};
    d.elementCount = 1;
    d.format = FMT_INT32;
    d.data = &count;
    if (ExecLinkEx(name, count_property, &d, nullptr, access_ens_listing, timeout_ms) != 0) return 0;
    // The count comes from the name server: no more than a listing holds is
    // made room for.
    const int n = std::clamp<std::int32_t>(count, 0, static_cast<std::int32_t>(max_a_ustr));
    const bool properties = kind == Kind::properties;
    const std::size_t record = properties ? sizeof(XPropertyQueryRecord) : 32;
    // At least one byte is allocated, because data() of an empty vector may be null and the list
    // call is made even when n is 0.
    std::vector<char> buffer(std::max<std::size_t>(static_cast<std::size_t>(n) * record, 1), 0);
    // Reset, so that nothing the count call left in the descriptor reaches the list call.
    d = DTYPE{};
    d.elementCount = n;
    d.format = properties ? FMT_STRUCT : FMT_NAME32;
    if (properties) std::strcpy(d.tag, "XPQS");
    d.data = buffer.data();
    if (ExecLinkEx(name, list_property, &d, nullptr, access_ens_listing, timeout_ms) != 0) return 0;
    ens_kosp_put_listing(out, buffer.data(), std::clamp(d.elementCount, 0, n), properties);
    return 1;
}

}  // namespace varim
