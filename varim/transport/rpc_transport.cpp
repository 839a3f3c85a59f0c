/*
 * Carries one procedure call to a server over ONC RPC and turns its outcome into an output value.
 * Control runs from rpc_request through rpc_call to call_once; a record without a handle gets
 * RPC_FAILED there, so rpc_connect has to succeed first. The steps share the handle, the program
 * number and the version flag of RpcClientRecord, and that flag also picks the XDR filters for
 * encoding, decoding and freeing. Because rpc_connect changes the flag, a decoded result has to be
 * freed before a reconnect.
 */
#include "varim/transport/rpc_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "varim/transport/rpc_credentials.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_data_destination.h"

namespace varim {
namespace {

constexpr unsigned short port_mapper_port = 111;
constexpr int error_rpc = 102;

// The library takes filters as the generic xdrproc_t, while those used here are declared for their
// own block types. The cast ends the compiler's check that filter and block belong together, so
// param_filter and result_filter keep the pairing in one place.
template <typename Filter>
xdrproc_t as_xdrproc(Filter filter)
{
    return reinterpret_cast<xdrproc_t>(filter);
}

xdrproc_t param_filter(bool current)
{
    return current ? as_xdrproc(xdr_param_block) : as_xdrproc(xdr_param_block_old);
}

xdrproc_t result_filter(bool current)
{
    return current ? as_xdrproc(xdr_res_block) : as_xdrproc(xdr_res_block_old);
}

// Loopback names and numeric addresses need no configured interface; with
// AI_ADDRCONFIG they resolve to nothing on a host that has only loopback.
bool is_numeric_or_loopback(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return true;
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    static const char suffix[] = ".localhost";
    // sizeof counts the terminating zero, so n is 10. The size test asks for at least one
    // character before the suffix: "db.localhost" with 12 passes, ".localhost" alone does not.
    const std::size_t n = sizeof suffix - 1;
    return host.size() > n && strcasecmp(host.c_str() + host.size() - n, suffix) == 0;
}

void destroy_handle(CLIENT*& client)
{
    if (client == nullptr) return;
    // clnt_destroy leaves the authentication to its owner, and cl_auth is reached through the
    // handle, so it goes first.
    if (client->cl_auth != nullptr) {
        auth_destroy(client->cl_auth);
        client->cl_auth = nullptr;
    }
    clnt_destroy(client);
    client = nullptr;
}

// The client handle for the program's TCP port that the port mapper gave.
// The handle is made on the address already resolved (as clnt_create
// would, after asking rpcbind and the resolver once more, and without the
// small allocation that libtirpc's clnt_create loses on every handle).
CLIENT* create_tcp_client(const sockaddr_in& address, std::uint64_t program, unsigned long version)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // A privileged source port when the process may take one, as the
    // library's own client creation does.
    bindresvport(fd, nullptr);
    sockaddr_in server = address;
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return nullptr;
    }
    netbuf server_address{};
    server_address.maxlen = server_address.len = sizeof server;
    server_address.buf = &server;
    CLIENT* client = clnt_vc_create(fd, &server_address, static_cast<rpcprog_t>(program),
                                    static_cast<rpcvers_t>(version), 0, 0);
    if (client == nullptr) {
        close(fd);
        return nullptr;
    }
    // From here clnt_destroy also closes the socket. The failure paths above close fd themselves,
    // because no handle owns it yet.
    clnt_control(client, CLSET_FD_CLOSE, nullptr);
    return client;
}

enum clnt_stat call_once(CLIENT* client, bool current, int procedure, param_block* param,
                         res_block* result, std::int64_t call_timeout_ms)
{
    if (client == nullptr) return RPC_FAILED;
    if (call_timeout_ms < 0) call_timeout_ms = 0;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(call_timeout_ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((call_timeout_ms % 1000) * 1000);
    return clnt_call(client, static_cast<rpcproc_t>(procedure), param_filter(current),
                     reinterpret_cast<char*>(param), result_filter(current),
                     reinterpret_cast<char*>(result), timeout);
}

}  // namespace

