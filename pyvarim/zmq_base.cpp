#include "pyvarim/zmq_base.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pyvarim/builder.h"
#include "pyvarim/call.h"
#include "pyvarim/dmsg/data_message.h"
#include "pyvarim/dmsg/event_buffer.h"
#include "pyvarim/exceptions.h"
#include "varim/transport/eq_call.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/utils.h"

using varim::EqAdr;
using varim::EqData;
namespace dmsg = pyvarim::dmsg;

namespace {

constexpr std::size_t max_channels = 64;
constexpr std::size_t property_length = 64;
constexpr std::size_t channel_text_length = 255;
constexpr std::size_t host_length = 255;
constexpr std::size_t error_text_length = 79;
constexpr std::size_t failure_text_length = 127;

constexpr auto first_poll = std::chrono::milliseconds(1250);
// Receivers wait for data in slices this long, so that a silent channel
// cannot keep disconnect waiting.
constexpr auto poll_slice = std::chrono::milliseconds(50);
constexpr auto failure_pause = std::chrono::milliseconds(300);

// ------------------------------------------------------------------ libzmq

// ZeroMQ is loaded at run time; these are the functions looked up, in the
// order of the members of zmq_functions.
constexpr const char* zmq_library = "libzmq.so.5";
constexpr const char* dmsg_fnm[] = {
    "zmq_ctx_new",  "zmq_ctx_destroy", "zmq_socket",   "zmq_getsockopt",    "zmq_setsockopt", "zmq_close",
    "zmq_bind",     "zmq_connect",     "zmq_poll",     "zmq_msg_send",      "zmq_msg_recv",   "zmq_msg_init",
    "zmq_msg_init_size", "zmq_msg_close", "zmq_msg_size", "zmq_msg_data",
};

struct zmq_functions {
    decltype(&::zmq_ctx_new) ctx_new;
    decltype(&::zmq_ctx_destroy) ctx_destroy;
    decltype(&::zmq_socket) socket;
    decltype(&::zmq_getsockopt) getsockopt;
    decltype(&::zmq_setsockopt) setsockopt;
    decltype(&::zmq_close) close;
    decltype(&::zmq_bind) bind;
    decltype(&::zmq_connect) connect;
    decltype(&::zmq_poll) poll;
    decltype(&::zmq_msg_send) msg_send;
    decltype(&::zmq_msg_recv) msg_recv;
    decltype(&::zmq_msg_init) msg_init;
    decltype(&::zmq_msg_init_size) msg_init_size;
    decltype(&::zmq_msg_close) msg_close;
    decltype(&::zmq_msg_size) msg_size;
    decltype(&::zmq_msg_data) msg_data;
};
static_assert(sizeof(zmq_functions) == std::size(dmsg_fnm) * sizeof(void*));

void* dmsg_hdl = nullptr;
zmq_functions dmsg_func{};

// Loads the library and its functions once; false when any is missing.
bool load_zmq()
{
    if (dmsg_hdl != nullptr)
        return true;
    void* handle = ::dlopen(zmq_library, RTLD_LAZY);
    if (handle == nullptr)
        return false;
    void* found[std::size(dmsg_fnm)];
    for (std::size_t i = 0; i < std::size(dmsg_fnm); ++i) {
        found[i] = ::dlsym(handle, dmsg_fnm[i]);
        if (found[i] == nullptr) {
            ::dlclose(handle);
            return false;
        }
    }
    std::memcpy(&dmsg_func, found, sizeof dmsg_func);
    dmsg_hdl = handle;
    return true;
}

// ------------------------------------------------------------------- state

// One channel: what connect learnt from its text and what its receiver
// resolved.
struct chan {
    std::string property;  // the property part of the text read as an address
    std::string text;      // the channel text given to connect
    std::string host;
    bool local = false;
    int port = 0;
    int version = 1;
    int rcvhwm = 0;
};

struct receiver_block {
    chan* channel = nullptr;
    int cycles = 0;
    std::thread thread;
};

// Threads start only when all of them exist.
struct start_gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ready = 0;
    bool released = false;
};

// connect and disconnect one at a time. Taken only without the interpreter
// lock: disconnect takes the interpreter lock back while holding it.
std::mutex control;

void* context = nullptr;
std::atomic<int> debug{0};
int cycles = 100;
std::atomic<bool> stop{false};
std::atomic<std::size_t> nchans{0};
std::vector<chan> chp;
std::unique_ptr<receiver_block[]> ctb;
std::size_t started = 0;
start_gate gate;
std::string hostname;
std::uint32_t hostaddr = 0;

