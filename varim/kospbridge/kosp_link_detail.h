// What the bridge's link, listing and monitor calls share.
#pragma once

#include <string>

struct DTYPE;

namespace varim {

class EqAdr;

namespace kosp_detail {

// The kosp device of an address: "/facility/device/location".
std::string device_name(EqAdr* a);

// One synchronous call, repeated once when the library was busy (85). The
// caller holds the bridge mutex. The completion code's low byte.
int exec(const std::string& device, const char* property, DTYPE* out, DTYPE* in, int access, int timeout_ms);

}  // namespace kosp_detail
}  // namespace varim
