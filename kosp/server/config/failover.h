#pragma once
// Failover: two servers share one export name. The master registers it; a
// slave watches the master's start time and takes the name over when the
// master stops answering, and hands it back when the master answers again.
#include <atomic>
#include <ctime>

namespace kosp::server {

struct ExportListEntry;

extern std::atomic<int> foPollingInterval;   // ms between polls of the master
extern std::atomic<int> foThreshold;         // failed polls tolerated

// From the exports configuration (master, slaveMaster: the texts of the
// columns MASTER and SLAVE_MASTER, or null): the first non-empty values are
// kept for the process and applied to every module passed.
void setFailoverConfigInExportList(ExportListEntry* entry, const char* master, const char* slaveMaster);
int SetFailoverMaster(const char* module, const char* failoverName);
int SetFailoverSlave(const char* module, const char* failoverName, const char* watchedMaster);
void SetFailoverPollingInterval(int milliseconds);
void SetFailoverThreshold(int count);
// The state shared by all modules (0 none, 1 master, 2 slave, 3 slave acting
// as master); -1 when they differ; 0 without modules.
int GetCurrentFailoverState();
// Starts the watch link of a slave module (once per process).
int startFailoverMonitor(const char* module);
void _cbFailoverMonitor(int id, int code, ExportListEntry* entry);
// The master's periodic claim on its failover name.
void checkFailoverStatus(time_t now);

namespace detail {
void resetFailover();
}

} // namespace kosp::server
