/*
 * Reads a small subset of XML into linked lists of zeroed C records, and frees the whole tree
 * again. XMLReadFile resets the shared parser state and lets XmlReader split the file into tags
 * and text, which go to whatever element handler is current. An opening tag either arms a field of
 * the handler's record, which the text that follows then fills, or opens a child element, whose
 * record joins a list of the parent while the parent's handler waits on a stack. The handlers, the
 * stack and the current handler are globals without a lock, so two reads must not overlap. The
 * caller owns the list and everything hung into it, also after a failed read, and gives it back
 * with freeFecListMemory.
 */
#include "kosp/client/fec_xml.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"

namespace {

// These numbers select the conversion in defaultProcessData, and with it how many bytes are
// stored. A format used in a leaf table without a case there is logged and its value dropped.
constexpr int kDouble = 512, kInt32 = 515, kText = 516, kFloat = 517;

} // namespace

// --- XMLList ---

XMLList* XMLListCreate() { return static_cast<XMLList*>(std::calloc(1, sizeof(XMLList))); }

// Frees the entries, but their data only where XMLListAddCopy made it. Data given to XMLListAdd
// still belongs to the caller, which is why freeRecords and freeNameLists release the records
// before they come here.
void XMLListDelete(XMLList* list)
{
    if (list == nullptr) return;
    for (XMLListEntry* e = list->head; e != nullptr;) {
        // The successor is read before the entry that holds it is freed.
        XMLListEntry* next = e->next;
        if (e->owned) std::free(e->data);
        std::free(e);
        e = next;
    }
    std::free(list);
}

// Appends at the tail and takes the pointer as it is, without owning it. The cursor moves to the
// new entry, so a walk over the list has to begin with XMLListGoToFirst or it would start at the
// last entry.
XMLListEntry* XMLListAdd(XMLList* list, void* data)
{
    if (list == nullptr) {
        feclogEx(kLogWarn, "XMLListAdd error: list not yet created");
        return nullptr;
    }
    // Zeroed memory leaves next null and owned 0, so the entry is a proper tail and its data is
    // not freed with the list unless the caller of this function marks it.
    auto* e = static_cast<XMLListEntry*>(std::calloc(1, sizeof(XMLListEntry)));
    if (e == nullptr) {
        feclogEx(kLogError, "XMLListAdd error: malloc failed");
        return nullptr;
    }
    e->data = data;
    e->previous = list->tail;
    if (list->tail != nullptr)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
    list->cursor = e;
    ++list->count;
    return e;
}

// Appends a private copy that the list frees itself. The result is the copy, not the entry, and
// null means nothing was added.
void* XMLListAddCopy(XMLList* list, const void* data, int size)
{
    if (size < 0) return nullptr;
    if (list == nullptr) {
        XMLListAdd(list, nullptr);   // tells that there is no list
        return nullptr;
    }
    // A size of 0 still takes one byte, so that an empty copy has an address and is not mistaken
    // for a failure.
    void* copy = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (copy == nullptr) {
        std::printf("XMLListAddCopy error: malloc failed\n");
        return nullptr;
    }
    if (size > 0 && data != nullptr) std::memcpy(copy, data, static_cast<size_t>(size));
    XMLListEntry* e = XMLListAdd(list, copy);
    if (e == nullptr) {
        std::free(copy);
        return nullptr;
    }
    // Marked only once the entry exists; before that a failure has to free the copy here, as no
    // list would do it.
    e->owned = 1;
    return copy;
}

// Unlinks the entry at the cursor and frees it, with its data if owned. The cursor goes to the
// following entry, or to the one before when the tail was removed: in A, B, C removing B leaves it
// on C, and removing C then leaves it on A. Removing the last remaining entry leaves head, tail
// and cursor null.
void XMLListRemoveCurrent(XMLList* list)
{
    if (list == nullptr || list->cursor == nullptr) return;
    XMLListEntry* e = list->cursor;
    if (e->previous != nullptr)
        e->previous->next = e->next;
    else
        list->head = e->next;
    if (e->next != nullptr)
        e->next->previous = e->previous;
    else
        list->tail = e->previous;
    list->cursor = e->next != nullptr ? e->next : e->previous;
    if (e->owned) std::free(e->data);
    std::free(e);
    --list->count;
}

void XMLListGoToFirst(XMLList* list)
{
    if (list != nullptr) list->cursor = list->head;
}

void XMLListGoToLast(XMLList* list)
{
    if (list != nullptr) list->cursor = list->tail;
}

// Returns the data at the cursor and then steps on, so the first call after XMLListGoToFirst gives
// the first entry. Null marks the end, hence an entry whose data is null also stops the usual
// while loop.
void* XMLListGetNext(XMLList* list)
{
    if (list == nullptr || list->cursor == nullptr) return nullptr;
    void* data = list->cursor->data;
    // The step is taken before the caller sees the data, so a loop may free each record as it gets
    // it; the entry itself stays until XMLListDelete.
    list->cursor = list->cursor->next;
    return data;
}

void* XMLListGetPrevious(XMLList* list)
{
    if (list == nullptr || list->cursor == nullptr) return nullptr;
    void* data = list->cursor->data;
    list->cursor = list->cursor->previous;
    return data;
}

// Tells whether an entry follows the one at the cursor, not whether XMLListGetNext will return
// something. With two entries and the cursor on the second this gives 0, yet XMLListGetNext still
// returns the second.
int XMLListHasNext(const XMLList* list)
{
    return list != nullptr && list->cursor != nullptr && list->cursor->next != nullptr ? 1 : 0;
}

int XMLListHasPrevious(const XMLList* list)
{
    return list != nullptr && list->cursor != nullptr && list->cursor->previous != nullptr ? 1 : 0;
}