// The first resolution failure of a receiver, raised by getdata until
// disconnect.
std::mutex data_err_mutex;
EqData data_err;
bool data_err_set = false;

dmsg::event_buffer buf;

// ------------------------------------------------------------------ output

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...)
{
    if (debug.load() == 0)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

void debug_message(const std::string& text)
{
    say("dmsg: %s\n", text.c_str());
}

void exit_message(const chan& channel)
{
    say("[%s] Thread exiting...(bad)\n", channel.text.c_str());
}

void pause_unless_stopped(std::chrono::milliseconds pause)
{
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The text of a reply (its error text when it carries one).
std::string reply_text(const EqData& reply, std::size_t length)
{
    std::vector<char> buffer(length + 1);
    reply.get_string(buffer.data(), buffer.size());
    return buffer.data();
}

// The first IPv4 address of a host name in host byte order, 0 when none.
std::uint32_t first_ipv4(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return address;
}

// ---------------------------------------------------------- the SPN query

EqAdr spn_address(const EqAdr& channel)
{
    EqAdr spn(channel);
    spn.set_property("SPN");
    return spn;
}

EqData spn_request(const std::string& property)
{
    EqData request;
    request.set(1, 0.0f, 0.0f, 0L, property.c_str(), 0);
    return request;
}

// Port and data version from an SPN reply: an INT is the port; an A_USTR
// carries them in element 0 (its integer and its second float). Any other
// reply gives neither.
void spn_port_and_version(const EqData& reply, int* port, int* version)
{
    *port = 0;
    *version = 0;
    if (reply.type() == DATA_INT) {
        *port = reply.get_value<int>();
    } else if (const USTR* e = reply.type() == DATA_A_USTR ? reply.get_ustr(0) : nullptr) {
        *port = e->int1;
        *version = varim::detail::float_to_int<int>(e->float2);
    }
}

bool spn_has_port(const EqData& reply)
{
    const USTR* e = reply.type() == DATA_A_USTR ? reply.get_ustr(0) : nullptr;
    return e != nullptr && (e->int1 != 0 || varim::detail::float_to_int<int>(e->float1 + e->float2) != 0);
}

// --------------------------------------------------------- resolution

struct resolution {
    EqData reply;  // the error of a failed resolution
    std::string host;
    int port = -1;
    int version = 0;
};

bool fail(resolution& r, int code, const char* text)
{
    debug_message(text);
    r.reply.error(code, text);
    return false;
}

bool fail_with_reply(resolution& r)
{
    debug_message(reply_text(r.reply, error_text_length));
    return false;
}

// Port, version and host asked of the channel's SPN property.
bool resolve_spn(const EqAdr& address, const std::string& property, resolution& r)
{
    EqAdr spn = spn_address(address);
    EqData request = spn_request(property);
    varim::EqCall call;
    if (call.get(&spn, &request, &r.reply) != 0)
        return fail_with_reply(r);
    if (!spn_has_port(r.reply) && call.set(&spn, &request, &r.reply) != 0)
        return fail_with_reply(r);
    spn_port_and_version(r.reply, &r.port, &r.version);
    EqData host;
    if (call.get_option(&spn, &request, &host, 1) != 0)
        return fail(r, 101, "can not get channel host");
    r.host = host.get_string().substr(0, host_length);
    if (r.port == 0)
        return fail(r, 101, "invalid port number");
    return true;
}

// A whole decimal integer of the signed 32-bit range: an optional "-" and
// digits only.
bool whole_int(const std::string& text, int* value)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    if (digits == last || !std::all_of(digits, last, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, error] = std::from_chars(first, last, *value);
    return error == std::errc() && end == last;
}

// "host:port;version", as the address renders it: a text without "/" comes
// back with the three "/" of its empty parts, which the version leaves out.
bool resolve_direct(const std::string& rendered, resolution& r)
{
    const std::size_t p = rendered.find(':');
    const std::size_t q = rendered.find(';');
    if (q == std::string::npos || p >= q)
        return fail(r, 5, "invalid format for host:port;version");
    r.host = rendered.substr(0, p);
    const std::string port = rendered.substr(p + 1, q - p - 1);
    const std::size_t rest = rendered.size() - q - 1;
    const std::size_t trailing = std::min<std::size_t>(rest, 3);
    const std::string version = rendered.substr(q + 1, rest - trailing);
    if (!whole_int(port, &r.port))
        return fail(r, 5, "invalid format for port");
    if (!whole_int(version, &r.version))
        return fail(r, 5, "invalid format for version");
    if (r.port < 1 || r.port > 65535)
        return fail(r, 101, "invalid port number");
    return true;
}

// ------------------------------------------------------------ receivers

void call_back(chan* channel, std::unique_ptr<dmsg::data_value> value, const dmsg::dmsg_info& info)
{
    buf.call_back(channel->text, std::move(value), info);
}

// The socket of one receiver, closed when the receiver ends.
class subscription {
public:
    explicit subscription(void* socket) : socket_(socket) {}
    ~subscription()
    {
        if (socket_ != nullptr)
            dmsg_func.close(socket_);
    }
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;

    void* get() const { return socket_; }
    void unsubscribe() { dmsg_func.setsockopt(socket_, ZMQ_UNSUBSCRIBE, "", 0); }

    // Waits up to `timeout` for a message; false without one (or on error).
    bool readable(std::chrono::milliseconds timeout)
    {
        zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
        return dmsg_func.poll(&item, 1, static_cast<long>(timeout.count())) > 0 && (item.revents & ZMQ_POLLIN);
    }

    // Waits up to `timeout` in slices, ending early when stop is set.
    bool readable_unless_stopped(std::chrono::milliseconds timeout)
    {
        using std::chrono::steady_clock;
        const auto until = steady_clock::now() + timeout;
        while (!stop.load()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (readable(std::min(left, poll_slice)))
                return true;
        }
        return false;
    }

private:
    void* socket_;
};

// The frames of one message, released with it.
class frames {
public:
    ~frames() { clear(); }
    zmq_msg_t* add()
    {
        zmq_msg_t* frame = &frames_.emplace_back();
        dmsg_func.msg_init(frame);
        return frame;
    }
    void clear()
    {
        for (zmq_msg_t& frame : frames_)
            dmsg_func.msg_close(&frame);
        frames_.clear();
    }
    std::size_t total_bytes()
    {
        std::size_t total = 0;
        for (zmq_msg_t& frame : frames_)
            total += dmsg_func.msg_size(&frame);
        return total;
    }
    // The frames back to back in one new buffer.
    dmsg::message_buffer join()
    {
        dmsg::message_buffer buffer(total_bytes());
        char* at = buffer.data();
        for (zmq_msg_t& frame : frames_) {
            const std::size_t n = dmsg_func.msg_size(&frame);
            if (n > 0)
                std::memcpy(at, dmsg_func.msg_data(&frame), n);
            at += n;
        }
        return buffer;
    }

private:
    std::deque<zmq_msg_t> frames_;  // zmq_msg_t may not move once initialised
};

// Receives one message of one or more frames; false when the socket fails.
bool receive_message(subscription& socket, frames& message)
{
    message.clear();
    for (;;) {
        if (dmsg_func.msg_recv(message.add(), socket.get(), 0) < 0) {
            debug_message("can not receive");
            return false;
        }
        int more = 0;
        std::size_t size = sizeof more;
        if (dmsg_func.getsockopt(socket.get(), ZMQ_RCVMORE, &more, &size) != 0)
            return false;
        if (more == 0)
            return true;
    }
}

void wait_for_release()
{
    std::unique_lock<std::mutex> lock(gate.mutex);
    ++gate.ready;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.released || stop.load(); });
}

