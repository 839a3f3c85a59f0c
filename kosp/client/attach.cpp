#include "kosp/client/attach.h"
#include "kosp/client/network_globals.h"
#include "kosp/client/wildcard_links.h"

#include <sched.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "kosp/client/address_tables.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/notification.h"
#include "kosp/client/relink.h"
#include "kosp/net/meta_properties.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_utils.h"

namespace {

void trimInPlace(char* text)
{
    size_t start = 0;
    while (text[start] == ' ' || text[start] == '\t') ++start;
    size_t end = std::strlen(text);
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n')) --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = 0;
}

// Copies a field of width bytes at offset of the response, as far as the
// response reaches.
void takeField(char* dst, size_t dstSize, const char* data, size_t dataSize, size_t offset, size_t width)
{
    size_t n = 0;
    if (offset < dataSize) n = strnlen(data + offset, std::min(width, dataSize - offset));
    n = std::min(n, dstSize - 1);
    std::memcpy(dst, data + offset, n);
    dst[n] = 0;
}

void takeName(char* dst, size_t dstSize, const char* name, size_t width)
{
    const size_t n = std::min(strnlen(name, width), dstSize - 1);
    std::memcpy(dst, name, n);
    dst[n] = 0;
}

// A second call of a SINGLE request still pending shares its output buffer:
// the new caller's buffer replaces the link's, or the caller takes the
// link's when it gave none. A buffer the link allocated itself stays its
// own (the first caller may hold it).
void shareOutputBuffer(ConTblEntry* e, DTYPE* out)
{
    if (e->dataOut == nullptr || LockLinkData() != 0) return;
    if (out->data == nullptr) {
        out->data = e->boolBuffer != nullptr ? static_cast<void*>(e->boolBuffer) : e->dataOut;
    } else if (e->boolBuffer != nullptr) {
        e->boolBuffer = static_cast<unsigned char*>(out->data);
    } else if (e->ownsBuffer == 0) {
        e->dataOut = out->data;
    }
    UnlockLinkData();
}

// The attach of a link that a device-interface layer serves: a callback
// with a reference goes through the cross-reference table.
int attachToDeviceLayer(const char* name, const char* property, DTYPE* dout, DTYPE* din, int access, int interval,
                        LinkCallback callback, int mode, int cbId, void* userData)
{
    const DeviceLayerAttachHook attach = zuqAttachLinkHook.load();
    if (attach == nullptr) return -38;
    int xref = -1;
    if (userData != nullptr) {
        xref = getCbXRefTblId();
        if (xref < 0) return xref;
        CbXRefEntry* x = cbXRefEntry(xref);
        x->callback = callback;
        x->cbId = cbId;
        x->reference = userData;
        x->hasReference = 1;
        callback = asLinkCallback(_cbXRef);
        cbId = xref;
    }
    const int rc = attach(name, property, dout, din, access, interval, callback, mode, cbId);
    // A refusal, or -121 handing the name back, frees the entry again.
    if (xref >= 0) cbXRefEntry(xref)->linkId = rc >= 0 ? rc : -1;
    return rc >= 0 ? rc | kDeviceLayerLinkBit : rc;
}

} // namespace

int prepRedirString(const ConTblEntry* link, RedirTarget* target, const char* data, size_t dataSize)
{
    *target = RedirTarget{};
    if (data == nullptr) dataSize = 0;
    switch (link->protocol) {
    case 5:
        takeField(target->server, 17, data, dataSize, 0, 16);
        takeField(target->property, 17, data, dataSize, 16, 16);
        takeName(target->context, sizeof target->context, link->context, sizeof link->context);
        takeName(target->device, sizeof target->device, link->devName, sizeof link->devName);
        break;
    case 6:
    case 7:
        takeField(target->context, sizeof target->context, data, dataSize, 0, 32);
        takeField(target->server, sizeof target->server, data, dataSize, 32, 32);
        takeField(target->device, sizeof target->device, data, dataSize, 64, 64);
        takeField(target->property, sizeof target->property, data, dataSize, 128, 64);
        if (target->context[0] == 0) {
            takeName(target->context, sizeof target->context, link->context, sizeof link->context);
        }
        if (target->device[0] == 0) {
            takeName(target->device, sizeof target->device, link->devName, sizeof link->devName);
        }
        break;
    default:
        return 94;
    }
    if (target->property[0] == 0) {
        takeName(target->property, sizeof target->property, link->prpName, sizeof link->prpName);
    }
    char linkProperty[65];
    takeName(linkProperty, sizeof linkProperty, link->prpName, sizeof link->prpName);
    char suffix[kosp::stock::kMetaNameSize];
    if (kosp::stock::IsMetaProperty(target->property, nullptr, nullptr, 0) == 0 &&
        kosp::stock::IsMetaProperty(linkProperty, nullptr, suffix, 0) != 0) {
        // A history read stays as it is at the history server, whose
        // property names carry no suffix.
        const bool historyRead = stricmp(suffix, "HIST") == 0 && stricmp(target->server, "HISTORY") == 0;
        const size_t length = std::strlen(target->property);
        if (!historyRead && length < 48) {
            std::snprintf(target->property + length, sizeof target->property - length, ".%.15s", suffix);
        }
    }
    return 0;
}

