/*
 * Compares answers of the name directory, turns the directory's server mask into a level, and
 * writes answers as text for people to read. The text of a single answer is built from the texts
 * of its protocol, level and status, and a list of answers is those lines joined. Numbers outside
 * the enumerations are treated differently: a protocol is written as its number, a level as
 * "invalid", and a status throws, which also ends the text of the answer or list it belongs to.
 */
#include "varim/naming/ens_info.h"

#include "varim/values/eq_errors.h"

namespace varim {

// Members are compared one by one, status and index included, so two answers for the same address
// can still be unequal. A member added to EnsInfo has to be added here by hand, or differences in
// it go unnoticed.
bool operator==(const EnsInfo& a, const EnsInfo& b) {
    return a.facility == b.facility && a.device == b.device && a.location == b.location &&
           a.property == b.property && a.host == b.host && a.server == b.server && a.channel == b.channel &&
           a.rectype == b.rectype && a.name == b.name && a.desc == b.desc && a.protocol == b.protocol &&
           a.rpc_number == b.rpc_number && a.zmq_port == b.zmq_port && a.zmq_port_async == b.zmq_port_async &&
           a.server_level == b.server_level && a.ens_status == b.ens_status && a.type == b.type &&
           a.monitor == b.monitor && a.status == b.status && a.index == b.index;
}

// The mask cannot simply be cast: mask 4 means location, whose enumerator is 3, while a cast of 4
// would give property. A mask with two bits set, such as 3, is invalid.
ServerLevel to_server_level(unsigned int mask) {
    switch (mask) {
    case 1: return ServerLevel::facility;
    case 2: return ServerLevel::device;
    case 4: return ServerLevel::location;
    case 8: return ServerLevel::property;
    default: return ServerLevel::invalid;
    }
}

std::string to_string(Protocol protocol) {
    switch (protocol) {
    case INVALID: return "invalid protocol";
    case VARIM: return "VARIM";
    case KOSP: return "KOSP";
    case EPICS: return "EPICS";
    case TANGO: return "TANGO";
    case VARIMZMQ: return "VARIMZMQ";
    }
    // Reached by numbers without an enumerator, which Protocol may hold: 7 gives "7". With no
    // default in the switch, compilers can warn when a new enumerator is left out.
    return std::to_string(static_cast<std::int32_t>(protocol));
}

std::string to_string(ServerLevel level) {
    switch (level) {
    case ServerLevel::facility: return "facility";
    case ServerLevel::device: return "device";
    case ServerLevel::location: return "location";
    case ServerLevel::property: return "property";
    default: return "invalid";
    }
}

std::string to_string(EnsInfoStatus status) {
    switch (status) {
    case EnsInfoStatus::UNSET: return "UNSET";
    case EnsInfoStatus::FACILITY_COMPLETE: return "FACILITY_COMPLETE";
    case EnsInfoStatus::DEVICES_COMPLETE: return "DEVICES_COMPLETE";
    case EnsInfoStatus::VARIM_LOCATION: return "VARIM_LOCATION";
    case EnsInfoStatus::VARIM_ALIAS_LOCATION: return "VARIM_ALIAS_LOCATION";
    case EnsInfoStatus::VARIM_PROPERTY: return "VARIM_PROPERTY";
    case EnsInfoStatus::VARIM_ALIAS_PROPERTY: return "VARIM_ALIAS_PROPERTY";
    case EnsInfoStatus::VARIM_COMPLETE: return "VARIM_COMPLETE";
    case EnsInfoStatus::VARIM_ALIAS_COMPLETE: return "VARIM_ALIAS_COMPLETE";
    case EnsInfoStatus::KOSP_PROCEED: return "KOSP_PROCEED";
    case EnsInfoStatus::EPICS_LOCATION_PROCEED: return "EPICS_LOCATION_PROCEED";
    case EnsInfoStatus::EPICS_PROPERTIES_PROCEED: return "EPICS_PROPERTIES_PROCEED";
    }
    throw Error("ENS_INFO_STATUS illegal " + std::to_string(static_cast<std::int32_t>(status)));
}

// Members that are not set leave out their label too. An answer with only its address, protocol
// KOSP and status UNSET gives "'F/D/L/P' KOSP status: UNSET" and a line feed.
std::string to_string(const EnsInfo& info) {
    std::string text;
    text.reserve(160);
    text += '\'';
    text += info.facility;
    text += '/';
    text += info.device;
    text += '/';
    text += info.location;
    text += '/';
    text += info.property;
    text += "' ";
    text += to_string(info.protocol);

    auto add_text = [&text](const char* label, const tovik::optional<std::string>& value) {
        if (value) {
            text += label;
            text += *value;
        }
    };
    // Generic because the numbers are of 16 and 32 bits. They are written in decimal, bit masks
    // too: an ens_status with bits 31 and 0 set reads 2147483649.
    auto add_number = [&text](const char* label, const auto& value) {
        if (value) {
            text += label;
            text += std::to_string(*value);
        }
    };

    add_text(" host: ", info.host);
    add_text(" server: ", info.server);
    add_number(" rpc_number: ", info.rpc_number);
    add_number(" zmqs: ", info.zmq_port);
    add_number(" zmqa: ", info.zmq_port_async);
    // Handled apart from add_number because std::to_string does not take a scoped enumeration.
    if (info.server_level) {
        text += " server_level: ";
        text += to_string(*info.server_level);
    }
    add_text(" channel: ", info.channel);
    add_number(" ens_status: ", info.ens_status);
    add_text(" rectype: ", info.rectype);
    add_text(" desc: ", info.desc);
    add_number(" type: ", info.type);
    add_number(" monitor: ", info.monitor);
    add_text(" : ", info.name);
    text += " status: ";
    text += to_string(info.status);
    add_number(" index: ", info.index);
    text += '\n';
    return text;
}

std::string to_string(const std::vector<EnsInfo>& infos) {
    // An empty list gets a line of its own, so the result is never an empty text. Otherwise no
    // separator is needed, as each answer ends with a line feed.
    if (infos.empty()) return "EnsInfo vector is empty.\n";
    std::string text;
    for (const auto& info : infos) text += to_string(info);
    return text;
}

}  // namespace varim