void record_failure(const EqData& reply)
{
    std::lock_guard<std::mutex> lock(data_err_mutex);
    if (data_err_set)
        return;
    data_err = reply;
    data_err_set = true;
}

void receive(receiver_block* block)
{
    chan& channel = *block->channel;
    wait_for_release();
    if (stop.load())
        return;

    const EqAdr address{tovik::string_view(channel.text)};
    const std::string rendered = address.show_adr();
    resolution r;
    const bool resolved = rendered.find(':') == std::string::npos ? resolve_spn(address, channel.property, r)
                                                                  : resolve_direct(rendered, r);
    say("[%s] Connecting to %s:%d  data vers:%d\n", channel.text.c_str(), r.host.c_str(), r.port, r.version);
    if (!resolved) {
        say("[%s] %s - %s", channel.text.c_str(), rendered.c_str(), reply_text(r.reply, failure_text_length).c_str());
        record_failure(r.reply);
        pause_unless_stopped(failure_pause);
        exit_message(channel);
        return;
    }
    channel.port = r.port;
    // Versions 0 and 1 take every message; any other (a negative one too)
    // only the version-2 messages of the property.
    channel.version = r.version == 0 || r.version == 1 ? 1 : r.version;
    const std::uint32_t address_of_host = first_ipv4(r.host);
    channel.local = r.host == hostname || (address_of_host != 0 && address_of_host == hostaddr);
    channel.host = r.host;

    subscription socket(dmsg_func.socket(context, ZMQ_SUB));
    if (socket.get() == nullptr) {
        debug_message("can not create");
        pause_unless_stopped(failure_pause);
        exit_message(channel);
        return;
    }
    // Version 2 messages of this property only: their first four header
    // bytes, the name and, when it ends before its 64 bytes, its zero, so
    // that one name does not receive another that begins with it.
    std::string filter;
    if (channel.version != 1) {
        filter.assign("\x02\x00\x78\x00", 4);
        filter += channel.property;
        if (!channel.property.empty() && channel.property.size() < property_length)
            filter.push_back('\0');
    }
    if (dmsg_func.setsockopt(socket.get(), ZMQ_SUBSCRIBE, filter.data(), filter.size()) != 0) {
        debug_message("can not configure socket");
        pause_unless_stopped(failure_pause);
        exit_message(channel);
        return;
    }
    if (dmsg_func.setsockopt(socket.get(), ZMQ_RCVHWM, &channel.rcvhwm, sizeof channel.rcvhwm) != 0) {
        std::perror("lib_zmq_setsockopt");
        debug_message("can not set hwm");
    }
    const std::int64_t largest = dmsg::largest_message;
    dmsg_func.setsockopt(socket.get(), ZMQ_MAXMSGSIZE, &largest, sizeof largest);

    char endpoint[512];
    if (channel.local)
        std::snprintf(endpoint, sizeof endpoint, "ipc:///tmp/%d", channel.port);
    else
        std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%d", channel.host.c_str(), channel.port);
    if (dmsg_func.connect(socket.get(), endpoint) != 0) {
        debug_message("can not connect");
        socket.unsubscribe();
        pause_unless_stopped(failure_pause);
        exit_message(channel);
        return;
    }
    if (!socket.readable_unless_stopped(first_poll)) {
        if (!stop.load()) {
            debug_message("no response");
            socket.unsubscribe();
            exit_message(channel);
        }
        return;
    }

    frames message;
    int remaining = block->cycles;
    while (!stop.load()) {
        if (remaining == 0) {
            stop.store(true);
            return;
        }
        if (!socket.readable(poll_slice))
            continue;
        if (remaining > 0)
            --remaining;
        if (!receive_message(socket, message)) {
            say("Thread exiting...(bad)\n");
            return;
        }
        // Frames may each pass the socket's size limit and still add up to
        // more than any layout describes.
        std::unique_ptr<dmsg::data_value> value;
        dmsg::dmsg_info info;
        if (message.total_bytes() <= dmsg::largest_message)
            value = dmsg::decode(message.join(), &info);
        message.clear();
        if (value != nullptr)
            call_back(&channel, std::move(value), info);
    }
}

