#pragma once
// Calls from any kosp process to the site's central services: the
// electronic logbook, the event stores, annotations of archive records, and
// archived values of a property (its server's local history or the central
// archive), read in several shapes or written to the context's archiver.
// Each is one or two synchronous calls; every function returns a kosp
// completion code, 0 on success. Times are seconds since 1970 (UTC).
#include <cstdint>

#include "kosp/runtime/formats.h"

namespace kosp {

// The registered structure "LogBookMsg" of a logbook entry.
struct LogBookMsg {
    char header[64];
    char severity[16];
    char author[64];
    char message[2048];
    ImageRecord image;
};
static_assert(sizeof(LogBookMsg) == 2392);

// An archived value and its time (FLTINT), or an archived text and its time
// (NAME32I).
struct ArchivedFloat {
    float value;
    int32_t time;
};
struct ArchivedText {
    char text[32];
    int32_t time;
};

} // namespace kosp

// Registers "LogBookMsg" once per process; 0 or the registry's code.
int registerLogBookMsgStruct();
// Puts image bytes into a logbook entry (source format 14).
void pushLogbookImageBytes(kosp::LogBookMsg* message, unsigned char* bytes, int length);

// An entry in the logbook: "Print" (or "Print.Report") of server/device
// (defaults "/SITE/LogBook.Proxy" and "TEST"). A message alone goes as
// plain text; with a header, severity, author or image the whole entry
// goes. 20 without a message.
int PrintToLogbook(const char* server, const char* device, const char* header, const char* severity,
                   const char* author, const char* message, unsigned char* imageBytes, int imageLength, int report);

// Triggers an event at an event store (a name below the process's context,
// or a full device name) and annotates it with the text and the event
// number the store gives. Of the values, two are sent when value5 is
// negative, six when bit 0 of flag is set, else five. 20 without a store,
// 35 for a store name of more than 64 characters, 16 when the process has
// no context.
int SendEventTriggerEx(const char* store, const char* text, int value1, int value2, int value3, int value4,
                       int value5, int flag);
int _sndEvntTrgr(const char* store, const char* text, int value1, int value2, int value3, int value4, int value5,
                 int flag);
int sendEventTrigger(const char* store, const char* text, int value1);
int SendEventTrigger(const char* store, const char* text, int value1);

// Annotations of archive records: of the server's local history, or of a
// record of the central archive when server is "HISTORY" (the default;
// record default "State"). Time-outs are at least 100 ms.
// A comment at time into buffer (length characters, at least 64: else 25).
int GetArchiveAnnotation(const char* context, const char* server, const char* record, char* buffer, int length,
                         int timeoutMs, int time);
// The times of the comments (between start and stop when 0 < start <
// stop) as count elements of format, sorted ascending; count becomes the
// number delivered. 23 for a count below 1.
int GetArchiveAnnotationTimes(const char* context, const char* server, const char* record, void* buffer,
                              int format, int* count, int timeoutMs, int start, int stop);
// Writes a comment at time (0 or less: now).
int SetArchiveAnnotation(const char* context, const char* server, const char* record, const char* text,
                         int keepAlive, int timeoutMs, int time);

// Archived values of a full property name ("/CTX/SRV/DEV/PRP" reads the
// property's local history PRP.HST; "/CTX/SRV/DEV[PRP.HIST]" and names of
// the central archive are asked as they are). A count below 1 gives 25;
// counts in and out are set to the number delivered (0 on a failure).
int GetArchivedData(const char* name, int index, int start, int stop, kosp::ArchivedFloat* buffer, int16_t* count);
int GetArchivedDataAsFloat(const char* name, int start, int stop, kosp::ArchivedFloat* buffer, int* count);
int GetArchivedTraceDataAsFloat(const char* name, int start, int stop, float* buffer, int count);
// The trace at *time; *time becomes the data's time stamp (0 on a failure).
int GetArchivedDataAsSnapshot(const char* name, int64_t* time, float* buffer, int count);
int GetArchivedDataAsText(const char* name, int start, int stop, kosp::ArchivedText* buffer, int* count);
// Values of any format (tag: the structure of STRUCT): each element's
// 16-byte header goes to times (16 bytes per element), its value into
// buffer; a STRING or KEYVALUE element becomes a pointer to its text in the
// readback buffer, valid until the next such read or
// FreeArchivedDataReadbackBuffer; an IMAGE element's bytes go into the
// caller's frame buffer of that element, as far as it holds them. Elements
// are read only as far as the answer holds them.
int GetArchivedDataAsAnyEx(const char* name, int start, int stop, int index, int sample, void* times, void* buffer,
                           int format, const char* tag, int* count);
int GetArchivedDataAsAny(const char* name, int start, int stop, void* times, void* buffer, int format,
                         const char* tag, int* count);
void FreeArchivedDataReadbackBuffer();

// Writes count elements of format (at most 16 bytes each: else 2) with the
// time stamp and two words to the property on the context's archiver
// ("/CTX/ARCHIVER/#0"). 20 for a missing name or data, format NULL or count
// 0; 16 for a device without a context of at most 32 characters.
int PutArchivedData(const char* name, const void* data, int format, int count, int word1, int word2, double time);

namespace kosp::detail {
// Unpacks at most elements archive elements (16-byte header, then the
// value) of bytes of an answer: the headers into times (when given), the
// values into buffer as GetArchivedDataAsAnyEx hands them out; carried is
// the bytes of one plain value. Stops at the first element the answer does
// not hold whole. The number unpacked.
int unpackArchivedData(const char* answer, int64_t bytes, int elements, int format, int carried, void* times,
                       void* buffer);
} // namespace kosp::detail
