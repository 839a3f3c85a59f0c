// A get through ZmqSyncClient against a raw libzmq REQ/REP exchange of the
// same frames. Both talk to the same server thread, which answers every
// request with a prepared reply, so the ratio is the client's own cost:
// writing the request, checking and reading the reply into a value.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "bench_ratio.h"
#include "tovik/string_utils.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_socket.h"
#include "varim/transport/zmq_sync_client.h"
#include "varim/transport/zmq_writer.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

using namespace varim;

namespace {

std::vector<char> header_frame(ZmqTransactionType type, const std::string& address) {
    ZmqMessageHeader header;
    header.type = type;
    header.uid = static_cast<std::uint32_t>(getuid());
    header.gid = static_cast<std::uint32_t>(getgid());
    header.address = address;
    header.server = "BENCH";
    std::vector<char> bytes;
    write_frame(bytes, header);
    return bytes;
}

std::vector<char> value_frame(const EqData& value) {
    std::vector<char> bytes;
    write_frame(bytes, value);
    return bytes;
}

// Answers every request with the same two reply frames, without copying them.
class CannedServer {
public:
    explicit CannedServer(const EqData& reply)
        : context_(get_zmq_context()),
          socket_(*context_, zmq::socket_type::rep),
          header_(header_frame(ZmqTransactionType::reply, "")),
          value_(value_frame(reply)) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = static_cast<std::uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
        thread_ = std::thread([this] { serve(); });
    }

    ~CannedServer() {
        stop_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) continue;
            std::vector<zmq::message_t> request;
            (void)zmq::recv_multipart(socket_, std::back_inserter(request));
            // The frames are sent from the prepared bytes, not copied: they
            // live as long as the server.
            socket_.send(zmq::message_t(header_.data(), header_.size(), nullptr, nullptr), zmq::send_flags::sndmore);
            socket_.send(zmq::message_t(value_.data(), value_.size(), nullptr, nullptr), zmq::send_flags::none);
        }
    }

    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    std::vector<char> header_, value_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

EqData int_value() {
    EqData value;
    value.set(42);
    return value;
}

EqData float_array_value() {
    EqData value;
    for (int i = 0; i < 262144; ++i) value.set(static_cast<float>(i), i);  // 1 MiB
    return value;
}

EqData byte_array_value() {
    std::vector<unsigned char> bytes(0x2000000);  // 32 MB
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    EqData value;
    value.set_byte(8192, 4096, 0, 0, 0, bytes.data());
    return value;
}

const EqAdr address("BENCH/DEVICE/LOCATION/PROPERTY");

// `type` with `input` through the client; the server answers `reply`.
void sync_client_call(benchmark::State& state, const EqData& reply, ZmqTransactionType type = ZmqTransactionType::get,
                      const EqData& input = EqData()) {
    CannedServer server(reply);
    ZmqSyncClient client;
    client.set_timeout(std::chrono::milliseconds(5000));
    client.connect("127.0.0.1", server.port());
    EqData result;  // reused, as the connection thread reuses its output value
    for (auto _ : state) {
        client.send_request(type, address, input, "BENCH");
        client.receive_reply(result);
        benchmark::DoNotOptimize(result.type());
    }
}

// The same frames through a bare request socket.
void raw_req_rep(benchmark::State& state, const EqData& reply, ZmqTransactionType type = ZmqTransactionType::get,
                 const EqData& input = EqData()) {
    CannedServer server(reply);
    auto context = get_zmq_context();
    zmq::socket_t socket(*context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(tovik::cat("tcp://127.0.0.1:", server.port()));
    const std::vector<char> header = header_frame(type, address.show_adr());
    const std::vector<char> value = value_frame(input);
    for (auto _ : state) {
        socket.send(zmq::message_t(header.data(), header.size()), zmq::send_flags::sndmore);
        socket.send(zmq::message_t(value.data(), value.size()), zmq::send_flags::none);
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(socket, std::back_inserter(frames));
        benchmark::DoNotOptimize(frames.back().data());
    }
}

void BM_zmq_sync_get_int(benchmark::State& state) {
    sync_client_call(state, int_value());
}
void BM_raw_reqrep_int(benchmark::State& state) {
    raw_req_rep(state, int_value());
}
void BM_zmq_sync_get_float_array_1MiB(benchmark::State& state) {
    sync_client_call(state, float_array_value());
}
void BM_raw_reqrep_float_array_1MiB(benchmark::State& state) {
    raw_req_rep(state, float_array_value());
}

void BM_zmq_sync_get_byte_array_32MB(benchmark::State& state) {
    sync_client_call(state, byte_array_value());
}
void BM_raw_reqrep_byte_array_32MB(benchmark::State& state) {
    raw_req_rep(state, byte_array_value());
}
// The client sending 32 MB: its frame goes to libzmq without a copy.
void BM_zmq_sync_set_byte_array_32MB(benchmark::State& state) {
    sync_client_call(state, EqData(), ZmqTransactionType::set, byte_array_value());
}
void BM_raw_reqrep_send_32MB(benchmark::State& state) {
    raw_req_rep(state, EqData(), ZmqTransactionType::set, byte_array_value());
}

// Large values run long enough for a steady state: the first transfers map
// the memory that later ones reuse.
#define VARIM_LARGE(b) BENCHMARK(b)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->MinWarmUpTime(0.5)
#define VARIM_LARGE_TIMES "/min_time:2.000/min_warmup_time:0.500/real_time"

BENCHMARK(BM_raw_reqrep_int)->UseRealTime();
BENCHMARK(BM_zmq_sync_get_int)->UseRealTime();
VARIM_LARGE(BM_raw_reqrep_float_array_1MiB);
VARIM_LARGE(BM_zmq_sync_get_float_array_1MiB);
VARIM_LARGE(BM_raw_reqrep_byte_array_32MB);
VARIM_LARGE(BM_zmq_sync_get_byte_array_32MB);
VARIM_LARGE(BM_raw_reqrep_send_32MB);
VARIM_LARGE(BM_zmq_sync_set_byte_array_32MB);

}  // namespace

VARIM_BENCH_RATIO("BM_zmq_sync_get_int/real_time", "BM_raw_reqrep_int/real_time", 1.3);
VARIM_BENCH_RATIO("BM_zmq_sync_get_float_array_1MiB" VARIM_LARGE_TIMES,
                  "BM_raw_reqrep_float_array_1MiB" VARIM_LARGE_TIMES, 1.5);
VARIM_BENCH_RATIO("BM_zmq_sync_get_byte_array_32MB" VARIM_LARGE_TIMES,
                  "BM_raw_reqrep_byte_array_32MB" VARIM_LARGE_TIMES, 1.5);
VARIM_BENCH_RATIO("BM_zmq_sync_set_byte_array_32MB" VARIM_LARGE_TIMES, "BM_raw_reqrep_send_32MB" VARIM_LARGE_TIMES,
                  1.5);
VARIM_BENCH_MAIN();