// A failure inside one receiver ends that receiver only.
void receive_msg(receiver_block* block) noexcept
{
    try {
        receive(block);
    } catch (...) {
        exit_message(*block->channel);
    }
}

// Starts one receiver per channel and releases them once all run; false
// (with the started ones stopped) when a thread cannot start.
bool dmsg_rcv(std::vector<chan>& channels)
{
    const std::size_t n = channels.size();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.ready = 0;
        gate.released = false;
    }
    ctb = std::make_unique<receiver_block[]>(n);
    for (started = 0; started < n; ++started) {
        receiver_block& block = ctb[started];
        block.channel = &channels[started];
        block.cycles = cycles;
        try {
            block.thread = std::thread(receive_msg, &block);
        } catch (const std::system_error&) {
            return false;
        }
    }
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [n] { return gate.ready == n; });
    gate.released = true;
    gate.changed.notify_all();
    return true;
}

// Stops and joins the receivers and returns to idle. Touches no Python
// object; the caller holds `control`.
void stop_receivers()
{
    stop.store(true);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
    }
    gate.changed.notify_all();
    for (std::size_t i = 0; i < started; ++i)
        if (ctb[i].thread.joinable())
            ctb[i].thread.join();
    ctb.reset();
    started = 0;
    chp.clear();
    nchans.store(0);
    stop.store(false);
    buf.clear();
    if (context != nullptr) {
        dmsg_func.ctx_destroy(context);
        context = nullptr;
    }
    std::lock_guard<std::mutex> lock(data_err_mutex);
    data_err.init();
    data_err_set = false;
}

