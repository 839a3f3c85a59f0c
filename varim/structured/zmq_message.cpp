/*
 * Checks a raw 16-bit number against the highest enumerator before casting it: 5 becomes reply, 6
 * throws.
 */
#include "varim/structured/zmq_message.h"

#include "tovik/string_utils.h"
#include "varim/values/eq_errors.h"

namespace varim {

ZmqTransactionType to_zmq_transaction_type(std::uint16_t v) {
    if (v > static_cast<std::uint16_t>(ZmqTransactionType::reply))
        throw Error(tovik::cat("Invalid ZmqTransactionType value ", v));
    return static_cast<ZmqTransactionType>(v);
}

}  // namespace varim