// --- Handlers ---

#define KOSP_XML_HANDLER(open, close) {open, close, defaultProcessData, nullptr, kXmlPendingNothing, 0, nullptr}
// There is one static handler for each kind of element, and it holds the record of the element of
// that kind now open. This works because no element can open inside another of its own kind.
XmlTagHandler DocumentHandler = KOSP_XML_HANDLER(documentProcessOpeningTag, documentProcessClosingTag);
XmlTagHandler FecHandler = KOSP_XML_HANDLER(fecProcessOpeningTag, fecProcessClosingTag);
XmlTagHandler EqmHandler = KOSP_XML_HANDLER(eqmProcessOpeningTag, eqmProcessClosingTag);
XmlTagHandler DeviceHandler = KOSP_XML_HANDLER(deviceProcessOpeningTag, deviceProcessClosingTag);
XmlTagHandler PropertyHandler = KOSP_XML_HANDLER(propertyProcessOpeningTag, propertyProcessClosingTag);
XmlTagHandler AlmDefHandler = KOSP_XML_HANDLER(almdefProcessOpeningTag, almdefProcessClosingTag);
// Shared by the FEC, EQM, DEVICE and PROPERTY elements: each passes its own list to openChild, so
// the handler need not know whose names it collects.
XmlTagHandler NameSetHandler = KOSP_XML_HANDLER(namesetProcessOpeningTag, namesetProcessClosingTag);
XmlTagHandler MemberHandler = KOSP_XML_HANDLER(memberProcessOpeningTag, memberProcessClosingTag);
XmlTagHandler AliasHandler = KOSP_XML_HANDLER(aliasProcessOpeningTag, aliasProcessClosingTag);
XmlTagHandler HistoryHandler = KOSP_XML_HANDLER(historyProcessOpeningTag, historyProcessClosingTag);
XmlTagHandler AlmWatchHandler = KOSP_XML_HANDLER(alarmProcessOpeningTag, alarmProcessClosingTag);
XmlTagHandler AlmSettingsHandler = KOSP_XML_HANDLER(almsettingsProcessOpeningTag, almsettingsProcessClosingTag);
#undef KOSP_XML_HANDLER

// The handler that gets the next tag or text. XmlReader calls through it without a null check, so
// it has to be set before a read runs.
XmlTagHandler* CurrentHandler = nullptr;

