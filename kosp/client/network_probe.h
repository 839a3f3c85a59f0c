#pragma once
// Servers found without a name server: a query to the network-services
// multicast group ("NETWORK", property "SRVADDR"), which the server of the
// module asked for answers with its address items, and the name servers
// found that way.
#include <sys/socket.h>

#include <atomic>

struct FecTblEntry;
struct SrvTblEntry;

// Set while FindNameServerOnNetwork runs: the address resolution it starts
// does not start it again.
extern std::atomic<int> gEnsAddrResolutionInProgess;

// Asks the network for the server of a module or export (context, module,
// export may each be null). The records (each may be null) are written in
// every case; they hold the server only when the result is 0. The result of
// the last query.
// A question asked from inside another on the same thread (the call's
// cycle re-acquiring an address) is not asked: it gives 85.
int FindServerOnNetwork(const char* context, const char* module, const char* exportName, FecTblEntry* fecOut,
                        SrvTblEntry* srvOut);
// True while this thread waits for the network services' answer.
bool networkProbeRunning();
// Fills the name-server table from the network when it is empty: the
// equipment name server that answers, then the further name servers it
// knows. 0, or the code of the failed step.
int FindNameServerOnNetwork();
// The name servers the current one knows (names of 32 characters; count in:
// capacity, out: number answered, unchanged on failure).
int getKnownENSes(char* names, int* count);

// The sender of an answer taken for a request to the network services
// (the address the answer came from, gInAdr).
void noteNetworkServicesSender(const sockaddr* sender);
