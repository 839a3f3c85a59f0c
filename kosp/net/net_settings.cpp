/*
 * Keeps the process-wide network settings (address family, ports, buffer sizes, multicast groups
 * and masks) and turns them into group addresses and socket options. Plain numbers are atomics,
 * while the group texts, the mask list and the multicast interface are changed under gLock.
 * initIpFromEnv loads the configuration once from environment variables and CSV files, through the
 * same setters that callers use. fixMcastHaddr and GetMCastMask then choose a group from the mask
 * list or fall back to the default one, and the attach and detach calls apply a group to a socket.
 */
#include "kosp/net/net_settings.h"
#include "kosp/net/net_reset.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/net/csv.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/tcp_buckets.h"

// Family, address length and loopback text belong together: inetAddressFromText parses in gAfInet
// but copies gInAdrLen bytes, so changing one without the other would cut an address or copy too
// much.
std::atomic<int> gAfInet{AF_INET};
std::atomic<int> gInAdrLen{4};
std::atomic<const char*> gLoopbackAddr{"127.0.0.1"};
std::atomic<int> gtUDPPort{9003};
std::atomic<int> gtStrmPort{10003};
std::atomic<int> gtTCPPort{8503};
std::atomic<int> gtPipePort{10503};
std::atomic<int> gtNetSrvPort{9002};
std::atomic<int> gtGCastPort{8004};
std::atomic<int> gtMCastPort{9503};
std::atomic<int> gtUDPClnPort{8050};
// Nonzero makes GetMCastMask compare two leading address bytes instead of one, and makes
// applyMcstAddr leave the group's second byte alone.
std::atomic<int> gMultiCastUseLegacyRules{0};
std::atomic<int> gtMCastTTL{16};
std::atomic<int> gPacketMtu{1472};
std::atomic<int> max_udpsndbuf{32768};
// A size equal to its default counts as not configured: connectionBufferSpace then reports 0, and
// initSockBufferSizeFromEnv looks at the environment only while max_clnrcvbuf or max_srvsndbuf
// still has it.
std::atomic<int> max_clnrcvbuf{kDefaultRecvBufferSpace};
std::atomic<int> max_srvrcvbuf{kDefaultRecvBufferSpace};
std::atomic<int> max_clnsndbuf{kDefaultSendBufferSpace};
std::atomic<int> max_srvsndbuf{kDefaultSendBufferSpace};
// Starts at 1, so reAttachToServiceGroup does nothing until this is cleared.
std::atomic<int> inhibitReattachToServiceGroup{1};
std::atomic<int> gSystemRunningStandAlone{0};
std::atomic<int> gInitIPClientDone{0};
std::atomic<int> netSrvSck{0};
// Interface for IPv4 joins when gMCastIfAddr is empty.
char gtEthrAddr[40] = "";
unsigned char tEthrAddr[16] = {};
unsigned char tNetSrvAddr[16] = {};