// Receivers still running at exit are stopped before the client library
// and the module go away.
void stop_at_exit()
{
    std::lock_guard<std::mutex> lock(control);
    stop_receivers();
}

// Takes `control` with the interpreter lock released (and then stops what
// runs, when asked to).
std::unique_lock<std::mutex> take_control(bool disconnect)
{
    std::unique_lock<std::mutex> lock(control, std::defer_lock);
    {
        // A thread stopped by the ending interpreter lets go of control,
        // which the exit hook takes.
        pyvarim::without_gil released(&lock);
        lock.lock();
        if (disconnect)
            stop_receivers();
    }
    return lock;
}

// ------------------------------------------------------------ check-only

// The channel texts of a list of str, or of one str; null with the error
// raised otherwise.
bool channel_texts(PyObject* chans, bool single_allowed, std::vector<std::string>* texts)
{
    const auto text_of = [texts](PyObject* item) {
        if (!PyUnicode_Check(item)) {
            py_varim_exception::set_wrong_input_data_format();
            return false;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr)
            return false;
        texts->emplace_back(utf8, static_cast<std::size_t>(size));
        return true;
    };
    if (single_allowed && PyUnicode_Check(chans))
        return text_of(chans);
    if (!PyList_Check(chans)) {
        py_varim_exception::set_wrong_input_data_format();
        return false;
    }
    const Py_ssize_t n = std::min<Py_ssize_t>(PyList_GET_SIZE(chans), max_channels);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!text_of(PyList_GET_ITEM(chans, i)))
            return false;
    return true;
}

void warn_if_too_many(PyObject* chans, int debug_level)
{
    if (debug_level != 0 && PyList_Check(chans) && PyList_GET_SIZE(chans) > static_cast<Py_ssize_t>(max_channels)) {
        std::printf("WARNING: you number of channels exeeds the maximum (%d)\n", int{max_channels});
        std::printf("WARNING: only first %d channels will be used\n", int{max_channels});
        std::fflush(stdout);
    }
}

void list_channels(const char* title, const std::vector<std::string>& texts, int debug_level)
{
    if (debug_level == 0)
        return;
    std::printf("%s\n", title);
    for (std::size_t i = 0; i < texts.size(); ++i)
        std::printf("[%d]\t%s\n", static_cast<int>(i), texts[i].c_str());
    std::fflush(stdout);
}

struct spn_answer {
    unsigned int port = 0;
    unsigned int version = 0;
    std::string error = "OK";
};

PyObject* only_check_zmq(PyObject* chans, int debug_level)
{
    std::vector<std::string> texts;
    if (!channel_texts(chans, true, &texts))
        return nullptr;
    if (texts.empty())
        return PyLong_FromLong(0);
    warn_if_too_many(chans, debug_level);
    list_channels("Checking properties:", texts, debug_level);

    std::vector<spn_answer> answers(texts.size());
    {
        pyvarim::without_gil released;
        varim::EqCall call;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const EqAdr address{tovik::string_view(texts[i])};
            EqAdr spn = spn_address(address);
            EqData request = spn_request(address.property());
            EqData reply;
            spn_answer& a = answers[i];
            if (call.set(&spn, &request, &reply) != 0 || reply.error() != 0) {
                a.error = reply_text(reply, error_text_length);
                continue;
            }
            int port = 0, version = 0;
            spn_port_and_version(reply, &port, &version);
            a.port = static_cast<unsigned int>(port);
            a.version = static_cast<unsigned int>(version);
        }
    }

    PyObject* result = PyDict_New();
    for (std::size_t i = 0; result != nullptr && i < texts.size(); ++i) {
        PyObject* key = pyvarim::text_from_bytes(texts[i], texts[i].size());
        PyObject* error = pyvarim::text_from_bytes(answers[i].error, error_text_length);
        PyObject* entry = error == nullptr ? nullptr
                                           : Py_BuildValue("{sIsIsN}", "port", answers[i].port, "version",
                                                           answers[i].version, "error", error);
        if (key == nullptr || entry == nullptr || PyDict_SetItem(result, key, entry) != 0)
            Py_CLEAR(result);
        Py_XDECREF(key);
        Py_XDECREF(entry);
    }
    return result;
}

