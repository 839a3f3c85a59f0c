#pragma once

// The address of one channel: protocol, server host and the four path
// parts facility, device, location and property, parsed from and printed
// as text, plus the monitor that the name service resolved it to.

#include <cstdint>
#include <string>

#include "tovik/string_view.h"
#include "varim/values/xdr.h"

namespace varim {

class Monitor;

class EqAdr {
public:
    static constexpr std::size_t max_protocol_length = 8;
    static constexpr std::size_t max_part_length = 64;  // host and each path part

    // What stands in front of the path in an address text, as views into it.
    struct Split {
        tovik::string_view protocol;
        tovik::string_view host;
        tovik::string_view rest;
    };

    EqAdr() = default;
    EqAdr(tovik::string_view text);
    // Facility, location, device and property from a channel name as the
    // protocol carries it; each entry is read up to its count or its first
    // zero. A null pointer gives an empty address.
    explicit EqAdr(const EqNameString* name);
    // Copies never carry the cached monitor.
    EqAdr(const EqAdr& other);
    EqAdr& operator=(const EqAdr& other);
    EqAdr& operator=(tovik::string_view text);

    // Replaces the whole address by the parsed text. Parts end at '/', at
    // any byte up to blank and at any byte with the top bit set; over-long
    // parts are cut, never refused.
    void adr(tovik::string_view text);

    // Combines a relative address with the current parts: an empty part
    // keeps the current one, a part starting with '.' is appended to it,
    // "$f", "$d", "$l" and "$p" stand for the facility, device, location and
    // property as they were before the merge.
    void merge(const std::string& text);

    // Takes protocol and host from the text where it has them and returns
    // the path behind them, a view into the text.
    tovik::string_view get_domain(tovik::string_view text);

    static Split split_protocol_and_hostname(tovik::string_view text);

    void set_protocol(tovik::string_view protocol);
    void set_host(tovik::string_view host);
    void set_facility(tovik::string_view facility);
    void set_device(tovik::string_view device);
    void set_location(tovik::string_view location);
    void set_property(tovik::string_view property);
    // Note the order: location before device, as in EqNameString.
    void set(tovik::string_view facility, tovik::string_view location, tovik::string_view device,
             tovik::string_view property);
    void clear();

    // Zero-terminated, valid until the part changes.
    const char* facility() const noexcept { return facility_.c_str(); }
    const char* device() const noexcept { return device_.c_str(); }
    const char* location() const noexcept { return location_.c_str(); }
    const char* property() const noexcept { return property_.c_str(); }
    const std::string& protocol() const noexcept { return protocol_; }
    const std::string& host() const noexcept { return host_; }

    // The four parts as the remote-procedure-call protocol carries them,
    // valid until the address changes. Each entry counts the terminating
    // zero, so a part of 64 characters exceeds the wire's 64 bytes and the
    // request fails in its encoding rather than name another channel.
    EqNameString* name_string();

    // The address as text, with the prefix of its protocol ("varim://",
    // "varimzmq://", "kosp:/", "epics://"); other protocols print the parts
    // alone.
    std::string show_adr() const;

    // The monitor the name service resolved this address to, with the
    // resolver's generation at that time. Any change of the address clears
    // the monitor; a copy or an assignment clears both.
    Monitor* cached_monitor() const noexcept { return monitor_; }
    std::uint64_t cached_generation() const noexcept { return generation_; }
    void set_cached_monitor(Monitor* monitor, std::uint64_t generation) noexcept
    {
        monitor_ = monitor;
        generation_ = generation;
    }
    void clear_cached_monitor() noexcept { monitor_ = nullptr; }

private:
    void copy_parts(const EqAdr& other);

    EqNameString name_{};
    std::string protocol_;
    std::string host_;
    std::string facility_;
    std::string device_;
    std::string location_;
    std::string property_;
    Monitor* monitor_ = nullptr;
    std::uint64_t generation_ = 0;
};

}  // namespace varim
