// Answers of the name service: the protocol codes, the kind of an answer,
// the server level, one directory answer (EnsInfo) and the older record of a
// resolved server (ENSinfo) that the resolver and the connections keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovik/optional"

namespace varim {

// The protocol by which a server is reached. Kept as a plain enumeration
// over 32 bits: the directory may name any number, which is kept unchanged.
enum Protocol : std::int32_t {
    INVALID = 0,   // no protocol
    VARIM = 1,     // ONC RPC
    KOSP = 2,      // the second control-system protocol
    EPICS = 3,
    TANGO = 4,     // only a name-service answer can name it
    VARIMZMQ = 5,  // the message-queue protocol
};

// The level of the address tree that a server serves.
enum class ServerLevel : std::uint32_t {
    invalid = 0,
    facility = 1,
    device = 2,
    location = 3,
    property = 4,
};

// The kind of an answer and what its receiver does next.
enum class EnsInfoStatus : std::int32_t {
    UNSET = 0,
    FACILITY_COMPLETE = 1,
    DEVICES_COMPLETE = 2,
    VARIM_LOCATION = 3,
    VARIM_ALIAS_LOCATION = 4,
    VARIM_PROPERTY = 5,
    VARIM_ALIAS_PROPERTY = 6,
    VARIM_COMPLETE = 7,
    VARIM_ALIAS_COMPLETE = 8,
    KOSP_PROCEED = 9,
    EPICS_LOCATION_PROCEED = 10,
    EPICS_PROPERTIES_PROCEED = 11,
};

// One answer of the name directory. Optional members are empty when the
// directory entry did not carry the attribute.
struct EnsInfo {
    std::string facility;
    std::string device;
    std::string location;
    std::string property;
    tovik::optional<std::string> host;
    tovik::optional<std::string> server;
    tovik::optional<std::string> channel;  // present: an alias location
    tovik::optional<std::string> rectype;  // EPICS record name
    tovik::optional<std::string> name;     // field of an EPICS record
    tovik::optional<std::string> desc;
    Protocol protocol = INVALID;
    tovik::optional<std::uint32_t> rpc_number;
    tovik::optional<std::uint16_t> zmq_port;
    tovik::optional<std::uint16_t> zmq_port_async;
    tovik::optional<ServerLevel> server_level;
    tovik::optional<std::uint32_t> ens_status;  // bit 31 alias, bit 0 offline
    tovik::optional<std::uint32_t> type;
    tovik::optional<std::uint32_t> monitor;
    EnsInfoStatus status = EnsInfoStatus::UNSET;
    tovik::optional<std::uint32_t> index;
};

bool operator==(const EnsInfo& a, const EnsInfo& b);
inline bool operator!=(const EnsInfo& a, const EnsInfo& b) { return !(a == b); }

// Maps the directory's one-bit server mask to a level: 1 facility,
// 2 device, 4 location, 8 property; every other number is invalid.
ServerLevel to_server_level(unsigned int mask);

std::string to_string(Protocol protocol);
std::string to_string(ServerLevel level);
// Throws varim::Error "ENS_INFO_STATUS illegal <n>" outside 0 to 11.
std::string to_string(EnsInfoStatus status);
// One line, ending with a line feed.
std::string to_string(const EnsInfo& info);
std::string to_string(const std::vector<EnsInfo>& infos);

}  // namespace varim

// The older record of one resolved server.
struct ENSinfo {
    std::string facility;
    std::string device;
    std::string location;
    std::string property;
    std::string server;
    std::string host;     // "DUMMY" when unresolved
    std::string channel;  // alias channel; EPICS: channel and field name
    std::int32_t error = 0;  // 0 resolved, 1 unresolved
    varim::ServerLevel server_level = varim::ServerLevel::invalid;
    varim::Protocol protocol = varim::INVALID;
    std::uint64_t rpc_number = 0;
    std::uint16_t zmq_port = 0;
    std::uint16_t zmq_port_async = 0;
    std::uint64_t ens_status = 0;
    // Why a look-up failed, for the caller's error text; empty when it
    // did not.
    std::string error_text;
};