// --------------------------------------------------------------- connect

PyObject* connect(PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"chans", "cycles", "bufs", "debug", "keep", "checkonly", nullptr};
    PyObject* chans = nullptr;
    int cycles_given = 100, bufs = 8, debug_given = 0, keep = 0, checkonly = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iiiii", const_cast<char**>(keywords), &chans, &cycles_given,
                                     &bufs, &debug_given, &keep, &checkonly))
        return nullptr;
    if (bufs < 1) {
        PyErr_SetString(PyExc_ValueError, "bufs must be 1 or more");
        return nullptr;
    }
    if (checkonly != 0)
        return only_check_zmq(chans, debug_given);

    std::vector<std::string> texts;
    if (!channel_texts(chans, false, &texts))
        return nullptr;
    // A running connection ends first.
    std::unique_lock<std::mutex> lock = take_control(true);
    debug.store(debug_given);
    cycles = cycles_given;
    if (texts.empty())
        return PyLong_FromLong(0);
    warn_if_too_many(chans, debug_given);
    list_channels("They are:", texts, debug_given);

    chp.resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const EqAdr address{tovik::string_view(texts[i])};
        chp[i].property = std::string(address.property()).substr(0, property_length);
        chp[i].text = texts[i].substr(0, channel_text_length);
    }
    buf.reset(static_cast<std::size_t>(bufs), keep != 0);
    hostname = varim::get_hostname().substr(0, host_length);
    hostaddr = first_ipv4(hostname);

    static const bool exit_hook = Py_AtExit(stop_at_exit) == 0;
    (void)exit_hook;
    if (!load_zmq() || (context = dmsg_func.ctx_new()) == nullptr) {
        chp.clear();
        return PyLong_FromLong(0);
    }
    nchans.store(chp.size());
    if (!dmsg_rcv(chp)) {
        lock.unlock();
        take_control(true);
        return PyLong_FromLong(0);
    }
    return PyLong_FromSize_t(chp.size());
}

// --------------------------------------------------------------- getdata

PyObject* getdata()
{
    {
        std::unique_lock<std::mutex> lock(data_err_mutex);
        if (data_err_set) {
            const EqData error = data_err;
            lock.unlock();
            varim_exception::set_from(error);
            return nullptr;
        }
    }
    const std::size_t complete = nchans.load();
    dmsg::data_entry entry;
    if (!buf.take_oldest(complete, &entry))
        Py_RETURN_NONE;
    if (entry.values.size() != complete)
        say("------------- Not COMPLETE data (%d channel(s))\n", static_cast<int>(entry.values.size()));

    PyObject* list = PyList_New(static_cast<Py_ssize_t>(entry.values.size()));
    for (std::size_t i = 0; list != nullptr && i < entry.values.size(); ++i) {
        PyObject* dictionary = py_object_builder::read(entry.values[i].value->value());
        PyObject* name = dictionary == nullptr ? nullptr
                                               : pyvarim::text_from_bytes(entry.values[i].channel, channel_text_length);
        if (name == nullptr || PyDict_SetItemString(dictionary, "name", name) != 0) {
            Py_XDECREF(name);
            Py_XDECREF(dictionary);
            Py_CLEAR(list);
            break;
        }
        Py_DECREF(name);
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dictionary);
    }
    if (list != nullptr && debug.load() != 0) {
        // With debug output the event is taken out and dropped.
        Py_DECREF(list);
        Py_RETURN_NONE;
    }
    return list;
}

}  // namespace

namespace pyvarim_connect {

PyObject* FUNCTION(PyObject*, PyObject* args, PyObject* kwargs)
{
    return pyvarim::guarded([&] { return connect(args, kwargs); });
}

}  // namespace pyvarim_connect

namespace pyvarim_getdata {

PyObject* FUNCTION(PyObject*, PyObject*)
{
    return pyvarim::guarded([] { return getdata(); });
}

}  // namespace pyvarim_getdata

namespace pyvarim_disconnect {

PyObject* FUNCTION(PyObject*, PyObject*)
{
    return pyvarim::guarded([] {
        take_control(true);
        Py_RETURN_NONE;
    });
}

}  // namespace pyvarim_disconnect
