#pragma once

// Structure and bitfield layouts fetched from the server that owns them.
// The first link that meets a remote structure or bitfield tag reads the
// server's stock property STRUCTFORMAT or BITFIELDFORMAT with a synchronous
// call and registers the layout under the server's key "/context/server";
// a structure layout falls back on the local structure cache when the
// server does not answer, and a fetched one is written to it.
//
// Answers are checked before anything is registered. Acquisitions run one
// at a time; a structure field of a nested structure acquires that layout
// first, at most 8 levels deep.

// Width of a server key "/context/server".
inline constexpr int kServerKeyLength = 66;

// Writes into key (kServerKeyLength + 1 bytes) name cut before its
// separator-th "/" or "\" (counted from 1), each separator written as "/";
// a name with fewer separators is taken whole. Terminated; cut to fit.
void serverKeyOf(const char* name, char* key, int separator);

// Fetches and registers the structure layout of tag from the server of the
// full device name "/context/server/device", with room for reserve records.
// 0 registered (or an equal layout of another server gained this server's
// key), 135 already registered for this server (no call is made), 20 no
// name or tag, 103 an invalid answer, 62 a layout that contains itself or
// nests too deep; a failure of both the server and the cache gives the
// server's code. Failures are entered into the message table.
int acquireAndRegisterStruct(const char* name, const char* tag, int reserve);
int AcquireAndRegisterStruct(const char* name, const char* tag, int reserve);

// Fetches and registers the bitfield layout of tag from the server of name.
// 0 (also when the server describes no members), 135 already registered
// for this server, 20, 103 or the call's code (logged).
int acquireAndRegisterBitfield(const char* name, const char* tag);
int AcquireAndRegisterBitfield(const char* name, const char* tag);

// The largest transfer: no fetched structure may be larger (bytes, default
// 16 MiB). Values below 1 are ignored.
void SetMaximumTransferSize(int bytes);
int GetMaximumTransferSize();