namespace {

constexpr const char* kNetSrvAddr4 = "239.1.1.2";
constexpr const char* kNetSrvAddr6 = "ff05::0:0:0:0:1:1:2";
constexpr const char* kMCastAddr4 = "239.1.1.1";
constexpr const char* kMCastAddr6 = "ff05::";
constexpr const char* kMCastAddrLegacy = "238.1.1.1";

// The group texts and the mask list, under one lock: configuration calls
// may come from any thread while the transport reads them.
std::mutex gLock;
char gNetSrvAddrBuffer[41] = "239.1.1.2";
char gtMCastAddrBuffer[41] = "";    // set through SetMCastAddr
char gLegacyAddrBuffer[41] = "";
// The pointers decide which text is in force. gtMCastAddr stays on a constant until _setMcstAdr
// points it at a buffer, so filling a buffer alone changes nothing.
const char* gtNetSrvAddr = gNetSrvAddrBuffer;
const char* gtMCastAddr = kMCastAddr4;
const char* gtMCastAddrLegacy = kMCastAddrLegacy;
// Order matters: lookups take the first entry that matches.
std::vector<MCastAddrLstEntry> gtMCastAddrLst;
char gMCastIfAddr[40] = "";

// Once flags taken with exchange(1), so that only the first caller does the work; resetNetSettings
// clears them.
std::atomic<int> gInitIpFromEnvDone{0};
std::atomic<int> gInitSockBufferDone{0};
std::atomic<int> gInitAddrPortsDone{0};
std::atomic<time_t> gLastServiceRejoin{0};

// A port below 1024 answers 72 and leaves the setting as it was: 1023 is refused, 1024 is stored.
int portSetting(std::atomic<int>& setting, int port)
{
    if (port < 1024) return 72;
    setting.store(port);
    return 0;
}

// The cast is needed because isxdigit is undefined for a negative char.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isIpv4on6(const char* text)
{
    if (std::strncmp(text, "::ffff:", 7) != 0) return false;
    const char* p = text + 7;
    int dots = 0;
    const char* third = nullptr;
    for (; *p != 0; ++p)
        if (*p == '.' && ++dots == 3) third = p;
    return dots == 3 && third[1] != 0;
}

// The buffer must have room for 41 characters; longer text is cut at 40.
void copyText40(char* buffer, const char* text)
{
    std::snprintf(buffer, 41, "%.40s", text);
}

void logFamily(bool v6) { feclog("INET family set to %s", v6 ? "IPv6" : "IPv4"); }

// Takes gLock itself, and std::mutex is not recursive, so a caller must not hold it. The group
// texts set before are replaced by the IPv6 defaults, so addresses have to be configured after the
// switch.
void selectIPv6()
{
    std::lock_guard<std::mutex> lock(gLock);
    gAfInet.store(AF_INET6);
    copyText40(gNetSrvAddrBuffer, kNetSrvAddr6);
    gtNetSrvAddr = gNetSrvAddrBuffer;
    gtMCastAddr = kMCastAddr6;
    gInAdrLen.store(16);
    gLoopbackAddr.store("::1");
}

// The receive pair from R (and the server's own value when given), the send
// pair from S; every floor compares unsigned.
void deriveReceive(unsigned clientReceive, unsigned serverReceive)
{
    const unsigned r = clientReceive < 4096u ? 4096u : clientReceive;
    max_clnrcvbuf.store(static_cast<int>(r));
    // Without a size of its own the server gets half of a client size above 131072, else the same
    // size: 262144 gives 131072, while 100000 stays 100000.
    unsigned s = serverReceive != 0 ? serverReceive : (r > 131072u ? r / 2 : r);
    // Matters for a size given by the caller, such as 1000; a derived one is already at least
    // 4096.
    if (s < 4096u) s = 4096u;
    max_srvrcvbuf.store(static_cast<int>(s));
    feclog("client socket recv buffer space set to %d bytes", max_clnrcvbuf.load());
    feclog("server socket recv buffer space set to %d bytes", max_srvrcvbuf.load());
}

// Starts from the server's size, the reverse of the receive pair. Without a client value a server
// size of 200000 gives the client 100000, while 65536 is used for both.
void deriveSend(unsigned serverSend, unsigned clientSend)
{
    const unsigned s = serverSend < 4096u ? 4096u : serverSend;
    max_srvsndbuf.store(static_cast<int>(s));
    const unsigned c = clientSend != 0 ? clientSend : (s > 65536u ? s / 2 : s);
    max_clnsndbuf.store(static_cast<int>(c));
    feclog("client socket send buffer space set to %d bytes", max_clnsndbuf.load());
    feclog("server socket send buffer space set to %d bytes", max_srvsndbuf.load());
}

bool isAllZero(const unsigned char* a, int n)
{
    for (int i = 0; i < n; ++i)
        if (a[i] != 0) return false;
    return true;
}

// Joins or leaves with the family's option.
int changeMembership(int socket, const unsigned char* group, bool join)
{
    // Read once, so that the request structure and the socket option belong to the same family
    // even if the setting changes meanwhile.
    const int family = gAfInet.load();
    if (family == AF_INET) {
        ip_mreq m{};
        std::memcpy(&m.imr_multiaddr, group, 4);
        char interface[40];
        {
            // The text is copied under the lock, so the socket call below runs without holding it.
            std::lock_guard<std::mutex> lock(gLock);
            std::snprintf(interface, sizeof interface, "%s", gMCastIfAddr[0] ? gMCastIfAddr : gtEthrAddr);
        }
        // An empty or unparsable interface text falls back to INADDR_ANY, which leaves the choice
        // of interface to the system.
        if (interface[0] == 0 || inet_pton(AF_INET, interface, &m.imr_interface) != 1)
            m.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    if (family == AF_INET6) {
        ipv6_mreq m{};
        std::memcpy(&m.ipv6mr_multiaddr, group, 16);
        // Index 0 lets the system choose the interface; gMCastIfAddr is an IPv4 text and plays no
        // part here.
        m.ipv6mr_interface = 0;
        return setsockopt(socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m, sizeof m);
    }
    return 0;
}

// A mask rule's item into an entry; false when either text is invalid.
bool fillMaskEntry(MCastAddrLstEntry& e, const std::string& address, const std::string& pattern)
{
    copyText40(e.addressText, address.c_str());
    copyText40(e.patternText, pattern.c_str());
    // Both texts must parse in the family now selected, so an IPv6 rule is refused under IPv4
    // although isValidAddressText accepts either form.
    return inetAddressFromText(e.addressText, e.address) == 0 && inetAddressFromText(e.patternText, e.pattern) == 0;
}

// The two checks answer 0 for a valid text, and one of them is enough, whatever family is
// selected.
bool isValidAddressText(const char* text)
{
    return isInvalidIpV4Addr(text) == 0 || isInvalidIpV6Addr(text) == 0;
}

} // namespace

const char* GetNetSrvAddr()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gtNetSrvAddr;
}