std::atomic<int> SystemSuppressHeartbeatNotification{1};

void SetSuppressHeartbeatNotification(int flag) { SystemSuppressHeartbeatNotification.store(flag); }

bool isENSCall(const char* name)
{
    if (name == nullptr) return false;
    return strcasestr(name, "ENSEQM") != nullptr || stricmp(name, "ENS") == 0 ||
           strnicmp(name, "/SITE/ENS/", 10) == 0 || strnicmp(name, "/SERVICE/ENS/", 13) == 0;
}

int splitLinkName(const char* name, char* context, char* server, char* device, int deviceSize)
{
    if (name == nullptr) return 20;
    context[0] = server[0] = device[0] = 0;
    const bool leading = name[0] == '/' || name[0] == '\\';
    const char* p = leading ? name + 1 : name;
    std::string_view parts[2];
    int n = 0;
    const char* rest = nullptr;
    while (*p != 0 && n < 2) {
        const char* sep = std::strpbrk(p, "/\\");
        if (sep == nullptr) {
            parts[n++] = p;
            p += parts[n - 1].size();
            break;
        }
        parts[n++] = std::string_view(p, static_cast<size_t>(sep - p));
        p = sep + 1;
        if (n == 2) rest = p;
    }
    // Every link splits its name: the fields are copied as far as they go,
    // not padded out.
    auto put = [](char* dst, size_t width, std::string_view s) {
        const size_t length = std::min(strnlen(s.data(), s.size()), width - 1);
        std::memcpy(dst, s.data(), length);
        dst[length] = 0;
    };
    if (rest != nullptr) {
        // Three or more parts: context, server and the device with the rest.
        put(context, 33, parts[0]);
        put(server, 33, parts[1]);
        put(device, static_cast<size_t>(deviceSize), rest);
    } else if (n == 2) {
        if (leading) {
            put(context, 33, parts[0]);
            put(server, 33, parts[1]);
        } else {
            put(server, 33, parts[0]);
            put(device, static_cast<size_t>(deviceSize), parts[1]);
        }
    } else if (n == 1) {
        put(server, 33, parts[0]);
    }
    return 0;
}

int normaliseInterval(int interval, int mode)
{
    if (interval == 0) interval = 1000;
    const int low = mode & 7;
    if (low != kModeCancel && low != kModeSingle) {
        if (interval < MinPollingRate.load()) {
            interval = MinPollingRate.load();
        } else if (interval > 100 && interval < 170) {
            interval = 100;
        } else if (interval >= 170 && interval < 250) {
            interval = 200;
        } else if (interval >= 250 && interval < 350) {
            interval = 300;
        } else if (interval >= 350 && interval < 450) {
            interval = 400;
        } else if (interval >= 450 && interval < 750) {
            interval = 500;
        } else if (interval >= 750 && interval < 1000) {
            interval = 1000;
        } else if (interval >= 1000) {
            interval = interval / 1000 * 1000;
        }
        if (low == kModeEvent && interval < 30000) interval = 30000;
    }
    return interval;
}

