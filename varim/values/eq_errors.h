#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Error codes carried in the low 16 bits of a value's error word. Codes
// not listed here have no text of their own; get_error_string() reports
// them by number.
enum eq_errors : std::int32_t {
    ERR_OK = 0,
    ERR_NOT_AVAILABLE = 1,
    ERR_ILLEGAL_FUNCTION = 2,
    ERR_ILLEGAL_TYPE = 3,
    ERR_ILLEGAL_DEVICE_NO = 4,
    ERR_ILLEGAL_PARAMETER = 5,
    ERR_OFFLINE = 6,
    ERR_WARNING = 7,
    ERR_FRAME_ERROR = 8,
    ERR_RE_ERROR = 9,
    ERR_PARITY_ERROR = 10,
    ERR_DEVICE_NOT_RESP = 11,
    ERR_DEVICE_OFFLINE = 13,
    ERR_DEVICE_ONLINE = 14,
    ERR_SYSTEM_RESTART = 15,
    ERR_BOOKING_ERROR = 16,
    ERR_RUKAL_LINE_ERR = 17,
    ERR_ILLEGAL_SYSTEM = 18,
    ERR_READ_ERROR = 19,
    ERR_WRITE_ERROR = 20,
    ERR_AUTOMAT_OFF = 21,
    ERR_STATE_ERROR = 22,
    ERR_CAN_NOT_SWITCH = 23,
    ERR_OVERLOAD = 24,
    ERR_OPEN_ERROR = 25,
    ERR_WRONG_ORDER = 26,
    ERR_NOT_OPENED = 27,
    ERR_REMOTE_ERROR = 28,
    ERR_OUT_OF_RANGE = 29,
    ERR_ARCHIVING_ERROR = 30,
    ERR_IO_ACCESS_ERROR = 31,
    ERR_DMA_ACCESS_ERROR = 32,
    ERR_DEVICE_TIMEOUT = 33,
    ERR_OPERATION_ERROR = 34,
    ERR_DEVICE_POWER_OFF = 35,
    ERR_RUKAL_FRAME_ERROR = 40,
    ERR_RUKAL_NO_RESPONSE = 41,
    ERR_RUKAL_PARITY_ERROR = 42,
    ERR_RUKAL_TIMEOUT = 43,
    ERR_UNAVAILABLE_SERVER = 100,
    ERR_ILLEGAL_SERVICE = 101,
    ERR_RPC_ERROR = 102,
    ERR_ENS_ERROR = 103,
    ERR_ILLEGAL_MONITOR = 104,
    ERR_ILLEGAL_PROTOCOL = 105,
    ERR_EPICS_ERROR = 106,
    ERR_SERVICE_IN_USE = 107,
    ERR_NO_EPICS = 108,
    ERR_NOT_IMPLEMENTED = 109,
    ERR_NOT_COMPATIBLE = 111,
    ERR_NO_CONNECTION = 116,
    ERR_CONNECTION_TIMEOUT = 117,
    ERR_NO_DATA = 118,
    ERR_NO_ENS_ENTRY = 119,
    ERR_FAULTY_CHANNELS = 120,
    ERR_SHMEM_ERROR = 121,
    ERR_UNSUPPORTED_DOMAIN = 122,
    ERR_KOSP_ERROR = 123,
    ERR_STALE_DATA = 124,
    ERR_ZMQ_ERROR = 125,
    ERR_ZMQ_SEND_ERROR = 126,
    ERR_ZMQ_RECEIVE_ERROR = 127,
    ERR_DEVICE_ERROR = 143,
    ERR_NO_BEAM = 500,
    ERR_ILLEGAL_LOCATION = 1000,
    ERR_ILLEGAL_PROPERTY = 1001,
    ERR_NO_SUBSCRIPTION = 1002,
    ERR_ILLEGAL_VALUE = 1003,
    ERR_ILLEGAL_OPERATION = 1004,
    ERR_NO_PERMISSION = 1006,
    ERR_ILLEGAL_ADDRESS = 1007,
    ERR_ALIAS_DISABLED = 1008,
    ERR_CONF_FILE_ERROR = 1009,
    ERR_NOT_ACTIVE = 1010,
    ERR_READ_ONLY = 1012,
    ERR_ILLEGAL_FORMAT = 1013,
    ERR_UNIMPLEMENTED = 1014,
    ERR_SYSTEM_ERROR = 1015,
    ERR_WRONG_RECIPIENT = 1016,
};

// The standard text of an error code. Texts of known codes live for the
// whole process. A code without text gives "undef. err = <code>" in a
// buffer of the calling thread, overwritten by that thread's next such
// call. Never returns null; usable from static initialisers.
const char* get_error_string(int code) noexcept;

namespace varim {

using ::eq_errors;
using ::get_error_string;

// The exception thrown inside the library.
class Error : public std::runtime_error {
public:
    explicit Error(const char* message) : std::runtime_error(message) {}
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    ~Error() override;

    const char* what() const noexcept override;
    virtual std::string get_message() const;
};

// An Error that carries an error code along with its message.
class ErrorCode : public Error {
public:
    ErrorCode(const std::string& message, int code) : Error(message), code_(code) {}
    ~ErrorCode() override;

    virtual int get_error_code() const;

private:
    std::int32_t code_;
};

}  // namespace varim