// The result may point into a buffer that a later SetMCastAddr rewrites, so a caller that needs
// the text for longer has to copy it.
const char* GetMCastAddr()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gtMCastAddr;
}

const char* GetGCastAddr() { return GetMCastAddr(); }

const char* GetMCastAddrLegacy()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gtMCastAddrLegacy;
}

// Null or an empty text clears the interface; any other text must look like an IPv4 address, else
// the answer is 72 and the old one stays.
int SetMulticastInterface(const char* address)
{
    if (address != nullptr && address[0] != 0 && isInvalidIpV4Addr(address) != 0) return 72;
    std::lock_guard<std::mutex> lock(gLock);
    std::snprintf(gMCastIfAddr, sizeof gMCastIfAddr, "%s", address != nullptr ? address : "");
    return 0;
}

const char* GetMulticastInterface() { return gMCastIfAddr; }

void setMulticastSendInterface(int socket)
{
    // Loads the configuration first, so that KOSP_MCAST_INTERFACE counts even when this is the
    // first network call.
    initIpFromEnv();
    if (gAfInet.load() != AF_INET) return;
    in_addr interface{};
    {
        std::lock_guard<std::mutex> lock(gLock);
        // With no interface configured the socket keeps the system's choice; unlike a join,
        // sending does not fall back to gtEthrAddr.
        if (gMCastIfAddr[0] == 0 || inet_pton(AF_INET, gMCastIfAddr, &interface) != 1) return;
    }
    setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
}

// Every family but AF_INET6 selects IPv4. The answer is the family now in force, not an error
// number.
int SetAfInet(int family)
{
    if (family == AF_INET6) {
        selectIPv6();
    } else {
        gAfInet.store(AF_INET);
        gInAdrLen.store(4);
        gLoopbackAddr.store("127.0.0.1");
    }
    logFamily(family == AF_INET6);
    return gAfInet.load();
}

int GetAfInet() { return gAfInet.load(); }

int SetPacketMTU(int bytes)
{
    if (bytes > 65536) return 72;
    // Zero or less is stored as 0, and 1 to 512 become 512; larger values up to 65536 are kept.
    gPacketMtu.store(bytes <= 0 ? 0 : (bytes <= 512 ? 512 : bytes));
    feclog("packet MTU set to %d", gPacketMtu.load());
    // Keeps room for two packets in the UDP send buffer: with 32768 bytes an MTU of 20000 exceeds
    // the half, 16384, and raises the buffer to 40000. Once gInitIPClientDone is set the buffer
    // size is left alone.
    if (!gInitIPClientDone.load() && gPacketMtu.load() > max_udpsndbuf.load() / 2) {
        const int size = 2 * gPacketMtu.load();
        max_udpsndbuf.store(size < 4096 ? 4096 : size);
        feclog("udp client socket send buffer space set to %d bytes", max_udpsndbuf.load());
    }
    return 0;
}

int GetPacketMTU() { return gPacketMtu.load(); }

int _SystemAssignUdpSendBufferSpace(int bytes)
{
    max_udpsndbuf.store(static_cast<unsigned>(bytes) < 4096u ? 4096 : bytes);
    feclog("udp client socket send buffer space set to %d bytes", max_udpsndbuf.load());
    return 0;
}

// A 0 leaves that direction untouched. Any other value sets both ends: 262144 for receive gives
// the client 262144 and the server 131072.
int _SystemAssignBufferSpace(int receiveBytes, int sendBytes)
{
    if (receiveBytes != 0) deriveReceive(static_cast<unsigned>(receiveBytes), 0);
    if (sendBytes != 0) deriveSend(static_cast<unsigned>(sendBytes), 0);
    return 0;
}

int _SystemAssignBufferSpaceEx(int clientReceive, int serverReceive, int clientSend, int serverSend)
{
    // deriveReceive writes both sizes, so when only the server's is given the client's current
    // size is passed in to keep it.
    if (clientReceive != 0 || serverReceive != 0)
        deriveReceive(static_cast<unsigned>(clientReceive != 0 ? clientReceive : max_clnrcvbuf.load()),
                      static_cast<unsigned>(serverReceive));
    // The same for sending, where the server's current size is the one kept when only the client's
    // is given.
    if (clientSend != 0 || serverSend != 0)
        deriveSend(static_cast<unsigned>(serverSend != 0 ? serverSend : max_srvsndbuf.load()),
                   static_cast<unsigned>(clientSend));
    return 0;
}

// The parameter's address tells receive from send, so callers must pass the global setting itself;
// a copy would be compared with the send default. The answer is 0 for a size still at its default.
int connectionBufferSpace(const std::atomic<int>& setting)
{
    const bool receive = &setting == &max_clnrcvbuf || &setting == &max_srvrcvbuf;
    const int value = setting.load();
    return value == (receive ? kDefaultRecvBufferSpace : kDefaultSendBufferSpace) ? 0 : value;
}

