#pragma once
// The server's identity (FEC name, default context and subsystem, port
// offset, descriptive information) from fec.xml or fecid.csv, and its
// registration with the equipment name server and the group name server.
#include <atomic>
#include <sys/time.h>

#include <cstdio>

#include "kosp/server/model/export_record.h"

struct DTYPE;
struct XMLList;

namespace kosp::server {

struct ExportListEntry;

// --- Identity ---
// 1 once the name server accepted a registration.
extern std::atomic<int> gEnsAccepted;
// 1 when every export is registered, or there is nothing more to try.
// Clearing it (with an export's registrationState) asks for a new
// registration on the next pass.
extern std::atomic<int> ExportsRegistered;
// Asks for the export to be registered again (a re-export): also while a
// registration is under way, which then runs once more when it ends.
void requestReRegistration(ExportListEntry* e);
// fec.xml was read successfully and is the server's configuration.
extern std::atomic<int> isUsingXMLFecDatabase;

// The server name from fec.xml or fecid.csv: 0 when accepted (or already
// known); 56 when none; the CSV reader's code when fecid.csv cannot be read.
int getFecName();
// The parsed fec.xml of the database home (read once), or null.
XMLList* getFecInfoList();
// Frees the parsed fec.xml; the next getFecInfoList reads the file again.
void forgetFecInfoList();
// 1 when name (its first min(length, 127) characters; bytes above 127
// refused when length > 0) holds none of the forbidden characters.
int assertNameIsValid(const char* name, const char* forbidden, int length);

// The server address items (port offset, FEC name, context, module, export
// name, subsystem, "LEGACY"/"MODERN") of the module (by local name) or the
// export (by name) into the first count elements of a NAME16/32/64
// descriptor: 0, 20, 2, 23.
int getSrvAddress(DTYPE* data, const char* module, const char* exportName);

// The port offset of fecName in the address cache's fecmf.csv; -20 for a
// null name, 1 when the manifest cannot be read; without a row the highest
// port plus 1 before the server is initialised, -56 afterwards.
int GetPortOffset(const char* fecName);

// One row of fecmf.csv.
struct FecManifestRow {
    char exportName[32];
    char context[32];
    char eqm[8];
    char fec[16];
    char version[16];
    char fecHome[128];
    char lastStarted[32];
    char commandLine[128];
    char workingDirectory[128];
    int32_t port;
};
// Writes one manifest line; the number of items written.
int writeFecEntryToManifest(const FecManifestRow* row, FILE* file);

// --- Registration with the name servers ---
// One registration pass (time in and out: refreshed after slow exchanges).
int sndRegisteredExports(timeval* time);
int sndRegExp(ExportListEntry* entry);
int joinEnsGroup(ExportListEntry* entry);
// The size of the EXPORT record now in use (408, 376 or 310).
int currentExportRecordSize();

// Installs the identity, registration and failover hooks and start-up steps.
void installServerIdentity();

namespace detail {
// Back to the state before start-up (tests).
void resetServerIdentity();
}

} // namespace kosp::server
