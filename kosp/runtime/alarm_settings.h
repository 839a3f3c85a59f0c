#pragma once

#include <atomic>

// Alarm windows of the local alarm server. They are the runtime's, so that
// every process's console reads and sets them, with or without an alarm
// server.
extern std::atomic<int> gAlmOscillationWindow;    // clear counts
extern std::atomic<int> gAlmOscillationWindowPinned;
extern std::atomic<int> gAlmCollapseWindow;       // alarms; 0 or less: off
int SetAlarmOscillationWindow(int counts);        // at least 8, else 37; pins it
int GetAlarmOscillationWindow();
int SetAlarmCollapseWindow(int alarms);           // 1 to 4: 37; 0 or less: off
int GetAlarmCollapseWindow();