int SetSrvUDPPort(int port) { return portSetting(gtUDPPort, port); }
int GetSrvUDPPort() { return gtUDPPort.load(); }
int SetSrvTCPPort(int port) { return portSetting(gtTCPPort, port); }
int GetSrvTCPPort() { return gtTCPPort.load(); }
int SetGCastPort(int port) { return portSetting(gtGCastPort, port); }
int GetGCastPort() { return gtGCastPort.load(); }
int SetMCastPort(int port) { return portSetting(gtMCastPort, port); }
int GetMCastPort() { return gtMCastPort.load(); }
int SetClnUDPPort(int port) { return portSetting(gtUDPClnPort, port); }
int GetClnUDPPort() { return gtUDPClnPort.load(); }
int SetNetSrvPort(int port) { return portSetting(gtNetSrvPort, port); }
int GetNetSrvPort() { return gtNetSrvPort.load(); }

int SetNetSrvAddr(const char* address)
{
    if (address == nullptr || address[0] == 0) return 20;
    if (!isValidAddressText(address)) return 72;
    std::lock_guard<std::mutex> lock(gLock);
    copyText40(gNetSrvAddrBuffer, address);
    gtNetSrvAddr = gNetSrvAddrBuffer;
    return 0;
}

// Keeps a pointer to buffer, so it must stay valid as long as the setting is in use and hold 41
// characters. A null or empty text answers 20 and a malformed one 72, both before anything is
// changed.
int _setMcstAdr(const char* text, char* buffer, int legacy)
{
    if (text == nullptr || text[0] == 0) return 20;
    if (!isValidAddressText(text)) return 72;
    {
        std::lock_guard<std::mutex> lock(gLock);
        copyText40(buffer, text);
        (legacy ? gtMCastAddrLegacy : gtMCastAddr) = buffer;
    }
    feclog("assign %sserver multicast address to %s", legacy ? "legacy " : "", text);
    return 0;
}

int SetMCastAddr(const char* address) { return _setMcstAdr(address, gtMCastAddrBuffer, 0); }
int SetGCastAddr(const char* address) { return SetMCastAddr(address); }
int SetMCastAddrLegacy(const char* address) { return _setMcstAdr(address, gLegacyAddrBuffer, 1); }

int SetMCastMask(const char* rule)
{
    if (rule == nullptr || rule[0] == 0) return 20;
    if (std::strlen(rule) > 1024) return 26;
    std::vector<MCastAddrLstEntry> list;
    const std::string text(rule);
    size_t start = 0;
    // After the last item start is one past the size, which ends the loop. The equal case gives a
    // trailing comma an empty last item, which is reported as invalid.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;
        const size_t bar = item.find('|');
        const std::string address = item.substr(0, bar);
        std::string pattern;
        if (bar != std::string::npos) {
            pattern = item.substr(bar + 1);
            if (!isValidAddressText(pattern.c_str())) {
                feclogEx(2, "assign multicast address pattern %.40s is invalid", pattern.c_str());
                // A bad item is logged and left out while the others still count, so the call
                // answers 0 even then.
                continue;
            }
        } else {
            pattern = getMyIpAddrText();
        }
        if (!isValidAddressText(address.c_str())) {
            feclogEx(2, "assign multicast address %.40s is invalid", address.c_str());
            continue;
        }
        MCastAddrLstEntry e{};
        if (!fillMaskEntry(e, address, pattern)) {
            feclogEx(2, "assign multicast address %.40s is invalid", address.c_str());
            continue;
        }
        feclog("set server multicast address mask for pattern %.40s to %.40s", e.addressText, e.patternText);
        list.push_back(e);
    }
    // The list is built without the lock and put in place whole, so readers see either the old
    // rules or the new. If no item was valid the list ends up empty.
    std::lock_guard<std::mutex> lock(gLock);
    gtMCastAddrLst = std::move(list);
    return 0;
}

int SetGCastMask(const char* rule) { return SetMCastMask(rule); }

// Falls back to the default group when the address is null or does not parse in the current
// family, when there are no rules, or when none matches.
const char* GetMCastMask(const char* address)
{
    std::lock_guard<std::mutex> lock(gLock);
    if (address == nullptr || gtMCastAddrLst.empty()) return gtMCastAddr;
    unsigned char numeric[16] = {};
    const int family = gAfInet.load();
    if (inet_pton(family, address, numeric) != 1) return gtMCastAddr;
    const int n = gMultiCastUseLegacyRules.load() ? 2 : 1;
    for (const MCastAddrLstEntry& e : gtMCastAddrLst)
        if (std::memcmp(e.address, numeric, static_cast<size_t>(n)) == 0) return e.addressText;
    return gtMCastAddr;
}

const char* GetGCastMask(const char* address) { return GetMCastMask(address); }

int SetMCastTTL(int hops)
{
    if (hops <= 0) return 72;
    gtMCastTTL.store(hops);
    feclog("multicast TTL set to %d", hops);
    return 0;
}

