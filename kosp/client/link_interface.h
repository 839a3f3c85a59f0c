#pragma once
// The public face of the client: attach, call, change and close links, read
// what a link delivered by link id or by the callback id its caller chose,
// the texts of the last link error, and the client's process-wide switches.
#include <atomic>
#include <cstdint>

#include "kosp/client/link_table.h"

struct DTYPE;

// --- Attach, call, change, close ---
// The link id, or a completion code negated. The callback gets the link id
// (AttachLink), the callback id (AttachLinkEx) or the callback id and the
// reference (AttachLinkEx2).
int AttachLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
               LinkCallback callback, int mode);
int AttachLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                 LinkCallback callback, int mode, int cbId);
int AttachLinkEx2(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                  LinkCallbackRef callback, int mode, int cbId, void* reference);
// A synchronous call with a time-out of 1000 ms; a device name of the form
// "/LOCAL/<module>/..." whose module this process exports is called in
// process.
int ExecLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int access);
int ResubmitDataLink(int lid);
int ModifyLinkAttributes(int lid, int access, int interval, LinkCallback callback, int mode, int cbId);
int CloseLink(int lid);
bool IsParentLink(int lid);
// Stores the frame buffer into an AIMAGE element; 0, or 20.
int AssignImageFrameBuffer(void* image, void* buffer, int size);

// --- Errors and completion texts ---
// "%.3s: %.64s" (source and text) of code (-1: the last link error) in
// text (room for 64 characters).
char* GetLastLinkError(int code, char* text);
const char* GetRPCLastError(int code);
const char* GetCompletionStatus(int lid);
const char* GetCompletionStatusFromCallbackId(int cbId);
int FillCompletionStatusString(int lid, char* buffer);
int FillCompletionStatusStringFromCallbackId(int cbId, char* buffer);
int GetCompletionSource(int lid);
int GetCompletionSourceFromCallbackId(int cbId);
const char* GetLinkNameFromCallbackId(int cbId);

// --- Data of a link ---
int getLinkIdFromCallbackId(int cbId);
int GetDataFromLinkId(int lid, DTYPE* data, int16_t* status);
int GetDataFromCallbackId(int cbId, DTYPE* data, int16_t* status);
int UpdateDataStampsFromLinkId(int lid, DTYPE* data);
int UpdateDataStampsFromCallbackId(int cbId, DTYPE* data);
int GetCompletionDataSize(int lid);
int GetCompletionDataSizeFromCallbackId(int cbId);
int GetCompletionDataType(int lid);
int GetCompletionDataTypeFromCallbackId(int cbId);
double GetCurrentDataTimeStamp(int lid);
double GetCurrentDataTimeStampFromCallbackId(int cbId);
int GetCurrentLinkStatus(int lid);
int GetCurrentLinkStatusFromCallbackId(int cbId);
int GetCurrentDataStatus(int lid);
int GetCurrentDataStatusFromCallbackId(int cbId);
int GetDataStamp(int lid);
int GetDataStampFromCallbackId(int cbId);
int GetSystemDataStamp(int lid);
int GetSystemDataStampFromCallbackId(int cbId);
int GetTransferFlag(int lid);
int GetTransferFlagFromCallbackId(int cbId);
int GetLinkQueueDepth(int lid);
int GetLinkCallbackDelay(int lid);
void* GetLinkCallbackReference(int lid);

// --- Per-link settings ---
void SetLinkQueueDepth(int lid, int depth);
// Notification passes of the client cycle skipped between two callbacks.
void SetLinkCallbackDelay(int lid, int delay);
int SetNotificationTolerance(int lid, float absolute, float relative);
int SetNotificationToleranceEx(int lid, int first, int count, int flags, float absolute, float relative);

// --- Process-wide client settings ---
extern std::atomic<int> gAutoLinkErrorAlarms;
extern std::atomic<int> gUseSynchronousNotification;
extern std::atomic<int> useMultiThreadedCycler;
void SetAlwaysRetry(int flag);
int GetAlwaysRetry();
void SetAutoLinkWatchdogs(int flag);
void SetAutoLinkErrorAlarms(int flag);
int GetAutoLinkErrorAlarms();
void UseSynchronousNotification(int flag);
void UseMultiThreadedCycler(int flag);
void SetInterpretConsoleCommands(int flag);
int GetInterpretConsoleCommands();
void SetClientBurstLimit(int limit);
void SetClientTimeout(int milliseconds);
int GetClnRecvQueueDepth();
int GetConnectionTableCapacity();
void SetAllowAutoGrowConnectionTable(int flag);

// --- Callback cross-reference of a device-interface layer ---
// A device-interface layer (none in this system) may claim link names;
// its link ids carry kDeviceLayerLinkBit. Null hooks: no such layer.
inline constexpr int kDeviceLayerLinkBit = 0x1000000;
using DeviceLayerNameHook = const char* (*)(const char* name);
using DeviceLayerAttachHook = int (*)(const char* name, const char* property, DTYPE* output, DTYPE* input, int access,
                                      int interval, LinkCallback callback, int mode, int cbId);
using DeviceLayerCloseHook = int (*)(int lid);
// A synchronous call of the layer: (handle the name hook gave, property,
// output, input, access, time-out in ms) -> a completion code; 121 hands the
// call back to kosp. Null: 38 "not implemented yet" for a claimed name.
using DeviceLayerExecHook = int (*)(const char* handle, const char* property, DTYPE* output, DTYPE* input, int access,
                                    int timeoutMs);
extern std::atomic<DeviceLayerNameHook> getZuqLinkNameHook;
extern std::atomic<DeviceLayerAttachHook> zuqAttachLinkHook;
extern std::atomic<DeviceLayerCloseHook> zuqCloseLinkHook;
extern std::atomic<DeviceLayerExecHook> zuqExecLinkHook;

struct CbXRefEntry {
    int32_t linkId;   // -1: free
    int32_t cbId;
    LinkCallback callback;
    int16_t hasReference;
    std::atomic<int16_t> inCallback;
    void* reference;
};
// A free entry of the table; its index, or -85, -51, -77 negated codes.
int getCbXRefTblId();
CbXRefEntry* cbXRefEntry(int index);
int cbXRefTblEntries();
// The callback a device-interface layer calls for a link attached with a
// reference: calls the application's callback with its callback id.
void _cbXRef(int index, int code, void* argument);

// Installs the link interface into the runtime's hooks (with the client's).
void installLinkInterfaceHooks();

namespace kosp::client::detail {
void resetLinkInterfaceState();
}
