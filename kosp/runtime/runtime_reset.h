#pragma once

// Test support: returns every setting, path, once flag and table of the
// runtime to its state at process start, so that one test process can run
// many cases. Returns 0, or -1 (and changes nothing) while a runtime thread
// runs.
int kosp_runtime_reset();

namespace kosp::detail {
// Each area of the runtime resets its own state; kosp_runtime_reset() calls
// them in the order listed in runtime_reset.cpp. They run with no runtime
// thread alive.
void resetCycleState();
void resetKernelState();
void resetThreadsState();
void resetBucketsState();
void resetSendRingState();
void resetErrors();
void resetMessages();
void resetLogs();
void resetConsoleOutput();
void resetMutexes();
void resetPaths();
void resetSettings();
void resetTimestamps();
void resetControlStructs();
void resetStructRegistry();
void resetFormats();
void resetStringConvert();
void resetArrayText();
void resetValueText();
void resetBitfields();
void resetRemoteLayouts();
void resetLinkConsoleState();
} // namespace kosp::detail