int GetMCastTTL() { return gtMCastTTL.load(); }
void SetUseMCastLegacyRules(int flag) { gMultiCastUseLegacyRules.store(flag); }
int GetUseMCastLegacyRules() { return gMultiCastUseLegacyRules.load(); }
void SetSufferInSilence(int flag) { gSufferInSilence.store(flag); }

int isInvalidIpV4Addr(const char* text)
{
    if (text == nullptr || text[0] == 0) return 20;
    if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '.') return 72;
    int dots = 0;
    for (int i = 0; i < 16 && text[i] != 0 && text[i] != ':' && text[i] != '|'; ++i) {
        if (text[i] == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return 72;
    }
    return dots == 3 ? 0 : 72;
}

int isInvalidIpV6Addr(const char* text)
{
    if (text == nullptr || text[0] == 0) return 20;
    // Must come before the loop, whose hex check would refuse the dots of this form.
    if (isIpv4on6(text)) return 0;
    int colons = 0;
    bool doubleColon = false;
    for (int i = 0; i < 40 && text[i] != 0 && text[i] != '|'; ++i) {
        if (text[i] == ':') {
            ++colons;
            // A "::" stands for left-out zero groups, so "ff05::1:2" passes with few colons, while
            // "ab:cd" answers 72.
            if (i > 0 && text[i - 1] == ':') doubleColon = true;
        } else if (!isHex(text[i])) {
            return 72;
        }
    }
    return doubleColon || colons >= 8 ? 0 : 72;
}

// Writes out only on success, and then 4 or 16 bytes by family. Bytes beyond that are not touched,
// so callers with a 16-byte field zero it first.
int inetAddressFromText(const char* text, unsigned char* out)
{
    if (text == nullptr || text[0] == 0) return 72;
    char copy[41];
    const size_t n = strnlen(text, 40);
    std::memcpy(copy, text, n);
    copy[n] = 0;
    if (char* bar = std::strchr(copy, '|')) *bar = 0;
    unsigned char numeric[16] = {};
    if (inet_pton(gAfInet.load(), copy, numeric) != 1) return 72;
    std::memcpy(out, numeric, static_cast<size_t>(gInAdrLen.load()));
    return 0;
}

InAddr16 fixMcastHaddr(const unsigned char* hostAddress, int legacy)
{
    InAddr16 result{};
    const int length = gInAdrLen.load();
    std::memcpy(result.bytes, hostAddress, static_cast<size_t>(length));
    unsigned char base[16] = {};
    // Held to the end, because both the default group text and the mask list are read.
    std::lock_guard<std::mutex> lock(gLock);
    inet_pton(gAfInet.load(), legacy ? gtMCastAddrLegacy : gtMCastAddr, base);
    const int n = legacy ? 2 : 1;
    for (const MCastAddrLstEntry& e : gtMCastAddrLst) {
        // A row whose address did not convert maps no host.
        if (isAllZero(e.address, length)) continue;
        if (std::memcmp(e.pattern, hostAddress, static_cast<size_t>(n)) == 0) {
            std::memcpy(base, e.address, 16);
            break;
        }
    }
    // For IPv6 the first 8 bytes come from the group and the last 8 stay the host's.
    std::memcpy(result.bytes, base, static_cast<size_t>(length == 16 ? 8 : n));
    return result;
}

int applyMcstAddr(int family, unsigned char* group, const unsigned char* hostAddress)
{
    if (family == AF_INET6) {
        std::memcpy(group + 1, hostAddress + 1, 15);
    } else if (family == AF_INET) {
        if (!gMultiCastUseLegacyRules.load()) group[1] = hostAddress[1];
        group[2] = hostAddress[2];
        group[3] = hostAddress[3];
    } else {
        return 69;
    }
    return 0;
}

int applyBcstAddr(int family, const unsigned char* address, unsigned char* broadcast)
{
    std::memcpy(broadcast, address, 16);
    if (family == AF_INET) {
        broadcast[3] = 255;
        return 0;
    }
    return 69;
}

int isMCastPort(int port) { return port == gtMCastPort.load() || port == gtGCastPort.load() || port == gtNetSrvPort.load(); }

int attachPortToMulticastGroup(int socket, int port, const unsigned char* group, const char* caption)
{
    (void)port;
    if (group == nullptr || isAllZero(group, gInAdrLen.load())) return 138;
    // When the hook reports a user already, the join is skipped and counts as success.
    if (kosp::hooks::multicastGroupUsers(socket, group, 1) >= 1) return 0;
    const int rc = changeMembership(socket, group, true);
    feclog("joining %s multicast group : %s", caption != nullptr ? caption : "unknown", rc == 0 ? "success" : "failed");
    if (rc != 0) {
        rprtSckErr("attachPortToMulticastGroup", "setsockopt", socket, -1, 0, nullptr);
        return 137;
    }
    return 0;
}

