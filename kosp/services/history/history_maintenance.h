#pragma once
// Maintenance of the local history files and the manifests (hstmf.csv per
// module, historymf.csv shared by the servers of one history home).
#include <atomic>
#include <ctime>

#include "kosp/services/history/history_table.h"

namespace kosp::history {

// 1 once the module manifests were written; an append then rewrites its
// module's manifest.
extern std::atomic<int> gHstMfDumped;

// The scavenger: armed (pending) with the time before which files may go.
extern std::atomic<int> gScavengePending;
extern std::atomic<time_t> gScavengeBefore;

// Removes one outdated month of a record's files, at one call in a hundred
// (-1 for the others); the number of files removed.
int removeOutdatedLTSFile(const char* oldName, int days, int dayDepth);
// Resets the record's standard files and removes its other files.
int resetLTSFiles(HstTblEntry* rec);
// A multi-channel record whose channels no longer are those of the
// module's device manifest has its files reset (when unsynchronized
// histories are removed automatically); 1 when they were.
int chkMcaIntegrity(HstTblEntry* rec);
// The oldest file of the directory matching pattern ("ta*") modified before
// the given time: 1 with its name in out (65 bytes), else 0.
int getOldestFile(const char* directory, const char* pattern, char* out, time_t before);
// Removes the oldest appended files until the home has minimumBlocks free.
int scavengeOlderLTSFiles(unsigned long minimumBlocks, time_t before);
void scvThreadTask(void* arg);
// Starts the scavenger thread (none while one runs).
void doLtsScavenger();
// Writes the manifest of every module.
void dumpHstManifests(int debug);
// Rewrites historymf.csv of the home: 0, 42 when there was none, 97 while
// another server writes it, 21.
int updateHstHomeManifest();

unsigned long getAvailableDiskSpaceInBlocks(const char* path);
const char* getStrToleranceForManifest(float absolute, float relative);
int dumpHistoryManifest(const char* module, int debug);
int findRecordIndexInHstManifest(const char* module, const char* property, const char* device, int format,
                                 int dataLength);

namespace detail {
// The free-blocks seam of tests; null restores statfs.
void setFreeBlocksProbe(unsigned long (*probe)(const char* path));
} // namespace detail

} // namespace kosp::history
