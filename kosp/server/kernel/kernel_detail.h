#pragma once
// Helpers shared by the files of the server kernel.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>

#include "kosp/runtime/text_utils.h"
#include "kosp/server/kernel/kernel.h"

namespace kosp::server::detail {

// A packet gathered from parts, sent as sendToPeer sends one buffer; -1 when
// the transport has no gathered send. shortAnswer: its results have few
// blocks each, so that a connection with nothing waiting sends it at once.
int sendPartsToPeer(ClnTblEntry* client, const iovec* parts, int count, int firstOfMany, bool shortAnswer = false);

int maxNumContracts();
int maxNumClients();
void freeContract(ContractListEntry* contract);
// Output buffers: one allocation of the data and working halves, which
// trade places as results are delivered; freed unless the caller owns them.
// The allocation gives both halves room bytes (false without memory; the
// buffers held before are left to the caller).
bool allocateOutputBuffers(ContractListEntry* contract, int64_t room);
// The bytes a contract's output buffer holds: what its caller asked for, or
// more when its property's own size and format need more.
int64_t contractOutputRoom(const ContractListEntry* contract);
void freeOutputBuffers(ContractListEntry* contract);
// Gives the memory of freed output buffers back to the system once much was
// freed (under the kernel mutex).
void returnFreedMemory();
// The first length bytes of the working buffer become the delivered data.
void deliverWorkBuffer(ContractListEntry* contract, int length);
// Before a call that keeps the working buffer's bytes: they are the last
// delivered result again.
void keepWorkBuffer(ContractListEntry* contract);
// Before a call that starts from a zeroed working buffer: zero up to the
// output size, which a fresh buffer already is. The server always presets
// (SystemPresetMemory is 1), so a shorter result needs no zeroing after
// the call.
void clearWorkBuffer(ContractListEntry* contract);
// Work done on another thread (a contract thread's result) waits for the
// server cycle: its next pass runs the scheduler, and a cycle waiting in
// its poll wakes at once.
void wakeServerCycle();
// When a result is due from contract threads: while one runs a call whose
// result the cycle waits for and the latest finished run took at most
// within from hand-over to result, the latest hand-over plus within; else
// the clock's epoch.
std::chrono::steady_clock::time_point contractRunDue(std::chrono::nanoseconds within);
// Results of contract threads posted so far (counted before their wake-up).
uint64_t contractResultsPosted();
// Contract runs handed to threads whose result is not posted yet.
int contractRunsOut();
// Frees every contract and client with the two tables (their settings
// stay); resetTables also sets the settings back.
void freeTables();
void resetTables();
// Frees the list of access deadbands.
void freeAccessDeadbands();
void resetIntake();
void resetExecution();
void resetDelivery();
void resetServerCycle();
void installExecutionHooks();
// Structure data of contracts between wire and host layout.
void installMarshallingHooks();

bool sameAddress(const sockaddr_storage& a, const sockaddr* b);
int addressLength(const sockaddr_storage& a);
int addressPort(const sockaddr_storage& a);
const char* addressText(const sockaddr_storage& a, char* buffer, int size, bool withPort);
// Element size of a wire format (code less 512), the carried size for MDA.
int elementSize(int wireFormat, const char* tag);
// Output bytes per datagram of a client, whole elements.
int consumerPayload(const ClnTblEntry* client, int elementBytes);
// The consumer's block bookkeeping for a delivery of bytes.
void setConsumerTransfer(ContractConsumer* consumer, int bytes);
// Milliseconds from one time to another, capped at +-65535.
int elapsedMs(const timeval& from, const timeval& to);
// Makes a contract marked due by scheduling due now, when it is active and
// served: its last call and each consumer's last delivery are cleared, the
// consumers take the marked mode. The scheduler calls it before it reads the
// contract's times.
void takeDueMark(ContractListEntry* contract);
// Replaces control characters of a peer's text before it reaches a log.
using ::sanitizeText;

} // namespace kosp::server::detail