int detachPortFromMulticastGroup(int socket, int port, const unsigned char* group, const char* caption)
{
    (void)port;
    if (group == nullptr || isAllZero(group, gInAdrLen.load())) return 138;
    // With two or more users reported the membership stays, so that the others keep receiving; the
    // group is left only below that.
    if (kosp::hooks::multicastGroupUsers(socket, group, 0) >= 2) return 0;
    const int rc = changeMembership(socket, group, false);
    feclog("detaching from %s multicast group : %s", caption != nullptr ? caption : "unknown",
           rc == 0 ? "success" : "failed");
    return rc == 0 ? 0 : 137;
}

// Renews the membership of the service socket at most once in 300 seconds; a last time of 0 lets
// the first call through.
void reAttachToServiceGroup()
{
    if (inhibitReattachToServiceGroup.load() || netSrvSck.load() <= 0) return;
    const time_t now = time(nullptr);
    const time_t last = gLastServiceRejoin.load();
    if (last != 0 && now - last < 300) return;
    // Stored before the attempt, so a failed one also waits 300 seconds for the next.
    gLastServiceRejoin.store(now);
    // The leave comes first because the system refuses to join a group the socket already belongs
    // to. Its result is not needed: the join follows either way.
    changeMembership(netSrvSck.load(), tNetSrvAddr, false);
    attachPortToMulticastGroup(netSrvSck.load(), gtNetSrvPort.load(), tNetSrvAddr, "services");
}

void initSockBufferSizeFromEnv()
{
    if (gInitSockBufferDone.exchange(1)) return;
    // The variables are read only while the size is still the default, so a size assigned earlier
    // by a call wins over the environment.
    const char* receiveText =
        max_clnrcvbuf.load() == kDefaultRecvBufferSpace ? std::getenv("KOSP_RECV_BUFFER_SIZE") : nullptr;
    const char* sendText =
        max_srvsndbuf.load() == kDefaultSendBufferSpace ? std::getenv("KOSP_SEND_BUFFER_SIZE") : nullptr;
    if (receiveText == nullptr && sendText == nullptr) return;
    const auto receive = receiveText != nullptr ? static_cast<int>(std::strtol(receiveText, nullptr, 0)) : 0;
    const auto send = sendText != nullptr ? static_cast<int>(std::strtol(sendText, nullptr, 0)) : 0;
    // A text that gives 0, such as one without a number, is ignored. With only the send variable
    // set, the receive pair is derived again from the current client size.
    if (receiveText != nullptr ? receive != 0 : true)
        deriveReceive(static_cast<unsigned>(receiveText != nullptr ? receive : max_clnrcvbuf.load()), 0);
    if (sendText != nullptr ? send != 0 : true)
        deriveSend(static_cast<unsigned>(sendText != nullptr ? send : max_srvsndbuf.load()), 0);
    // Can only lower the UDP send buffer: from 32768, a value of 16384 brings it down to 16384,
    // while 65536 leaves it.
    if (sendText != nullptr && send < max_udpsndbuf.load()) {
        max_udpsndbuf.store(send < 4096 ? 4096 : send);
        feclog("udp client socket send buffer space set to %d bytes", max_udpsndbuf.load());
    }
}

void initIpFromEnv()
{
    if (gInitIpFromEnvDone.exchange(1)) return;
    if (const char* v = std::getenv("KOSP_STANDALONE")) gSystemRunningStandAlone.store(stricmp(v, "TRUE") == 0);
    // A host whose multicast must stay on one interface (a loopback-only
    // host, a test run) names it here: sends and joins then use it.
    if (const char* v = std::getenv("KOSP_MCAST_INTERFACE"); v != nullptr && SetMulticastInterface(v) != 0)
        feclogEx(2, "KOSP_MCAST_INTERFACE %.40s is not an IPv4 address: ignored", v);
    // The variable can only switch the rules on; a false value does not clear a flag set by a
    // call.
    if (const char* v = std::getenv("KOSP_LEGACY_MULTICAST"))
        if (strtobool(v)) gMultiCastUseLegacyRules.store(1);
    // Has to come before the addresses are read: selectIPv6 replaces the group texts, and mask
    // rules are parsed in the family selected at that time.
    if (const char* v = std::getenv("KOSP_IPV6")) {
        if (strtobool(v)) {
            selectIPv6();
            logFamily(true);
        }
    }
    if (const char* v = std::getenv("KOSP_NETWORKADDRESS_RESOLUTION"))
        kosp::hooks::setAllowNetworkAddressResolution(strtobool(v));
    initSockBufferSizeFromEnv();
    if (!gInitAddrPortsDone.exchange(1)) {
        // Files before environment, so that a valid address or a mask in the environment replaces
        // the one from a file.
        initAddrPortsFromCsv();
        initAddrPortsFromEnv();
    }
}