bool rpc_touch(sockaddr_in* address, int /*unused*/)
{
    if (address == nullptr) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        close(fd);
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return false;
    }
    pollfd p{fd, POLLIN | POLLOUT | POLLERR, 0};
    int ready;
    // A signal ends poll early with EINTR; without the repeat a reachable host would count as
    // silent.
    do {
        ready = poll(&p, 1, rpc_probe_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    // poll returns the number of ready descriptors, so 0 is the time-out. revents is not examined,
    // which is why a refusal counts as an answer.
    return ready > 0;
}

// Codes outside the list, such as RPC_SUCCESS, RPC_AUTHERROR and RPC_CANTDECODERES, give 0.
int rpc_hard_error(int code)
{
    switch (code) {
        case RPC_CANTENCODEARGS:
        case RPC_CANTSEND:
        case RPC_CANTRECV:
        case RPC_TIMEDOUT:
        case RPC_VERSMISMATCH:
        case RPC_PROGUNAVAIL:
        case RPC_PROGVERSMISMATCH:
        case RPC_PROCUNAVAIL:
        case RPC_CANTDECODEARGS:
        case RPC_SYSTEMERROR:
        case RPC_UNKNOWNHOST:
        case RPC_PROGNOTREGISTERED:
        case RPC_FAILED:
        case RPC_UNKNOWNPROTO:
        case RPC_CANTCONNECT:
        case RPC_XPRTFAILED:
        case RPC_CANTCREATESTREAM:
            return 1;
        default:
            return 0;
    }
}

bool rpc_resolve_host(const std::string& host, sockaddr_in* address)
{
    if (address == nullptr || host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = is_numeric_or_loopback(host) ? 0 : AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    if (found->ai_addr != nullptr && found->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(address, found->ai_addr, sizeof(sockaddr_in));
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

bool rpc_connect(RpcClientRecord& record, std::mutex& state_mutex, const std::string& host, bool old)
{
    std::string server_host;
    std::uint64_t program = 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        server_host = host;
        program = record.rpc_program;
        // The flag changes even when a later step fails, so it tells the version last tried, not
        // that a connection exists.
        record.rpc_current_version = old ? 0 : 1;
    }
    // The old handle goes before the first step that can fail, so every false return below leaves
    // the record with a null handle.
    destroy_handle(record.rpc_client);

    sockaddr_in address{};
    if (!rpc_resolve_host(server_host, &address)) return false;

    address.sin_port = htons(port_mapper_port);
    // A silent host is given up here, before the port mapper query; the second probe does the same
    // ahead of the blocking connect in create_tcp_client.
    if (!rpc_touch(&address)) return false;

    const unsigned long version = old ? rpc_program_version_old : rpc_program_version_current;
    const unsigned short port = pmap_getport(&address, static_cast<unsigned long>(program), version, IPPROTO_TCP);
    if (port == 0) return false;

    address.sin_port = htons(port);
    if (!rpc_touch(&address)) return false;

    CLIENT* client = create_tcp_client(address, program, version);
    if (client == nullptr) return false;

    // Never call with the library's empty default authentication: without
    // credentials of the process there is no connection.
    AUTH* credentials = authvarim_create_default();
    if (credentials == nullptr) {
        clnt_destroy(client);
        return false;
    }
    // The handle comes with the library's own authentication, which would be lost when cl_auth is
    // overwritten. The record receives the handle only after this exchange.
    if (client->cl_auth != nullptr) auth_destroy(client->cl_auth);
    client->cl_auth = credentials;
    record.rpc_client = client;
    return true;
}

int rpc_call(RpcClientRecord& record, std::mutex& state_mutex, const std::string& host,
             param_block* param, res_block* result, int* status, int procedure,
             std::int64_t call_timeout_ms)
{
    int ignored = 0;
    if (status == nullptr) status = &ignored;
    *status = 0;
    std::memset(result, 0, sizeof *result);

    enum clnt_stat stat = call_once(record.rpc_client, record.rpc_current_version != 0, procedure, param,
                                    result, call_timeout_ms);
    // The result is freed first because rpc_connect with old set turns the version flag to 0, and
    // rpc_free would then walk a version 2 block with the older filter. The call is repeated once;
    // a second mismatch falls through to the failure return.
    if (stat == RPC_PROGVERSMISMATCH) {
        // An older server: speak program version 1 from now on.
        rpc_free(record, result);
        std::memset(result, 0, sizeof *result);
        if (!rpc_connect(record, state_mutex, host, true)) {
            *status = RPC_FAILED;
            return 0;
        }
        stat = call_once(record.rpc_client, false, procedure, param, result, call_timeout_ms);
    }
    if (stat != RPC_SUCCESS) {
        *status = static_cast<int>(stat);
        return 0;
    }
    if (procedure == rpc_procedure_get && result->data.error == 0 && result->data.data.type == DATA_IMAGE)
        result->data.data.u.d_image.header.image_flags |= 1;
    return 1;
}

int rpc_destroy(RpcClientRecord& record)
{
    destroy_handle(record.rpc_client);
    return 1;
}

void rpc_free(RpcClientRecord& record, res_block* result)
{
    if (result == nullptr) return;
    // The free pass needs no connection, so a result is released even after
    // the handle is gone.
    xdr_free(result_filter(record.rpc_current_version != 0), reinterpret_cast<char*>(result));
}

void rpc_set_error(EqData& output, int status, long now)
{
    const char* text = clnt_sperrno(static_cast<enum clnt_stat>(status));
    // The buffer has one byte more than strncpy may write and starts as zeros, so a text cut at 63
    // characters is still terminated.
    char message[rpc_error_text_length + 1] = {};
    if (text != nullptr) std::strncpy(message, text, rpc_error_text_length);

    // The reply keeps its event number; time, error word and value change.
    const EqDataBlock* current = output.data_block();
    EqDataBlock reply{};
    reply.event_id = current->event_id;
    std::memcpy(reply.reserved, current->reserved, sizeof reply.reserved);
    reply.time = now;
    // The low 16 bits hold the error and the status goes above them: RPC_TIMEDOUT (5) gives 5 *
    // 65536 + 102 = 327782. The mask keeps 14 bits of the status, so the sign bit stays clear.
    reply.error = static_cast<std::int32_t>((static_cast<std::uint32_t>(status) & 0x3FFFu) << 16 |
                                            static_cast<std::uint32_t>(error_rpc));
    reply.data.type = DATA_STRING;
    // The length counts the terminator. message lives in this stack frame, so the block can be
    // used only until the function returns.
    reply.data.u.d_string = {static_cast<std::uint32_t>(std::strlen(message) + 1), message};
    const EqData value(&reply, true);
    output.copy_from(&value);
}

int rpc_request(RpcClientRecord& record, std::mutex& state_mutex, const std::string& host,
                EqAdr& address, const EqData* input, EqData& output, int procedure,
                std::int64_t call_timeout_ms, long now, void (*tail_notice)(void*), void* arg)
{
    EqDataBlock empty{};
    param_block param{};
    param.name = address.name_string();
    param.data = input != nullptr ? const_cast<EqDataBlock*>(input->data_block()) : &empty;

    // A large array or image of the reply is decoded straight into the
    // output's buffer, where copying the block leaves it; the rest of the
    // decoded block stays the decoder's and is copied.
    EqDataDestination into(output, tail_notice, arg);
    // The scope has to be open before rpc_call, since the reply is decoded inside it, and it stays
    // in force for a repeated call with the older blocks.
    const DecodeDestinationScope destination(into);

    res_block result;
    int status = 0;
    if (rpc_call(record, state_mutex, host, &param, &result, &status, procedure, call_timeout_ms)) {
        {
            // The inner block ends decoded before rpc_free releases the data it was built on.
            EqData decoded(&result.data, true);
            output.copy_from(&decoded);
        }
        rpc_free(record, &result);
        return 0;
    }
    rpc_free(record, &result);
    rpc_set_error(output, status, now);
    return status;
}

}  // namespace varim
