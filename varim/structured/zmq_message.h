// The header of every message-queue message: who sends what kind of
// transaction about which channel. It travels as a six-field structure
// whose "version" field must be 3.
#pragma once

#include <cstdint>
#include <string>

namespace varim {

enum class ZmqTransactionType : std::uint16_t {
    get = 1,
    set = 2,
    names = 3,
    publish = 4,
    reply = 5,
};

// v as a ZmqTransactionType; 0 passes (it has no use), above 5 is refused.
ZmqTransactionType to_zmq_transaction_type(std::uint16_t v);

struct ZmqMessageHeader {
    // The header part's version; others are refused when reading.
    static constexpr std::uint16_t version = 3;

    ZmqTransactionType type{};
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string address;
    std::string server;

    bool operator==(const ZmqMessageHeader&) const = default;
};

}  // namespace varim