namespace {

// What the message of an attached link tells.
struct AttachMessage {
    int code;
    char name[193];
    char property[65];
    int outBytes;
    int inBytes;
    bool write;
    int mode;   // told as text when the message is entered
    int interval;
    int cbId;
    int lid;
};

void copyText(char* out, size_t size, const char* text)
{
    const size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

void enterAttachMessage(const AttachMessage& m)
{
    msglog(m.code, "AttachLink %.192s %.64s (%d bytes out %d bytes in) %s %s %d ms (cbId: %d, linkId: %d)", m.name,
           m.property, m.outBytes, m.inBytes, m.write ? "WRITE" : "READ", GetModeAsString(m.mode), m.interval, m.cbId, m.lid);
}

// The message of this thread's synchronous call whose request has not gone
// out yet.
thread_local AttachMessage tDeferred;
thread_local bool tHasDeferred = false;

} // namespace

int _attachLink(const char* name, const char* property, DTYPE* dout, DTYPE* din, int access, int interval,
                LinkCallback callback, int mode, int cbId, void* userData, int redirectedFrom,
                const SentInput* sent)
{
    // Every refusal but the device layer's and a globals subscription's is
    // entered in the message table with what was asked.
    AttachMessage m{0, {}, {}, 0, 0, false, mode, interval, cbId, -1};
    const auto failed = [&m, &access, &mode, &interval, cbId](int code, int lid = -1) {
        m.code = code;
        m.write = (access & 2) != 0;
        m.mode = mode;
        m.interval = interval;
        m.lid = lid;
        m.cbId = cbId == kNoCallbackId ? lid : cbId;
        enterAttachMessage(m);
        return -code;
    };
    if (name != nullptr) copyText(m.name, sizeof m.name, name);
    if (property != nullptr) copyText(m.property, sizeof m.property, property);
    if (name == nullptr || property == nullptr) return failed(20);
    if (interval < 0) return failed(146);
    if (strnicmp(name, "kosp:/", 6) == 0) name += 6;
    char fullName[1153];
    copyText(fullName, sizeof fullName, name);
    trimInPlace(fullName);
    char prp[65];
    copyText(prp, sizeof prp, property);
    trimInPlace(prp);
    copyText(m.name, sizeof m.name, fullName);
    copyText(m.property, sizeof m.property, prp);
    access &= 0xff0b;
    if (gAlwaysRetry.load() && !(access & 0x1000)) access |= 0x100;
    if (interval > 65535) interval = 65535;
    if (DeviceLayerNameHook claims = getZuqLinkNameHook.load()) {
        // A device-interface layer may serve the name; -121 hands it back.
        if (const char* mapped = claims(fullName)) {
            const int rc = attachToDeviceLayer(mapped, prp, dout, din, access, interval, callback, mode, cbId, userData);
            if (rc != -121) return rc;
            std::snprintf(fullName, sizeof fullName, "%s", mapped);
            copyText(m.name, sizeof m.name, fullName);
        }
    }
    lastLnkErrSrc.store(0);
    char context[33], server[33], device[1025];
    splitLinkName(fullName, context, server, device, sizeof device);
    const bool bitfieldMember = isBitfieldMemberOutput(context, server, device, prp, dout);
    // A link to a network global listens to the keyword instead of asking a
    // server.
    const bool globalsLink = isGlobalsLink(context, server, prp) != 0;
    if (globalsLink) {
        if ((mode & 7) == kModeRegister || (mode & 3) == 1) mode &= ~(kModeStream | kModeConnect);
        else mode = kModeReceive | (mode & 0xd400);
    }
    if (gUseSynchronousNotification.load()) mode |= kModeSyncNotify;
    // Grouping: never for data-change, receive and event links (a globals
    // link that became a receiving one included).
    const int low = mode & 7;
    const bool grouped = (mode & (kModeGrouped | kModeSyncGroup)) && low != kModeDataChange && low != kModeReceive &&
                         low != kModeEvent;
    const bool syncStart = grouped && (mode & kModeSyncGroup);
    mode &= ~(kModeGrouped | kModeSyncGroup);
    if ((mode & 7) == 7) return failed(99);
    if ((mode & kModeNetwork) && !gListenForMCasts.load()) {
        // Multicast reception needs the client transport, which the first
        // link would start only below.
        int code = initClient();
        if (code == 0) code = ListenForIPMulticasts();
        if (code != 0) return failed(code);
    }
    interval = normaliseInterval(interval, mode);
    if (kospDebug.load() > 0) dbglog("Attach %.192s %.64s (%d msec): %s", fullName, prp, interval, GetModeAsString(mode));
    int glbIndex = -1;
    if (globalsLink) {
        char key[160];
        if (context[0] != 0) std::snprintf(key, sizeof key, "/%.32s/%.32s/%.64s", context, server, prp);
        else std::snprintf(key, sizeof key, "%.64s", prp);
        glbIndex = _recvGlobal(key, dout, nullptr, 0, nullptr);
        if (glbIndex < 0) {
            msglog(-glbIndex, "Unable to subscribe to GLOBALS link %.192s %.64s: %.32s", fullName, prp,
                   cc2str(-glbIndex));
            return glbIndex;
        }
    }

    DTYPE sentIn{};
    if (sent != nullptr && sent->length > 0) {
        sentIn.format = static_cast<int16_t>(sent->format);
        sentIn.elementCount = static_cast<int32_t>(std::min<uint32_t>(sent->wireCount, INT32_MAX));
        std::memcpy(sentIn.tag, sent->tag, sizeof sentIn.tag);
        sentIn.data = const_cast<char*>(sent->bytes);
        din = &sentIn;
    } else {
        sent = nullptr;
    }
    if (din != nullptr) {
        din->dataStamp = 0;
        if (din->format == kosp::FMT_NULL) din->elementCount = 0;
        if (din->elementCount > 0 && din->data == nullptr) return failed(20);
    }
    char key[68];
    linkStructKey(key, sizeof key, context, server);
    // Adjustable-length data travels flat: the input as one buffer, the
    // output asked for as wire room with the caller's element count in the
    // tag of the link's copy of the descriptor.
    std::unique_ptr<char, decltype(&free)> flatInput(nullptr, free);
    if (sent == nullptr && din != nullptr && din->elementCount > 0 && isAdjustableLengthFormat(din->format)) {
        DTYPE* flat = remapAdjustableInputData(din);
        if (flat == nullptr) return failed(51);
        flatInput.reset(static_cast<char*>(flat->data));
        din = flat;
    }
    const LinkDataSize inSize =
        sent != nullptr ? LinkDataSize{sent->length, static_cast<int64_t>(sent->wireCount), 0} : linkInputSize(din, key);
    if (inSize.code != 0) return failed(inSize.code);
    const int inBytes = static_cast<int>(std::min<int64_t>(inSize.bytes, INT32_MAX));
    m.inBytes = inBytes;
    if (dout != nullptr) {
        dout->dataStamp = 0;
        if (dout->format == kosp::FMT_NULL) dout->elementCount = 0;
    }
    // A wildcard link's output is sized for the server's devices.
    const bool wildcard = isWildcardRequest(fullName, prp);
    DTYPE wildcardOut{};
    if (wildcard && dout != nullptr && dout->elementCount > 0) {
        wildcardOut = *dout;
        const int code = prepareWildcardOutput(fullName, &wildcardOut);
        if (code != 0) return failed(code);
        dout = &wildcardOut;
    }
    DTYPE* callerOut = dout;
    DTYPE flatOut{};
    if (dout != nullptr && dout->elementCount > 0 && isAdjustableLengthFormat(dout->format)) {
        flatOut = adjustableOutputDescriptor(*dout);
        dout = &flatOut;
    }
    const LinkDataSize outSize = linkOutputSize(dout, key);
    if (outSize.code != 0) return failed(outSize.code);
    const int outBytes = static_cast<int>(std::min<int64_t>(outSize.bytes, INT32_MAX));
    m.outBytes = outBytes;
    if (outBytes == 0) access &= ~1;
    // Formats that cannot be queued are delivered as they come: no queue,
    // no copy of the last data, no notification on change only.
    const bool unqueueable = dout != nullptr && outBytes > 0 && !isQueueableFormat(dout->format) &&
                             !isAdjustableLengthFormat(dout->format);
    if (unqueueable) mode &= ~0x5570;

    // While booleans are bytes the caller's BOOLEAN buffers hold one byte per
    // value, the wire and the link's buffers 32 bits: the input goes out
    // from a widened copy, the output arrives in a buffer of the link's own.
    const bool boolBytes = gMarshallBooleanAsByte.load() != 0;
    std::unique_ptr<int32_t[]> wideInput;
    DTYPE wideIn{};
    if (sent == nullptr && boolBytes && inBytes > 0 && din->format == kosp::FMT_BOOLEAN) {
        wideInput.reset(new (std::nothrow) int32_t[static_cast<size_t>(din->elementCount)]);
        if (wideInput == nullptr) return failed(51);
        std::memcpy(wideInput.get(), din->data, static_cast<size_t>(din->elementCount));
        marshallBoolean(wideInput.get(), din->elementCount, 1);
        wideIn = *din;
        wideIn.data = wideInput.get();
        din = &wideIn;
    }
    DTYPE byteOut{};
    const bool boolOutput = boolBytes && outBytes > 0 && dout->format == kosp::FMT_BOOLEAN && dout->data != nullptr;
    if (boolOutput) {
        byteOut = *dout;
        byteOut.data = nullptr;   // the link makes its own buffer
        dout = &byteOut;
    }
    // A bitfield member is cut out of the whole value: that arrives in a
    // buffer of the link's own, never in the caller's.
    DTYPE memberOut{};
    if (bitfieldMember && outBytes > 0 && !boolOutput && dout->data != nullptr) {
        memberOut = *dout;
        memberOut.data = nullptr;
        dout = &memberOut;
    }

    // The entry is used after the table's lock is released: no reset frees
    // it before this attach is done with it.
    const LinkTableUse use;
    int lid = -85;
    for (int attempt = 0; attempt < 51 && lid == -85; ++attempt) {
        lid = getConTblEntry(outBytes > 0 ? dout : nullptr, inBytes > 0 ? din : nullptr, context, server, device, prp,
                             access, redirectedFrom, sent);
        if (lid == -85) sched_yield();
    }
    if (callerOut != dout) {
        callerOut->transferFlag = dout->transferFlag;
        if (callerOut->data == nullptr) callerOut->data = dout->data;
    }
    if (lid < 0) {
        const int code = -lid;
        if (code == 114) {
            ConTblEntry* pending = callerOut != nullptr ? linkEntry(callerOut->transferFlag) : nullptr;
            if (pending != nullptr && (pending->mode.load() & 7) == kModeSingle) {
                if (kospDebug.load())
                    dbglog("attaching %.192s %.64s to link %d", fullName, prp, callerOut->transferFlag);
                shareOutputBuffer(pending, callerOut);
            }
            return failed(code);
        }
        lastLnkErr.store(code);
        setLastStatus(cc2str(code));
        msglog(code, "Unable to subscribe to %.192s %.64s: %.32s", fullName, prp, cc2str(code));
        if (cbId != kNoCallbackId && callback != nullptr) {
            if (userData != nullptr) asRefCallback(callback)(cbId, code, userData);
            else callback(cbId, code);
        }
        return failed(code);
    }
    ConTblEntry* e = linkEntry(lid);
    // A synchronous call reads its link after the link is canceled; it lets
    // go of the slot when it returns.
    if (callback == _cbExecLink) e->callerHolds.store(1);
    if (boolOutput) {
        e->boolBuffer = static_cast<unsigned char*>(callerOut->data);
        e->boolBufferSize = callerOut->elementCount;
    }
    if (cbId == kNoCallbackId) {
        e->cbId = lid;
    } else {
        e->cbId = cbId;
        e->hasCbId = 1;
    }
    if (access & 0x8000) e->stampFlags |= 2;
    if (e->protocol == 0) e->protocol = 7;
    e->completionSource = 0;
    e->pollRate = static_cast<uint32_t>(interval);
    e->lastArrival = 0;
    if (glbIndex >= 0) {
        e->glbIndex = glbIndex + 1;
        if ((mode & 7) == kModeReceive) mode = (mode & ~7) | kModeRegister;
        // The receiver reads and tells the entry under its update lock. A
        // close of the client on another thread may have emptied the table
        // while the subscription waited: the link then stands on no entry.
        const bool locked = WaitForMutex(hSystemGlobalsUpdateMutex, -1) == 0;
        GlbTblEntry* g = glbTbl != nullptr && glbIndex < nglobals.load() ? glbTbl[glbIndex] : nullptr;
        if (g == nullptr) {
            e->glbIndex = 0;
        } else if (ConTblEntry* parent = e->parentLink > 0 ? linkEntry(e->parentLink) : nullptr) {
            e->formatOut = parent->formatOut;
            e->sizeOut = parent->sizeOut;
            timeval now;
            gettimeofday(&now, nullptr);
            g->arrivalSeconds = now.tv_sec;
            g->arrivalMicros = static_cast<int32_t>(now.tv_usec);
            ++g->refCount;
        } else {
            g->linkIndex = lid + 1;
        }
        if (locked) ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    }
    // A REGISTER link sends no request, whatever flag bits it carries.
    e->heartbeat.store((mode & 7) == kModeRegister || glbIndex >= 0 ? 0 : kHeartbeatAttaching);
    e->pending = 1;
    e->callbackDue = 0;
    if ((mode & 7) > kModeSingle) e->nonexistCount = 0;
    e->userData = userData;
    e->refForm = userData != nullptr ? 1 : 0;
    e->linkId = lid;
    e->callback = relinkedCallback(e, callback);
    if (unqueueable || grouped) e->queueDepth = 0;
    enterRelinkedLink(e, bitfieldMember ? callerOut : nullptr);
    if ((mode & kModeUseOnError) && inBytes > 0 && e->dataIn != nullptr) {
        // The input stands in for the output after repeated time-outs; one
        // shorter than an error value is padded with zeros.
        unsigned char value[sizeof e->errorValue] = {};
        std::memcpy(value, e->dataIn, std::min<size_t>(sizeof value, e->inputBytes));
        PutLnkErrorValue(lid, value);
    }
    const bool suppressHeartbeats =
        (mode & 7) == kModeDataChange && SystemSuppressHeartbeatNotification.load() != 0;
    if (!unqueueable && ((mode & kModeNoDuplicates) || suppressHeartbeats) && outBytes > 0 &&
        e->lastData == nullptr)
        e->lastData = static_cast<char*>(calloc(1, static_cast<size_t>(outBytes)));
    if (useConnectedSockets.load() && !(mode & kModeStream)) mode |= kModeConnect;
    // An answer of more datagrams than the consumer socket can hold comes
    // over a connection: as a burst of datagrams most of it would be lost.
    if (!(mode & (kModeConnect | kModeStream | kModeNetwork)) && (mode & 0xffff) != kModeRegister &&
        !consumerHoldsAnswer(outBytes))
        mode |= kModeConnect;
    if (mode & kModeNetwork) {
        if (FecTbl != nullptr && e->fecIndex >= 0 && e->fecIndex < numFecTblEntries.load())
            FecTbl[e->fecIndex].TransProt = gAfInet.load() == AF_INET6 ? 512 : 8;
        mode &= ~kModeConnect;
    }
    // A caller that waits is marked before the link is live: a resend by
    // another thread's cycle may deliver the answer before the caller waits.
    // WAIT, or SYNC access on a wildcard link, makes the attach wait for
    // the first result.
    // A link that joins another waits for that link's answer as well: it
    // is told with its parent (a fresh dependent has been told of nothing).
    const bool waitAsked = (mode & kModeWait) || (wildcard && e->parentLink <= 0 && (access & 8));
    const bool dependent = e->parentLink > 0;
    if ((!dependent && callback == _cbExecLink) ||
        (waitAsked && !e->notified && !gIsInsideNotifyClient.load() && (!dependent || e->completions.load() == 0)))
        e->syncWait.store(1);
    e->mode.store(static_cast<uint16_t>(mode));
    if ((mode & kModeNetwork) && (mode & 7) > kModeSingle) joinServerMulticastGroup(e);

    ConTblEntry* parent = e->parentLink > 0 ? linkEntry(e->parentLink) : nullptr;
    const int parentMode = parent != nullptr ? parent->mode.load() & 7 : kModeCancel;
    if (parent != nullptr && !e->notified && parent->notified &&
        (parentMode == kModeSingle || parentMode == kModeCancel)) {
        // The call this link joined was answered before the link could be
        // told: its data sit in that caller's buffer, which may be in use
        // again. The caller asks again once that call is over (126, the
        // answer of a call still under way); no refusal to enter.
        removeDependentLink(lid);
        letGoOfCallersBuffer(e);
        e->syncWait.store(0);
        e->callerHolds.store(0);
        return -126;
    } else if (e->parentLink > 0) {
        e->mode.store(kModeRegister);
        e->heartbeat.store(0);
        // A call's answer reaches the links that joined it only through
        // its notification: its buffer is its caller's.
        const bool call = parentMode == kModeSingle || parentMode == kModeCancel;
        if (parent != nullptr && !call) {
            // A link told of a completion since it joined holds its data
            // already; the parent's buffer may be its caller's again.
            // Under the link's claim: from the moment it joined, the
            // parent's notifier may tell it (copy and call back) on another
            // thread, and a link it tells now gets the data there.
            if (!e->notified) {
                const Claim first = claimNotification(e);
                if (first == Claim::Taken && !e->notified) {
                    takeParentCompletion(e, parent);
                    copyDpdData(e, parent);
                }
                releaseNotification(e, first);
            }
            if ((callback == _cbExecLink || (mode & 7) != kModeSingle) && parent->notified) {
                // Told here unless another thread tells it now (its parent's
                // next answer): that one counts it as told once it is done.
                const Claim claim = claimNotification(e);
                e->pending = 1;
                parent->callbackDue = 0;
                if (claim != Claim::Refused) {
                    e->notified = 1;
                    NotifyClient(lid, parent->linkStatus);
                }
                releaseNotification(e, claim);
            } else if ((mode & 7) == kModeSingle && parent->notified) {
                // Its data is complete: the cycle delivers it.
                e->callbackDue = 1;
                if (e->linkStatus != 147) e->mode.store(kModeCancel);
            }
        }
    }
    if (wildcard && e->parentLink <= 0 && e->wcEntry == nullptr) {
        const int code = assignWildcardLink(lid);
        if (code != 0) {
            _closeLink(lid);
            letGoOfCallersBuffer(e);
            return failed(code, lid);
        }
    }
    if (grouped && !e->grouped && getGrpTblEntry(callback) != nullptr && addLinkToGroup(lid) == 0 && syncStart)
        e->callbackGroup->state = 1;
    // A dependent told of an error by now is not notified again.
    const auto untold = [e, dependent] { return !e->notified && (!dependent || e->completions.load() == 0); };
    const bool waits = waitAsked && untold();
    if (dependent && !waits) e->syncWait.store(0);
    if (e->heartbeat.load() == kHeartbeatAttaching) e->heartbeat.store(kHeartbeatSend);

    int code = 0;
    if (waits) {
        e->nonexistCount = -1;
        if (gIsInsideNotifyClient.load()) {
            e->linkStatus = 92;
        } else if (awaitSyncLink(lid, 2 * interval) != 0) {
            e->linkStatus = 45;
        }
        if (untold()) NotifyClient(lid, e->linkStatus);
        code = e->linkStatus;
    } else {
        ReturnToClientCycle.fetch_add(1);
        gLinksToSend.fetch_add(1);
    }
    traceLink(lid, "attachLink", "link has been made");
    // The link's own mode: a dependent was made a REGISTER link above.
    if (e->mode.load() == kModeRegister || isENSCall(fullName)) return lid;
    // The intake rewrites the id under the data lock as it relinks the link.
    int cbIdNow = lid;
    if (LockLinkData() == 0) {
        cbIdNow = e->cbId;
        UnlockLinkData();
    }
    m = AttachMessage{code, {}, {}, outBytes, inBytes, (access & 2) != 0, mode, interval, cbIdNow, lid};
    copyText(m.name, sizeof m.name, fullName);
    copyText(m.property, sizeof m.property, prp);
    // A synchronous call's request is about to go out: its message is
    // entered while the answer travels.
    if (callback == _cbExecLink && !waits) {
        enterDeferredLinkMessage();
        tDeferred = m;
        tHasDeferred = true;
    } else {
        enterAttachMessage(m);
    }
    return lid;
}

void enterDeferredLinkMessage()
{
    if (!tHasDeferred) return;
    tHasDeferred = false;
    enterAttachMessage(tDeferred);
}