namespace {

char gAddressCell[40];
// This column holds the address of gAddressCell itself, while the mask columns below hold offsets
// into an MCastAddrLstEntry.
CsvColumn gSrvIPColumns[] = {
    {"ADDRESS", "", -1, 516, 40, reinterpret_cast<uintptr_t>(gAddressCell), nullptr, 0},
};
CsvColumn gIPMaskColumns[] = {
    {"ADDRESS", "", -1, 516, 40, offsetof(MCastAddrLstEntry, addressText), nullptr, 0},
    {"PATTERN", "", -1, 516, 40, offsetof(MCastAddrLstEntry, patternText), nullptr, 0},
};

} // namespace

CsvDb csvSrvIPDb = {gSrvIPColumns, 1, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, 0, 0};
CsvDb csvIPMaskDb = {gIPMaskColumns, 2, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr,
                     sizeof(MCastAddrLstEntry), 0};

int readSrvIPAddressFile(const char* directory, const char* fileName, char* out40)
{
    // The cell is shared by all reads, so it is cleared to keep an address of an earlier file from
    // showing up in this one.
    std::memset(gAddressCell, 0, sizeof gAddressCell);
    const int rc = csvReadFile(directory, fileName, &csvSrvIPDb, nullptr);
    if (rc == 0) std::memcpy(out40, gAddressCell, sizeof gAddressCell);
    return rc;
}

void initAddrPortsFromCsv()
{
    const char* home = kosp::hooks::kospHome();
    char dbPath[160];
    std::snprintf(dbPath, sizeof dbPath, "%s", GetFecHome());
    if (dbPath[0] != 0) assertPathDelimiter(dbPath, static_cast<int>(std::strlen(dbPath)));
    // One more than the 40 bytes copied, and zeroed, so the text is terminated even when the cell
    // is full.
    char address[41] = {};
    // Both files are tried, so a valid address in gcastaddr.csv replaces the one from
    // mcastaddr.csv.
    for (const char* file : {"mcastaddr.csv", "gcastaddr.csv"})
        if (readSrvIPAddressFile(dbPath, file, address) == 0) _setMcstAdr(address, gtMCastAddrBuffer, 0);

    struct Candidate {
        const char* directory;
        const char* file;
    } candidates[] = {{dbPath, "mcastmask.csv"}, {home, "mcastmask.csv"}, {dbPath, "gcastmask.csv"},
                      {home, "gcastmask.csv"}};
    bool read = false;
    // Here the first file that can be read wins and the rest are not opened; mcastmask.csv in
    // either directory goes before gcastmask.csv.
    for (const Candidate& c : candidates) {
        if (c.directory == nullptr) continue;
        if (csvReadFile(c.directory, c.file, &csvIPMaskDb, nullptr) == 0) {
            read = true;
            break;
        }
    }
    // Without a file the present list stays as it is.
    if (!read) return;
    auto* rows = static_cast<MCastAddrLstEntry*>(csvIPMaskDb.storage);
    std::vector<MCastAddrLstEntry> list;
    for (int i = 0; i < csvIPMaskDb.recordsRead; ++i) {
        MCastAddrLstEntry e{};
        std::memcpy(e.addressText, rows[i].addressText, sizeof e.addressText);
        std::memcpy(e.patternText, rows[i].patternText, sizeof e.patternText);
        char text[41];
        // A cell may fill its 40 characters without a terminator, so it is checked through a
        // terminated copy.
        std::snprintf(text, sizeof text, "%.40s", e.addressText);
        // An invalid address is only logged. The entry stays in the list with a zero address,
        // which fixMcastHaddr passes over.
        if (text[0] == 0 || !isValidAddressText(text) || inetAddressFromText(text, e.address) != 0)
            feclogEx(2, "assigned multicast address %.40s is invalid!", text);
        std::snprintf(text, sizeof text, "%.40s", e.patternText);
        // As in SetMCastMask, a missing pattern means this host's own address; it is stored in the
        // entry too, so listings show it.
        if (text[0] == 0) {
            std::snprintf(text, sizeof text, "%.40s", getMyIpAddrText());
            std::memcpy(e.patternText, text, sizeof e.patternText);
        }
        if (text[0] == 0 || !isValidAddressText(text) || inetAddressFromText(text, e.pattern) != 0)
            feclogEx(2, "assign multicast address pattern %.40s is invalid!", text);
        list.push_back(e);
    }
    free(csvIPMaskDb.storage);
    // Cleared after the free, because resetNetSettings frees the storage of this table again.
    csvIPMaskDb.storage = nullptr;
    std::lock_guard<std::mutex> lock(gLock);
    gtMCastAddrLst = std::move(list);
}

void initAddrPortsFromEnv()
{
    // The later name wins: a valid KOSP_GCAST_ADDR replaces KOSP_MCAST_ADDR, while an invalid one
    // is refused and leaves the earlier address.
    for (const char* name : {"KOSP_MCAST_ADDR", "KOSP_GCAST_ADDR"})
        if (const char* v = std::getenv(name)) _setMcstAdr(v, gtMCastAddrBuffer, 0);
    for (const char* name : {"KOSP_MCAST_MASK", "KOSP_GCAST_MASK"})
        if (const char* v = std::getenv(name)) SetMCastMask(v);
}

