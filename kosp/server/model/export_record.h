#pragma once
// The record that announces one export to the equipment name server: the
// export, the server's address and its descriptive information, in the three
// sizes name servers have understood over time (408, 376 and 310 bytes).
// Also the rules for contexts decorated after a '.' with a subsystem.
#include <cstddef>
#include <cstdint>

#include "kosp/client/address_tables.h"
#include "kosp/server/model/registration.h"

namespace kosp::server {

struct ExportListEntry;

static_assert(sizeof(FecInfo) == 208);

inline constexpr int kExportRecordSize = 408;
inline constexpr int kExportRecordSizeOld = 376;
inline constexpr int kExportRecordSizeOldest = 310;

// Fills out in the layout of size (408, 376 or 310) from the export part
// (the 104-byte server record), the address record and the information
// part: 0; 20 without address or export part; 69 for another size (out
// untouched).
int prepOutgoingAddr(int size, char* out, const FecTblEntry* address, const SrvTblEntry* exportPart,
                     const FecInfo* info);

// Copies a fixed field (fromWidth bytes, terminated early or not) into
// another: cut to width, the rest zero.
void copyFixedText(char* to, size_t width, const char* from, size_t fromWidth);

// The context without its decoration when the decoration is the subsystem,
// else the context as given (a process-wide buffer; a missing argument puts
// code 20 into the message table and returns the buffer unchanged).
const char* getPrimaryContext(const char* context, const char* subsystem);

// Logs how a context decorated with a subsystem will be read; changes
// nothing.
void validateContextAndSubsystem(const ExportListEntry* entry);

} // namespace kosp::server
