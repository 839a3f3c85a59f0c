#pragma once
// The console listings every kosp process answers, client or server:
// version, time, the message table, settings, environment and statistics.
// Each shows what this process has; a server adds its part through the
// listing hooks (kosp/runtime/hooks.h). Each prints through ttyoutput.

int dumpVersion();
int dumpBuildInfo();
int outputServerTime();
int dumpServerTime();
int dumpMessageList();
int outputSettings();
int dumpSettings();
int dumpEnv();
int outputServerStats();
int dumpServerStats();

// Registers the console's "get" rows of these listings, of the write-access
// lists and of the deadband properties.
void registerProcessListings();
