#pragma once
// Server coercions: completion codes by which a server tells the client to
// change a link (protocol level, multicast or connected transport,
// redirection, channel array, interval, output size or shape, subscription
// id) instead of sending data.
#include <sys/socket.h>

struct ResponseSummary;

// Acts on the first block of a response (blocks: the response's blocks,
// length bytes of them). 1 when the response was consumed or must be
// dropped, 0 when its blocks are to be processed as usual. Reads only the
// summary and bytes inside the first block.
int requestIsCoerced(const ResponseSummary* summary, const char* blocks, int length, const sockaddr* sender,
                     int kind);
