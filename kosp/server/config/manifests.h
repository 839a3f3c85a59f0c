#pragma once
// Manifests: plain CSV descriptions of what a server exports, for other
// programs of the host. Per module, in <home><module>/cache/, prpmf.csv
// (with a members file per property that has its own device list) and
// devmf.csv; per host, in the address cache directory, fecmf.csv with
// every export ever registered there.
//
// Names and texts are written by the shared CSV cell rule: a cell holding
// a comma is quoted, a double quote becomes an apostrophe and a line end a
// blank (such cells could not be read back). Older unquoted files are read
// all the same.
#include <cstdint>
#include <cstdio>

#include "kosp/server/model/model.h"

struct CsvDb;

namespace kosp::server {

// A row of prpmf.csv as read back.
struct PrpMfRecord {
    char name[64];
    int32_t id;
    char description[64];
    char alias[64];
    char deviceList[64];
};

// A row of devmf.csv or of a members file as read back.
struct DevMfRecord {
    char name[64];
    int32_t number;
    int32_t mask;
    int32_t region;
    float zpos;
    char description[64];
    char location[64];
};

// 0; 21 file error; 86 module not registered.
int dumpPropertiesManifest(const char* module, int verbose);
int dumpDevicesManifest(const char* module, int verbose);
// Rows allocated for the caller (free with std::free). 0; 20 argument
// missing; else the reader's code (42 no file).
int GetPropertiesFromManifest(const char* module, PrpMfRecord** rows, int* count);
// The device manifest that applies to property: its members file when it
// has its own device list, else devmf.csv (also without a property).
int GetDevicesFromManifest(const char* module, const char* property, DevMfRecord** rows, int* count);
// Enters the module's export into fecmf.csv (replacing its line, dropping
// lines of no or an unknown server). 0; 20 no entry; 21; 56 the server
// name is not registered yet.
int updateFecManifest(const ExportListEntry* entry);
// Opens a manifest of the module's cache directory (else, with a module, in
// the database home) with fopen's mode; null when neither opens.
FILE* getMfFile(const char* module, const char* mode, const char* fileName);
// Every module's device and property manifests (not in a name server).
void dumpExportManifests();

namespace detail {
// A text as one cell of a written CSV line: quoted when it holds a comma,
// double quotes and line ends replaced.
void appendCsvCell(char* line, int size, const char* text, int width);
void resetManifests();
// Reads directory + file with a column table into rows the caller frees
// (std::free); 0 or the reader's code (rows null, count 0).
int readCsvRows(const char* directory, const char* file, CsvDb* db, void** rows, int* count);
} // namespace detail

} // namespace kosp::server