// Adds the source's descriptors to the target and keeps those already there. Working on the raw
// bytes avoids a test of each descriptor.
void FD_MERGE(const fd_set* source, fd_set* target)
{
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    auto* t = reinterpret_cast<unsigned char*>(target);
    for (size_t i = 0; i < sizeof(fd_set); ++i) t[i] |= s[i];
}

// Answers the full number of entries, which can exceed what was copied: with 70 entries and a
// capacity of 64 it fills 64 and answers 70. Callers must limit their loops to both numbers.
int getMCastAddrList(MCastAddrLstEntry* out, int capacity)
{
    std::lock_guard<std::mutex> lock(gLock);
    const int n = static_cast<int>(gtMCastAddrLst.size());
    for (int i = 0; i < n && i < capacity; ++i) out[i] = gtMCastAddrLst[static_cast<size_t>(i)];
    return n;
}

void freeMCastAddrList()
{
    {
        std::lock_guard<std::mutex> lock(gLock);
        // The swap with an empty vector releases the memory, which clear() would keep.
        std::vector<MCastAddrLstEntry>().swap(gtMCastAddrLst);
    }
    gInitAddrPortsDone.store(0);
}

int dumpMCastAddrList()
{
    ttyoutput("multicast address mappings (%s conditions)\n", gMultiCastUseLegacyRules.load() ? "legacy" : "modern");
    ttyoutput("default: %.40s -> %40s\n", getMyIpAddrText(), GetMCastAddr());
    // Works on a copy, so the lock is not held during output; at most 64 entries are shown.
    MCastAddrLstEntry entries[64];
    const int n = getMCastAddrList(entries, 64);
    for (int i = 0; i < n && i < 64; ++i)
        ttyoutput(" [%d]   : %.40s -> %40s\n", i, entries[i].patternText, entries[i].addressText);
    return 0;
}

int dumpSckSettings(int socket)
{
    int receive;
    int send;
    socketBufferSpace(socket, &receive, &send);
    ttyoutput("\tRCV buffer space : %d bytes\n", receive);
    ttyoutput("\tSND buffer space : %d bytes\n", send);
    return 0;
}

const char* getSckStr(int socket)
{
    // Each thread has its own buffer, but the next call on the same thread overwrites it, so two
    // results used in one output call would show the same number.
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "%d", socket);
    return text;
}

namespace kosp::net::detail {

// Repeats the start values of the definitions above, so a changed default must be changed in both
// places. The once flags are cleared too, which lets the next initIpFromEnv read the environment
// and files again.
void resetNetSettings()
{
    gAfInet = AF_INET;
    gInAdrLen = 4;
    gLoopbackAddr = "127.0.0.1";
    gtUDPPort = 9003;
    gtStrmPort = 10003;
    gtTCPPort = 8503;
    gtPipePort = 10503;
    gtNetSrvPort = 9002;
    gtGCastPort = 8004;
    gtMCastPort = 9503;
    gtUDPClnPort = 8050;
    gMultiCastUseLegacyRules = 0;
    gtMCastTTL = 16;
    gPacketMtu = 1472;
    max_udpsndbuf = 32768;
    max_clnrcvbuf = kDefaultRecvBufferSpace;
    max_srvrcvbuf = kDefaultRecvBufferSpace;
    max_clnsndbuf = kDefaultSendBufferSpace;
    max_srvsndbuf = kDefaultSendBufferSpace;
    inhibitReattachToServiceGroup = 1;
    gSystemRunningStandAlone = 0;
    gInitIPClientDone = 0;
    netSrvSck = 0;
    gInitIpFromEnvDone = 0;
    gInitSockBufferDone = 0;
    gInitAddrPortsDone = 0;
    gLastServiceRejoin = 0;
    std::memset(gtEthrAddr, 0, sizeof gtEthrAddr);
    std::memset(tEthrAddr, 0, sizeof tEthrAddr);
    std::memset(tNetSrvAddr, 0, sizeof tNetSrvAddr);
    std::lock_guard<std::mutex> lock(gLock);
    copyText40(gNetSrvAddrBuffer, kNetSrvAddr4);
    gtNetSrvAddr = gNetSrvAddrBuffer;
    gtMCastAddr = kMCastAddr4;
    gtMCastAddrLegacy = kMCastAddrLegacy;
    gtMCastAddrBuffer[0] = 0;
    gLegacyAddrBuffer[0] = 0;
    gtMCastAddrLst.clear();
    gMCastIfAddr[0] = 0;
    // Drops the rows and the state left by an earlier read; free accepts the null storage of a
    // table not in use.
    for (CsvDb* db : {&csvSrvIPDb, &csvIPMaskDb}) {
        free(db->storage);
        db->storage = nullptr;
        db->flags = 0;
        db->numRecords = 0;
    }
}

} // namespace kosp::net::detail
