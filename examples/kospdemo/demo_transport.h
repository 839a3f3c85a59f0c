#pragma once
// The sockets of the demo server: requests over UDP (port 9003 + offset)
// and TCP (8503 + offset) on every local address, handed to the server
// kernel's receive path, and the answers sent back the same way. It stands
// in for the kosp client library's server transport until that is built;
// it plugs into the same two hooks.

namespace kospdemo {

// Opens the sockets and installs the hooks. 0, or the errno of a failed
// bind or listen.
int openTransport(int portOffset);
void closeTransport();

} // namespace kospdemo