namespace {

// The handlers of the open elements around the current one, outermost first. The deepest nesting
// the handlers allow, a HISTORY, ALARM or NAME_LIST within a PROPERTY, keeps four here: document,
// FEC, EQM and PROPERTY.
XmlTagHandler* dbStack[kXmlStackDepth];
int dbStackPtr = 0;
// Set when a container could not push its handler: the read stops.
bool gStackOverflow = false;

// XMLReadFile clears the handlers through this table, before and after a read. A new handler has
// to be entered here too, or it would keep its record pointer and pending value from one file to
// the next.
XmlTagHandler* const kAllHandlers[] = {&DocumentHandler, &FecHandler,     &EqmHandler,   &DeviceHandler,
                                       &PropertyHandler, &AlmDefHandler,  &NameSetHandler, &MemberHandler,
                                       &AliasHandler,    &HistoryHandler, &AlmWatchHandler, &AlmSettingsHandler};

// A leaf element: its tag and the field of the record it fills.
struct Leaf {
    const char* tag;
    int format;
    // The width in characters for a text; numbers carry 1, which defaultProcessData does not look
    // at.
    int size;
    // Added to the start of the open record to find the field, so a table fits only the record
    // type its offsets were taken from.
    size_t offset;
};

// The width comes from the field itself, so a resized field needs no change in the tables. For the
// two number macros the format alone decides what is stored: an int32_t or a float is copied over
// the field whatever its declared type, so the field has to be of that type.
#define KOSP_TEXT(tag, type, field) {tag, kText, static_cast<int>(sizeof(type::field)), offsetof(type, field)}
#define KOSP_INT(tag, type, field) {tag, kInt32, 1, offsetof(type, field)}
#define KOSP_FLOAT(tag, type, field) {tag, kFloat, 1, offsetof(type, field)}

// Each table has to be used with the handler whose record is of the type named in it. openLeaf
// sees the record as a void pointer, so the compiler would not notice a mismatch.
const Leaf kFecLeaves[] = {
    KOSP_TEXT("NAME", XmlFecEntry, name),          KOSP_TEXT("CONTEXT", XmlFecEntry, context),
    KOSP_TEXT("SUBSYSTEM", XmlFecEntry, subsystem), KOSP_TEXT("HISTORY_HOME", XmlFecEntry, historyHome),
    KOSP_INT("PORT_OFFSET", XmlFecEntry, portOffset), KOSP_INT("MTU", XmlFecEntry, mtu),
    KOSP_INT("BURST_LIMIT", XmlFecEntry, burstLimit), KOSP_INT("CYCLE_DELAY", XmlFecEntry, cycleDelay),
    KOSP_INT("WORKAREA_SIZE", XmlFecEntry, workAreaSize),
};
const Leaf kEqmLeaves[] = {
    KOSP_TEXT("NAME", XmlEqmEntry, name),
    KOSP_TEXT("CONTEXT", XmlEqmEntry, context),
    KOSP_TEXT("SERVER", XmlEqmEntry, server),
    KOSP_TEXT("GROUP", XmlEqmEntry, group),
    KOSP_TEXT("GROUP_DEVICE_PREFIX", XmlEqmEntry, groupDevicePrefix),
    KOSP_TEXT("GROUP_DEVICE_POSTFIX", XmlEqmEntry, groupDevicePostfix),
    KOSP_TEXT("SUBSYSTEM", XmlEqmEntry, subsystem),
    KOSP_TEXT("MASTER", XmlEqmEntry, master),
    KOSP_TEXT("SLAVE_MASTER", XmlEqmEntry, slaveMaster),
    KOSP_TEXT("REGION", XmlEqmEntry, region),
    KOSP_INT("GROUP_INDEX", XmlEqmEntry, groupIndex),
    KOSP_INT("DEVICE_SPACE", XmlEqmEntry, deviceSpace),
};
const Leaf kDeviceLeaves[] = {
    KOSP_TEXT("NAME", XmlDeviceEntry, name),
    KOSP_TEXT("DESCRIPTION", XmlDeviceEntry, description),
    KOSP_TEXT("LOCATION", XmlDeviceEntry, location),
    KOSP_TEXT("REDIRECTION", XmlDeviceEntry, redirection),
    KOSP_TEXT("PROPERTY_SET", XmlDeviceEntry, propertySet),
    KOSP_TEXT("REGION", XmlDeviceEntry, region),
    KOSP_INT("NUMBER", XmlDeviceEntry, number),
    KOSP_INT("MASK", XmlDeviceEntry, mask),
    KOSP_INT("OFFLINE", XmlDeviceEntry, offline),
    KOSP_FLOAT("ZPOS", XmlDeviceEntry, zpos),
};
// A leaf must not have the tag of its own container: a leaf's closing tag also reaches the
// container's handler, and closeElement would take it for the end of the container.
const Leaf kPropertyLeaves[] = {
    KOSP_TEXT("NAME", XmlPropertyEntry, name),
    KOSP_TEXT("DESCRIPTION", XmlPropertyEntry, description),
    KOSP_TEXT("REDIRECTION", XmlPropertyEntry, redirection),
    KOSP_TEXT("DEVICE_SET", XmlPropertyEntry, deviceSet),
    KOSP_TEXT("ACCESS", XmlPropertyEntry, access),
    KOSP_TEXT("DTYPE_IN", XmlPropertyEntry, dtypeIn),
    KOSP_TEXT("DTYPE_OUT", XmlPropertyEntry, dtypeOut),
    KOSP_TEXT("EGU", XmlPropertyEntry, egu),
    KOSP_TEXT("XEGU", XmlPropertyEntry, xegu),
    KOSP_INT("SIZE_IN", XmlPropertyEntry, sizeIn),
    KOSP_INT("SIZE_OUT", XmlPropertyEntry, sizeOut),
    KOSP_INT("ID", XmlPropertyEntry, id),
    KOSP_INT("ACCESS_DEADBAND", XmlPropertyEntry, accessDeadband),
    KOSP_FLOAT("MAX", XmlPropertyEntry, max),
    KOSP_FLOAT("MIN", XmlPropertyEntry, min),
    KOSP_FLOAT("XMAX", XmlPropertyEntry, xmax),
    KOSP_FLOAT("XMIN", XmlPropertyEntry, xmin),
};
const Leaf kAlarmDefLeaves[] = {
    KOSP_TEXT("TAG", XmlAlarmDefEntry, tag),
    KOSP_TEXT("DATA_FORMAT", XmlAlarmDefEntry, dataFormat),
    KOSP_TEXT("ALARM_TEXT", XmlAlarmDefEntry, alarmText),
    KOSP_TEXT("DEVICE_TEXT", XmlAlarmDefEntry, deviceText),
    KOSP_TEXT("DATA_TEXT", XmlAlarmDefEntry, dataText),
    KOSP_TEXT("URL", XmlAlarmDefEntry, url),
    KOSP_INT("ALARM_CODE", XmlAlarmDefEntry, alarmCode),
    KOSP_INT("ALARM_MASK", XmlAlarmDefEntry, alarmMask),
    KOSP_INT("SEVERITY", XmlAlarmDefEntry, severity),
    KOSP_INT("ALARM_SYSTEM", XmlAlarmDefEntry, alarmSystem),
    KOSP_INT("DATA_SIZE", XmlAlarmDefEntry, dataSize),
};
// MEMBER is missing here because it has no field in the record; namesetProcessOpeningTag gives
// each member a block of its own.
const Leaf kNameListLeaves[] = {KOSP_TEXT("NAME", XmlNameList, name)};
const Leaf kAliasLeaves[] = {KOSP_TEXT("NAME", XmlAliasEntry, name), KOSP_TEXT("TARGET", XmlAliasEntry, target)};
const Leaf kHistoryLeaves[] = {
    KOSP_INT("INDEX", XmlHistoryEntry, index),
    KOSP_INT("HEARTBEAT", XmlHistoryEntry, heartbeat),
    KOSP_INT("POLL_RATE", XmlHistoryEntry, pollRate),
    KOSP_INT("ARCHIVE_RATE", XmlHistoryEntry, archiveRate),
    KOSP_INT("DEPTH_SHORT", XmlHistoryEntry, depthShort),
    KOSP_TEXT("DEVICE_NAME", XmlHistoryEntry, deviceName),
    KOSP_TEXT("TOLERANCE", XmlHistoryEntry, tolerance),
    KOSP_TEXT("DEPTH_LONG", XmlHistoryEntry, depthLong),
    KOSP_TEXT("REDIRECTION", XmlHistoryEntry, redirection),
    KOSP_TEXT("FILTER", XmlHistoryEntry, filter),
};
const Leaf kAlarmWatchLeaves[] = {
    KOSP_TEXT("DEVICE_NAME", XmlAlarmWatchEntry, deviceName),
    KOSP_TEXT("VALUE_NORMAL", XmlAlarmWatchEntry, valueNormal),
    KOSP_INT("SEVERITY_HIGH", XmlAlarmWatchEntry, severityHigh),
    KOSP_INT("SEVERITY_LOW", XmlAlarmWatchEntry, severityLow),
    KOSP_INT("SEVERITY_HIGH_WARN", XmlAlarmWatchEntry, severityHighWarn),
    KOSP_INT("SEVERITY_LOW_WARN", XmlAlarmWatchEntry, severityLowWarn),
    KOSP_INT("SYSTEM", XmlAlarmWatchEntry, system),
    KOSP_INT("VALUE_MASK", XmlAlarmWatchEntry, valueMask),
    KOSP_INT("COUNT_THRESHOLD", XmlAlarmWatchEntry, countThreshold),
    KOSP_INT("ALARM_CODE", XmlAlarmWatchEntry, alarmCode),
    KOSP_INT("ALARM_CODE_HIGH", XmlAlarmWatchEntry, alarmCodeHigh),
    KOSP_INT("ALARM_CODE_HIGHWARN", XmlAlarmWatchEntry, alarmCodeHighWarn),
    KOSP_INT("ALARM_CODE_LOW", XmlAlarmWatchEntry, alarmCodeLow),
    KOSP_INT("ALARM_CODE_LOWWARN", XmlAlarmWatchEntry, alarmCodeLowWarn),
    KOSP_FLOAT("VALUE_HIGH", XmlAlarmWatchEntry, valueHigh),
    KOSP_FLOAT("VALUE_LOW", XmlAlarmWatchEntry, valueLow),
    KOSP_FLOAT("VALUE_HIGH_WARN", XmlAlarmWatchEntry, valueHighWarn),
    KOSP_FLOAT("VALUE_LOW_WARN", XmlAlarmWatchEntry, valueLowWarn),
    KOSP_TEXT("ALARM_TAG_NORMAL", XmlAlarmWatchEntry, alarmTagNormal),
    KOSP_TEXT("ALARM_TAG_HIGH", XmlAlarmWatchEntry, alarmTagHigh),
    KOSP_TEXT("ALARM_TAG_HIGHWARN", XmlAlarmWatchEntry, alarmTagHighWarn),
    KOSP_TEXT("ALARM_TAG_LOW", XmlAlarmWatchEntry, alarmTagLow),
    KOSP_TEXT("ALARM_TAG_LOWWARN", XmlAlarmWatchEntry, alarmTagLowWarn),
    KOSP_TEXT("FILTER", XmlAlarmWatchEntry, filter),
};
const Leaf kAlarmSettingsLeaves[] = {
    KOSP_INT("MINIMUM_WINDOW", XmlAlarmSettings, minimumWindow),
    KOSP_INT("TRANSIENT_WINDOW", XmlAlarmSettings, transientWindow),
    KOSP_INT("DATACHANGE_WINDOW", XmlAlarmSettings, datachangeWindow),
    KOSP_INT("TERMINATE_WINDOW", XmlAlarmSettings, terminateWindow),
    KOSP_INT("OSCILLATION_WINDOW", XmlAlarmSettings, oscillationWindow),
    KOSP_INT("COLLAPSE_WINDOW", XmlAlarmSettings, collapseWindow),
    KOSP_INT("HEARTBEAT", XmlAlarmSettings, heartbeat),
    KOSP_INT("TABLE_SIZE", XmlAlarmSettings, tableSize),
};
#undef KOSP_TEXT
#undef KOSP_INT
#undef KOSP_FLOAT

// Points the handler's pending value at a leaf of its record; false when
// the tag names no leaf of it.
template <size_t N>
bool openLeaf(XmlTagHandler& h, const Leaf (&leaves)[N], const char* tag)
{
    for (const Leaf& leaf : leaves) {
        if (std::strcmp(leaf.tag, tag) != 0) continue;
        // Without an open record there is nothing to point into, so a known leaf is then reported
        // like an unknown tag.
        if (h.record == nullptr) return false;
        h.targetFormat = leaf.format;
        h.targetSize = leaf.size;
        // Only the place is noted here. The text has not been read yet and is stored by
        // defaultProcessData when the next tag begins.
        h.target = static_cast<char*>(h.record) + leaf.offset;
        return true;
    }
    return false;
}

// Opens a child element: its zeroed record joins the parent's list and its
// handler becomes current. -1 without memory; 1 when open; 0 (after marking
// the read as failed) when the stack is full.
template <typename T>
int openChild(XmlTagHandler& child, XMLList* parentList, T* record)
{
    // The constructors are called in the argument list, so their failure shows up here, before the
    // list or the stack has been touched.
    if (record == nullptr) return -1;
    // The record joins the list before its fields are read, so whatever ends the read early, it is
    // freed along with the list. If it cannot join, nobody else knows of it and it is freed at
    // once.
    if (parentList != nullptr && XMLListAdd(parentList, record) == nullptr) {
        std::free(record);
        return -1;
    }
    // When the stack is full the record stays in the parent's list, so it must not be freed here.
    if (XMLSetCurrentHandler(&child) == 0) {
        gStackOverflow = true;
        return 0;
    }
    child.record = record;
    // Text between the child's opening tag and its first leaf, such as indentation, must find
    // nothing pending, or it would be written to a place left from an earlier element.
    child.targetFormat = kXmlPendingNothing;
    child.targetSize = 0;
    child.target = nullptr;
    return 1;
}

XMLList* newList() { return XMLListCreate(); }

XmlFecEntry* newFec()
{
    auto* r = static_cast<XmlFecEntry*>(std::calloc(1, sizeof(XmlFecEntry)));
    if (r == nullptr) return nullptr;
    r->modules = newList();
    r->nameLists = newList();
    r->aliases = newList();
    return r;
}

XmlEqmEntry* newEqm()
{
    auto* r = static_cast<XmlEqmEntry*>(std::calloc(1, sizeof(XmlEqmEntry)));
    if (r == nullptr) return nullptr;
    r->devices = newList();
    r->properties = newList();
    r->nameLists = newList();
    r->alarmDefinitions = newList();
    return r;
}

XmlDeviceEntry* newDevice()
{
    auto* r = static_cast<XmlDeviceEntry*>(std::calloc(1, sizeof(XmlDeviceEntry)));
    if (r != nullptr) r->nameLists = newList();
    return r;
}

XmlPropertyEntry* newProperty()
{
    auto* r = static_cast<XmlPropertyEntry*>(std::calloc(1, sizeof(XmlPropertyEntry)));
    if (r == nullptr) return nullptr;
    // Stays -1 when the file gives no ID element, so an explicit ID of 0 can be told from a
    // missing one.
    r->id = -1;
    r->histories = newList();
    r->alarmWatches = newList();
    r->nameLists = newList();
    return r;
}

XmlNameList* newNameList()
{
    auto* r = static_cast<XmlNameList*>(std::calloc(1, sizeof(XmlNameList)));
    if (r != nullptr) r->members = newList();
    return r;
}

// For records without lists of their own; those with lists have a constructor above that creates
// them as well.
template <typename T>
T* newRecord()
{
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// An unchecked cast: T has to be the type that openChild was given for this handler.
template <typename T>
T* recordOf(const XmlTagHandler& h)
{
    return static_cast<T*>(h.record);
}

// Pops back to the parent when the closing tag is the element's own.
int closeElement(const char* tag, const char* element)
{
    // The closing tags of leaves come here as well and are passed over. In an EQM, the end of NAME
    // does nothing, and only the end of EQM brings the FEC handler back.
    if (std::strcmp(tag, element) == 0) XMLRestoreHandler();
    return 1;
}

void freeNameLists(XMLList* lists)
{
    XMLListGoToFirst(lists);
    while (auto* n = static_cast<XmlNameList*>(XMLListGetNext(lists))) {
        // The members were allocated one by one and added without ownership, so they are freed by
        // hand before the list that points to them.
        XMLListGoToFirst(n->members);
        while (void* member = XMLListGetNext(n->members)) std::free(member);
        XMLListDelete(n->members);
        std::free(n);
    }
    XMLListDelete(lists);
}

// Frees the records of a list and the list.
void freeRecords(XMLList* list)
{
    XMLListGoToFirst(list);
    while (void* r = XMLListGetNext(list)) std::free(r);
    XMLListDelete(list);
}

} // namespace

int dbpush(XmlTagHandler* handler)
{
    if (dbStackPtr >= kXmlStackDepth) return 0;
    dbStack[dbStackPtr++] = handler;
    return 1;
}

int dbpop(XmlTagHandler** out)
{
    if (dbStackPtr <= 0) return 0;
    XmlTagHandler* h = dbStack[--dbStackPtr];
    if (out != nullptr) *out = h;
    return 1;
}

int XMLSetCurrentHandler(XmlTagHandler* handler)
{
    // The push comes first, so a full stack leaves the parent current. With no current handler
    // there is nothing to return to, and nothing is pushed.
    if (CurrentHandler != nullptr && dbpush(CurrentHandler) == 0) return 0;
    CurrentHandler = handler;
    return 1;
}

void XMLRestoreHandler()
{
    XmlTagHandler* h = nullptr;
    // On an empty stack the current handler stays, so a surplus closing tag cannot leave the
    // reader without one.
    if (dbpop(&h) != 0) CurrentHandler = h;
}

// Converts the text of the element just read and stores it where openLeaf, or the MEMBER case of
// the name lists, has pointed the current handler. The reader also calls this after a container's
// opening tag, where nothing is pending and the text is ignored.
int defaultProcessData(const char* text)
{
    XmlTagHandler* h = CurrentHandler;
    if (h == nullptr || text == nullptr) return 0;
    switch (h->targetFormat) {
    case kDouble: {
        const double v = std::atof(text);
        std::memcpy(h->target, &v, sizeof v);
        break;
    }
    case kInt32: {
        // atoi reads leading decimal digits: "12 ms" gives 12, while an empty element or a word
        // gives 0, which overwrites the field like any other value.
        const int32_t v = std::atoi(text);
        std::memcpy(h->target, &v, sizeof v);
        break;
    }
    case kFloat: {
        const float v = static_cast<float>(std::atof(text));
        std::memcpy(h->target, &v, sizeof v);
        break;
    }
    case kText: {
        const size_t width = static_cast<size_t>(h->targetSize > 0 ? h->targetSize : 0);
        const size_t n = std::strlen(text);
        // Reports only what is really lost: in a field of 64, a text of 64 characters is kept
        // whole and one of 65 loses its last.
        if (n > width) feclog("truncating xml string data %s to %d characters!", text, h->targetSize);
        const size_t copied = n < width ? n : width;
        auto* out = static_cast<char*>(h->target);
        std::memcpy(out, text, copied);
        // Clears the rest of the field, so a repeated element leaves nothing of a longer former
        // text: "abc" in a field of 64 is followed by 61 zeros.
        std::memset(out + copied, 0, width - copied);
        break;
    }
    case kXmlPendingNothing:
        break;
    default:
        dbglog("defaultProcessData(%s) : unknown data type: %d", text, h->targetFormat);
        return 0;
    }
    // One opening tag allows one value. Without this, text handed over later would be written to
    // the same field again.
    h->targetFormat = kXmlPendingNothing;
    return 1;
}

// --- The element handlers ---

int documentProcessOpeningTag(const char* tag)
{
    if (tag[0] == '?') return 1;
    if (std::strcmp(tag, "FEC") == 0)
        return openChild(FecHandler, static_cast<XMLList*>(DocumentHandler.record), newFec());
    dbglog("documentProcessOpeningTag( %s ): unknown tag\n", tag);
    return 0;
}

int documentProcessClosingTag(const char*) { return 1; }

// Leaves are tried first, then the elements that have records of their own. As in the other
// opening functions, 0 makes the reader skip the unknown element up to its closing tag.
int fecProcessOpeningTag(const char* tag)
{
    if (openLeaf(FecHandler, kFecLeaves, tag)) return 1;
    auto* fec = recordOf<XmlFecEntry>(FecHandler);
    if (fec != nullptr) {
        if (std::strcmp(tag, "EQM") == 0) return openChild(EqmHandler, fec->modules, newEqm());
        if (std::strcmp(tag, "NAME_LIST") == 0) return openChild(NameSetHandler, fec->nameLists, newNameList());
        if (std::strcmp(tag, "ALIAS") == 0)
            return openChild(AliasHandler, fec->aliases, newRecord<XmlAliasEntry>());
        if (std::strcmp(tag, "ALARM_SETTINGS") == 0) {
            // A second element replaces the first.
            auto* settings = newRecord<XmlAlarmSettings>();
            // A FEC has a single settings record and no list for it, so openChild gets no list and
            // this function has to attach the record itself.
            const int rc = openChild(AlmSettingsHandler, nullptr, settings);
            // Without a list to join, -1 can only mean that the record was not allocated; the
            // earlier settings then stay in place.
            if (rc == -1) return rc;
            std::free(fec->alarmSettings);
            // Attached also when openChild returned 0 for a full stack, so that freeFecListMemory
            // finds the record.
            fec->alarmSettings = settings;
            if (rc != 1) return rc;
            AlmSettingsHandler.target = nullptr;
            return 1;
        }
    }
    dbglog("fecProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int fecProcessClosingTag(const char* tag) { return closeElement(tag, "FEC"); }

int eqmProcessOpeningTag(const char* tag)
{
    if (openLeaf(EqmHandler, kEqmLeaves, tag)) return 1;
    auto* eqm = recordOf<XmlEqmEntry>(EqmHandler);
    if (eqm != nullptr) {
        if (std::strcmp(tag, "DEVICE") == 0) return openChild(DeviceHandler, eqm->devices, newDevice());
        if (std::strcmp(tag, "PROPERTY") == 0) return openChild(PropertyHandler, eqm->properties, newProperty());
        if (std::strcmp(tag, "ALARM_DEFINITION") == 0)
            return openChild(AlmDefHandler, eqm->alarmDefinitions, newRecord<XmlAlarmDefEntry>());
        if (std::strcmp(tag, "NAME_LIST") == 0) return openChild(NameSetHandler, eqm->nameLists, newNameList());
    }
    dbglog("eqmProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int eqmProcessClosingTag(const char* tag) { return closeElement(tag, "EQM"); }

int deviceProcessOpeningTag(const char* tag)
{
    if (openLeaf(DeviceHandler, kDeviceLeaves, tag)) return 1;
    auto* device = recordOf<XmlDeviceEntry>(DeviceHandler);
    if (device != nullptr && std::strcmp(tag, "NAME_LIST") == 0)
        return openChild(NameSetHandler, device->nameLists, newNameList());
    dbglog("deviceProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int deviceProcessClosingTag(const char* tag) { return closeElement(tag, "DEVICE"); }

int propertyProcessOpeningTag(const char* tag)
{
    if (openLeaf(PropertyHandler, kPropertyLeaves, tag)) return 1;
    auto* property = recordOf<XmlPropertyEntry>(PropertyHandler);
    if (property != nullptr) {
        if (std::strcmp(tag, "HISTORY") == 0)
            return openChild(HistoryHandler, property->histories, newRecord<XmlHistoryEntry>());
        if (std::strcmp(tag, "ALARM") == 0)
            return openChild(AlmWatchHandler, property->alarmWatches, newRecord<XmlAlarmWatchEntry>());
        if (std::strcmp(tag, "NAME_LIST") == 0)
            return openChild(NameSetHandler, property->nameLists, newNameList());
    }
    dbglog("propertyProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int propertyProcessClosingTag(const char* tag) { return closeElement(tag, "PROPERTY"); }

int almdefProcessOpeningTag(const char* tag)
{
    if (openLeaf(AlmDefHandler, kAlarmDefLeaves, tag)) return 1;
    dbglog("almdefProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int almdefProcessClosingTag(const char* tag) { return closeElement(tag, "ALARM_DEFINITION"); }

int namesetProcessOpeningTag(const char* tag)
{
    if (openLeaf(NameSetHandler, kNameListLeaves, tag)) return 1;
    auto* list = recordOf<XmlNameList>(NameSetHandler);
    if (list != nullptr && std::strcmp(tag, "MEMBER") == 0) {
        // The member is a leaf of the list: its closing tag reaches this
        // handler, which ignores it.
        auto* member = static_cast<char*>(std::calloc(1, 64));
        // The block joins the list before its text is known; an empty MEMBER therefore remains as
        // an empty name.
        if (member == nullptr || XMLListAdd(list->members, member) == nullptr) {
            std::free(member);
            return -1;
        }
        NameSetHandler.targetFormat = kText;
        // Has to equal the size allocated above, since defaultProcessData fills the whole width,
        // padding included.
        NameSetHandler.targetSize = 64;
        NameSetHandler.target = member;
        return 1;
    }
    dbglog("namesetProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int namesetProcessClosingTag(const char* tag) { return closeElement(tag, "NAME_LIST"); }

int memberProcessOpeningTag(const char*) { return 1; }

int memberProcessClosingTag(const char* tag) { return closeElement(tag, "MEMBER"); }

int aliasProcessOpeningTag(const char* tag)
{
    if (openLeaf(AliasHandler, kAliasLeaves, tag)) return 1;
    dbglog("aliasProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int aliasProcessClosingTag(const char* tag) { return closeElement(tag, "ALIAS"); }

int historyProcessOpeningTag(const char* tag)
{
    if (openLeaf(HistoryHandler, kHistoryLeaves, tag)) return 1;
    dbglog("historyProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int historyProcessClosingTag(const char* tag) { return closeElement(tag, "HISTORY"); }

int alarmProcessOpeningTag(const char* tag)
{
    if (openLeaf(AlmWatchHandler, kAlarmWatchLeaves, tag)) return 1;
    dbglog("alarmProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int alarmProcessClosingTag(const char* tag) { return closeElement(tag, "ALARM"); }

int almsettingsProcessOpeningTag(const char* tag)
{
    if (openLeaf(AlmSettingsHandler, kAlarmSettingsLeaves, tag)) return 1;
    dbglog("almsettingsProcessOpeningTag( %s ): unknown tag", tag);
    return 0;
}

int almsettingsProcessClosingTag(const char* tag) { return closeElement(tag, "ALARM_SETTINGS"); }

// --- The reader ---

namespace {

// Tag names are held in 31 characters; a longer one is marked as such, so
// it neither reaches a handler nor matches a shorter name.
struct TagText {
    // Holds 31 characters and the closing zero, which append renews after each character, so the
    // text can be compared at any moment.
    char text[32] = {};
    int length = 0;
    bool overlong = false;

    void clear()
    {
        length = 0;
        overlong = false;
        text[0] = 0;
    }
    void append(char c)
    {
        if (length < 31) {
            text[length++] = c;
            text[length] = 0;
        } else {
            overlong = true;
        }
    }
};

// Cuts the character stream into tags and text and passes both to CurrentHandler. It keeps no
// picture of the nesting itself: that lies in the handler stack, and the reader only remembers the
// tag it is in, the text it collects and the element it is skipping.
class XmlReader {
public:
    explicit XmlReader(FILE* f) : f_(f) {}

    // The end of the file counts as success even with elements still open; only a full handler
    // stack makes the read fail.
    int run()
    {
        int c;
        while ((c = next()) != EOF) {
            if (c == '<') {
                startTag();
            } else if (c == '>') {
                endTag();
            } else if (c == '&') {
                // The decoded character goes straight to ordinary, so a '<' written as an entity
                // becomes text and does not start a tag.
                ordinary(entity());
            } else {
                ordinary(static_cast<char>(c));
            }
            // Checked after every character because the flag is raised deep inside a handler,
            // whose plain 0 would otherwise pass for an unknown tag.
            if (gStackOverflow) return kosp::cc::invalid_data;
        }
        return 0;
    }

private:
    // Says where ordinary characters go: into the tag name, or, for Nothing, into the text if some
    // is wanted.
    enum class In { Nothing, OpeningTag, ClosingTag };

    // The next character that counts: control characters and bytes from
    // 0x80 vanish wherever they stand.
    int next()
    {
        for (;;) {
            // Kept as an int so that EOF differs from every byte. Line ends are dropped by the
            // test below but spaces count, so a tag name with a space in it matches no known tag.
            const int c = std::fgetc(f_);
            if (c == EOF) return EOF;
            if (c >= 0x20 && c < 0x80) return c;
        }
    }

    void startTag()
    {
        // Text is handed over when the next '<' comes, whatever it begins. A comment therefore
        // ends a value: in a NAME holding ab, a comment and then cd, the name becomes ab, and cd
        // is dropped since nothing is wanted any more.
        if (wanted_) {
            data_[dataLength_] = 0;
            CurrentHandler->data(data_);
        }
        dataLength_ = 0;
        wanted_ = false;
        in_ = In::Nothing;
        const int c = next();
        if (c == EOF) return;
        if (c == '!') {
            skipComment();
        } else if (c == '?') {
            while (true) {
                const int d = next();
                if (d == EOF || d == '>') break;
            }
        } else if (c == '/') {
            in_ = In::ClosingTag;
            tag_.clear();
        } else {
            in_ = In::OpeningTag;
            tag_.clear();
            // The first character was already taken to tell the kinds of tag apart, so it has to
            // be put into the name here, decoded if it began an entity.
            if (c == '&')
                tag_.append(entity());
            else if (c != '>')
                tag_.append(static_cast<char>(c));
            else
                endTag();
        }
    }

    // Up to the first '>' that directly follows exactly two '-'.
    void skipComment()
    {
        int dashes = 0;
        for (int c = next(); c != EOF; c = next()) {
            if (c == '>' && dashes == 2) return;
            // Any other character breaks the run: in "- ->" the space sets the count back to 0 and
            // the second dash makes it 1, so this '>' does not end the comment.
            dashes = c == '-' ? dashes + 1 : 0;
        }
    }

    // Acts on the finished tag name. A '>' outside a tag finds Nothing here and is dropped from
    // the text, so "a>b" is read as "ab".
    void endTag()
    {
        const In was = in_;
        in_ = In::Nothing;
        if (was == In::OpeningTag) {
            if (skipping_) return;
            // An overlong name counts as unknown without asking the handler, because its first 31
            // characters might look like a valid tag.
            const int rc = tag_.overlong ? 0 : CurrentHandler->openTag(tag_.text);
            if (rc == 0) {
                if (gStackOverflow) return;
                skipping_ = true;
                // A copy is needed, as tag_ is overwritten by the tags inside the skipped element.
                skip_ = tag_;
            } else {
                // Text is collected only from here on. After a closing tag or inside a skipped
                // element it stays off, so that text goes nowhere.
                wanted_ = true;
            }
        } else if (was == In::ClosingTag) {
            if (skipping_) {
                // Both marks have to agree, or a name of exactly 31 characters would match a
                // longer one that begins the same.
                if (tag_.overlong == skip_.overlong && std::strcmp(tag_.text, skip_.text) == 0) skipping_ = false;
                return;
            }
            if (!tag_.overlong) CurrentHandler->closeTag(tag_.text);
        }
    }

    // An entity after '&', up to the next ';': "&lt;" and "&gt;" stand for
    // their characters, every other one for '&'.
    char entity()
    {
        // Seven characters are kept and the rest is read but dropped; a name cut this way is still
        // too long to equal lt or gt.
        char name[8];
        int n = 0;
        int c;
        while ((c = next()) != EOF && c != ';')
            if (n < static_cast<int>(sizeof name) - 1) name[n++] = static_cast<char>(c);
        name[n] = 0;
        if (std::strcmp(name, "lt") == 0) return '<';
        if (std::strcmp(name, "gt") == 0) return '>';
        return '&';
    }

    void ordinary(char c)
    {
        if (in_ != In::Nothing) {
            // Text beyond kDataLength characters is dropped without a message; the cut to the
            // width of the field follows in defaultProcessData.
            tag_.append(c);
        } else if (wanted_ && dataLength_ < kDataLength) {
            data_[dataLength_++] = c;
        }
    }

    // The buffer has one byte more, which startTag needs to close a text of full length with a
    // zero.
    static constexpr int kDataLength = 255;
    FILE* f_;
    In in_ = In::Nothing;
    TagText tag_;
    TagText skip_;
    bool skipping_ = false;
    bool wanted_ = false;
    char data_[kDataLength + 1] = {};
    int dataLength_ = 0;
};

} // namespace

// Reads one file and appends its FEC records to the list, which may already hold those of other
// files. A file that does not open gives 42 and leaves list and handlers untouched. After a failed
// read the list keeps the records read so far.
int XMLReadFile(const char* directory, const char* fileName, XMLList* list)
{
    char path[256];
    // The two parts are joined without a separator, so the directory has to end with its own. A
    // null part counts as empty, and the path is cut at 255 characters.
    std::snprintf(path, sizeof path, "%s%s", directory != nullptr ? directory : "", fileName != nullptr ? fileName : "");
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 42;
    // Each read starts afresh: nothing a former (perhaps unbalanced) file
    // left on the stack or pending in a handler carries over.
    for (XmlTagHandler* h : kAllHandlers) {
        h->record = nullptr;
        h->targetFormat = kXmlPendingNothing;
        h->targetSize = 0;
        h->target = nullptr;
    }
    dbStackPtr = 0;
    gStackOverflow = false;
    // The document has no record of its own: its place holds the caller's list, where
    // documentProcessOpeningTag puts each FEC.
    DocumentHandler.record = list;
    CurrentHandler = &DocumentHandler;
    XmlReader reader(f);
    const int code = reader.run();
    std::fclose(f);
    // From here on the caller may free the records, so no handler may go on pointing at them.
    for (XmlTagHandler* h : kAllHandlers) h->record = nullptr;
    dbStackPtr = 0;
    CurrentHandler = &DocumentHandler;
    gStackOverflow = false;
    if (code != 0) feclog("XMLReadFile %s : %.32s", path, cc2str(code));
    return code;
}

// Goes from 0 to 1 once the question of the database is settled.
std::atomic<int> fecXmlDone{0};

int IgnoreFecXmlDatabase()
{
    int expected = 0;
    // Test and change are one atomic step, so of several threads calling at once just one gets 0
    // and writes the log line; the others get already_assigned.
    if (!fecXmlDone.compare_exchange_strong(expected, 1)) return kosp::cc::already_assigned;
    feclogEx(kLogInfo, "ignoring fec.xml database");
    return 0;
}

// Frees the tree from the leaves up, since each record holds the only pointers to its inner lists.
// The data of the list must be XmlFecEntry records as XMLReadFile makes them. A null list, here or
// inside a record, is simply passed over by the list functions.
void freeFecListMemory(XMLList* list)
{
    XMLListGoToFirst(list);
    while (auto* fec = static_cast<XmlFecEntry*>(XMLListGetNext(list))) {
        XMLListGoToFirst(fec->modules);
        while (auto* eqm = static_cast<XmlEqmEntry*>(XMLListGetNext(fec->modules))) {
            XMLListGoToFirst(eqm->devices);
            while (auto* d = static_cast<XmlDeviceEntry*>(XMLListGetNext(eqm->devices))) {
                // Lists inside a record go before the record, whose memory holds the pointer to
                // them.
                freeNameLists(d->nameLists);
                std::free(d);
            }
            XMLListDelete(eqm->devices);
            XMLListGoToFirst(eqm->properties);
            while (auto* p = static_cast<XmlPropertyEntry*>(XMLListGetNext(eqm->properties))) {
                freeRecords(p->histories);
                freeRecords(p->alarmWatches);
                freeNameLists(p->nameLists);
                std::free(p);
            }
            XMLListDelete(eqm->properties);
            freeNameLists(eqm->nameLists);
            // Alarm definitions, like histories, alarm watches and aliases, have no lists within,
            // so the plain freeRecords is enough. A type that gains one needs its own loop here.
            freeRecords(eqm->alarmDefinitions);
            std::free(eqm);
        }
        XMLListDelete(fec->modules);
        freeNameLists(fec->nameLists);
        freeRecords(fec->aliases);
        // What populateAlmSettings handed out is no longer here.
        std::free(fec->alarmSettings);
        std::free(fec);
    }
    XMLListDelete(list);
}
