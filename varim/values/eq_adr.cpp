/*
 * Parses channel addresses from text, merges relative ones into them and prints them again.
 * split_protocol_and_hostname() cuts a text into views, get_domain() stores the protocol and host
 * found there, and adr() and merge() then walk the remaining path in the order facility, device,
 * location, property. Stored parts are cut to 64 characters and the protocol to 8. The cached
 * monitor belongs to one exact address, so the setters, adr(), clear() and an effective merge()
 * drop it.
 */
#include "varim/values/eq_adr.h"

#include <algorithm>
#include <string_view>

#include "tovik/string_utils.h"

namespace varim {

namespace {

// A part ends at '/', at any byte from 0x00 to 0x20 and at any byte with the
// top bit set (taken as a signed character, all of them are below '!').
bool ends_part(char c)
{
    // The cast matters where plain char is unsigned: byte 0xE4 must become -28 to fall below the
    // limit.
    return c == '/' || static_cast<signed char>(c) <= 0x20;
}

void assign_cut(std::string& dst, tovik::string_view src, std::size_t max)
{
    dst.assign(src.data(), std::min(src.size(), max));
}

void cut(std::string& s, std::size_t max)
{
    // Without the test, resize() would pad shorter strings with zero characters.
    if (s.size() > max)
        s.resize(max);
}

}  // namespace

EqAdr::EqAdr(tovik::string_view text)
{
    adr(text);
}

EqAdr::EqAdr(const EqNameString* name)
{
    if (name == nullptr)
        return;
    // The counts come from a peer: read no further than they say.
    auto take = [](std::string& dst, const BoundedArray<char>& entry) {
        dst = tovik::safe_string(entry.val, entry.len);
        cut(dst, max_part_length);
    };
    take(facility_, name->facility);
    take(location_, name->location);
    take(device_, name->device);
    take(property_, name->property);
}

// name_ is deliberately not copied along with the parts: its pointers may refer to the other
// object's strings, and name_string() fills it anew on each call.
EqAdr::EqAdr(const EqAdr& other)
{
    copy_parts(other);
}

EqAdr& EqAdr::operator=(const EqAdr& other)
{
    // Self-assignment leaves the address unchanged, so its cached monitor stays.
    if (this != &other) {
        copy_parts(other);
        monitor_ = nullptr;
        generation_ = 0;
    }
    return *this;
}

EqAdr& EqAdr::operator=(tovik::string_view text)
{
    adr(text);
    return *this;
}

void EqAdr::copy_parts(const EqAdr& other)
{
    assign_cut(protocol_, other.protocol_, max_protocol_length);
    assign_cut(host_, other.host_, max_part_length);
    assign_cut(facility_, other.facility_, max_part_length);
    assign_cut(device_, other.device_, max_part_length);
    assign_cut(location_, other.location_, max_part_length);
    assign_cut(property_, other.property_, max_part_length);
}

EqAdr::Split EqAdr::split_protocol_and_hostname(tovik::string_view text)
{
    const std::string_view t = text;
    constexpr auto npos = std::string_view::npos;
    const std::size_t i = t.size() < 2 ? npos : t.find(":/");
    if (i == npos)
        return {{}, {}, text};
    // No protocol name in front: all slashes after the colon are skipped, so ":///F/D" leaves
    // "F/D".
    if (i == 0) {
        std::size_t p = 2;
        while (p < t.size() && t[p] == '/')
            ++p;
        return {{}, {}, t.substr(p)};
    }
    // This form has no host; 6 is the length of "kosp:/", so just one slash is consumed.
    if (i == 4 && t.compare(0, 4, "kosp") == 0)
        return {t.substr(0, 4), {}, t.substr(6)};
    const std::string_view protocol = t.substr(0, std::min<std::size_t>(i, max_protocol_length));
    if (i + 2 >= t.size() || t[i + 2] != '/')
        return {protocol, {}, t.substr(i + 2)};
    const std::size_t host_start = i + 3;
    const std::size_t slash = t.find('/', host_start);
    if (slash == npos)
        return {protocol, {}, t.substr(host_start)};
    return {protocol, t.substr(host_start, std::min<std::size_t>(slash - host_start, max_part_length)),
            t.substr(slash + 1)};
}

// A missing protocol or host leaves the stored one in place, which merge() relies on for relative
// texts; adr() clears both beforehand.
tovik::string_view EqAdr::get_domain(tovik::string_view text)
{
    const Split split = split_protocol_and_hostname(text);
    if (!split.protocol.empty())
        assign_cut(protocol_, split.protocol, max_protocol_length);
    if (!split.host.empty())
        assign_cut(host_, split.host, max_part_length);
    return split.rest;
}

// The text must not be a view of this address's own strings, since they are cleared before it is
// read.
void EqAdr::adr(tovik::string_view text)
{
    protocol_.clear();
    host_.clear();
    facility_.clear();
    device_.clear();
    location_.clear();
    property_.clear();
    monitor_ = nullptr;

    const tovik::string_view rest = get_domain(text);
    std::string* const parts[4] = {&facility_, &device_, &location_, &property_};
    // An EPICS address names its record in the property alone.
    std::size_t k = protocol_ == "epics" ? 3 : 0;
    std::size_t pos = 0;
    // Each terminator closes one part, so "F//L/P" gives an empty device. Parts the text does not
    // reach stay empty from the clearing above, and anything after the fourth is ignored.
    for (; k < 4; ++k) {
        const std::size_t start = pos;
        while (pos < rest.size() && !ends_part(rest[pos]))
            ++pos;
        assign_cut(*parts[k], rest.substr(start, pos - start), max_part_length);
        if (pos >= rest.size())
            break;
        ++pos;
    }
}

void EqAdr::merge(const std::string& text)
{
    // Copied up front because parts are rewritten one by one: a "$f" in the device must still give
    // the facility from before the merge.
    const std::string old[4] = {facility_, device_, location_, property_};
    const Split split = split_protocol_and_hostname(text);
    bool changed = !split.protocol.empty() || !split.host.empty();
    const tovik::string_view rest = get_domain(text);

    // A zero byte ends the text as its end does.
    const std::size_t end = std::min(rest.size(), std::string_view(rest).find('\0'));
    std::string* const parts[4] = {&facility_, &device_, &location_, &property_};
    std::size_t pos = 0;
    for (std::size_t k = protocol_ == "epics" ? 3 : 0; k < 4 && pos < end; ++k) {
        const char first = rest[pos];
        if (ends_part(first)) {  // empty here: the part stays
            ++pos;
            continue;
        }
        std::string& part = *parts[k];
        // The dot itself is kept: device "D1" merged with "/.X" becomes "D1.X", and the leading
        // slash leaves the facility alone.
        if (first != '.')  // ".X" extends the part, anything else replaces it
            part.clear();
        changed = true;
        while (pos < end && !ends_part(rest[pos])) {
            const char c = rest[pos++];
            if (c != '$') {
                part += c;
                continue;
            }
            if (pos >= end)  // a '$' at the very end: nothing follows
                break;
            // The character after '$' is not tested as a terminator, so "$$" adds one '$' and "$/"
            // puts a slash into the part. With device "D1", "$d2" gives "D12".
            switch (const char n = rest[pos++]) {
            case 'f': part += old[0]; break;
            case 'd': part += old[1]; break;
            case 'l': part += old[2]; break;
            case 'p': part += old[3]; break;
            default: part += n; break;
            }
        }
        ++pos;  // the terminator
    }
    // Cutting waits until here because the substitutions can make a part longer than the limit.
    for (std::string* part : parts)
        cut(*part, max_part_length);
    // A text that is empty or holds only terminators, such as "//", changes nothing and keeps the
    // monitor.
    if (changed)
        monitor_ = nullptr;
}

void EqAdr::set_protocol(tovik::string_view protocol)
{
    assign_cut(protocol_, protocol, max_protocol_length);
    monitor_ = nullptr;
}

void EqAdr::set_host(tovik::string_view host)
{
    assign_cut(host_, host, max_part_length);
    monitor_ = nullptr;
}

void EqAdr::set_facility(tovik::string_view facility)
{
    assign_cut(facility_, facility, max_part_length);
    monitor_ = nullptr;
}

void EqAdr::set_device(tovik::string_view device)
{
    assign_cut(device_, device, max_part_length);
    monitor_ = nullptr;
}

void EqAdr::set_location(tovik::string_view location)
{
    assign_cut(location_, location, max_part_length);
    monitor_ = nullptr;
}

void EqAdr::set_property(tovik::string_view property)
{
    assign_cut(property_, property, max_part_length);
    monitor_ = nullptr;
}

void EqAdr::set(tovik::string_view facility, tovik::string_view location, tovik::string_view device,
                tovik::string_view property)
{
    // The views may point into this address: copy before assigning.
    std::string f(facility.data(), std::min(facility.size(), max_part_length));
    std::string l(location.data(), std::min(location.size(), max_part_length));
    std::string d(device.data(), std::min(device.size(), max_part_length));
    std::string p(property.data(), std::min(property.size(), max_part_length));
    // Assigned only after all four copies exist, so passing this address's own location and device
    // in exchanged positions swaps them correctly.
    facility_ = std::move(f);
    location_ = std::move(l);
    device_ = std::move(d);
    property_ = std::move(p);
    monitor_ = nullptr;
}

void EqAdr::clear()
{
    protocol_.clear();
    host_.clear();
    facility_.clear();
    device_.clear();
    location_.clear();
    property_.clear();
    monitor_ = nullptr;
}

// The entries point into the parts instead of copying them, and the returned struct is a member,
// so it lives no longer than this address.
EqNameString* EqAdr::name_string()
{
    // Each entry counts its terminating zero. The wire allows 64 bytes per
    // part, so a part of 64 characters makes the request fail in its
    // encoding: cut to 63 it would name another channel than the one the
    // name service resolved.
    auto entry = [](BoundedArray<char>& e, std::string& part) {
        // "ABC" counts 4 and an empty part 1.
        e.len = static_cast<std::uint32_t>(part.size() + 1);
        e.val = part.data();
    };
    entry(name_.facility, facility_);
    entry(name_.location, location_);
    entry(name_.device, device_);
    entry(name_.property, property_);
    return &name_;
}

std::string EqAdr::show_adr() const
{
    if (protocol_ == "varim" || protocol_ == "varimzmq")
        return tovik::cat(protocol_, "://", host_, "/", facility_, "/", device_, "/", location_, "/", property_);
    // One slash, matching the single one the parser consumes; a stored host is not printed.
    if (protocol_ == "kosp")
        return tovik::cat("kosp:/", facility_, "/", device_, "/", location_, "/", property_);
    if (protocol_ == "epics")
        return tovik::cat("epics://", host_, "/", property_);
    return tovik::cat(facility_, "/", device_, "/", location_, "/", property_);
}

}  // namespace varim
