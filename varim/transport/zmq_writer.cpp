/*
 * Builds libzmq messages from headers and values. Headers and value frames below 64 KiB are
 * serialized into one reused vector and copied into the message, while larger value frames are
 * written into a shared buffer that the message points at. An atomic flag on that buffer, cleared
 * by the release callback, decides whether the next large frame may reuse it.
 */
#include "varim/transport/zmq_writer.h"

#include <utility>

#include "varim/structured/value_message.h"

namespace varim {

namespace {

// Writes into `buffer` from its start, keeping its capacity.
template <typename Write>
void write_into(std::vector<char>& buffer, Write write) {
    buffer.clear();
    Serializer<VectorStorage> writer(std::move(buffer));
    write(writer);
    buffer = std::move(writer.get_storage().get_vector());
}

}  // namespace

std::uint64_t frame_size(const ZmqMessageHeader& header) {
    Serializer<DummyStorage> counter(std::uint64_t{0});
    counter.write(header);
    return counter.get_storage().offset();
}

std::uint64_t frame_size(const EqData& data) {
    Serializer<DummyStorage> counter(std::uint64_t{0});
    counter.write(data);
    return counter.get_storage().offset();
}

void write_frame(std::vector<char>& buffer, const ZmqMessageHeader& header) {
    write_into(buffer, [&header](Serializer<VectorStorage>& writer) { writer.write(header); });
}

void write_frame(std::vector<char>& buffer, const EqData& data) {
    write_into(buffer, [&data](Serializer<VectorStorage>& writer) { writer.write(data); });
}

EqData read_value(Deserializer& reader) {
    return reader.read(Type<EqData>{});
}

zmq::message_t FrameWriter::frame(const ZmqMessageHeader& header) {
    write_frame(small_, header);
    // This constructor copies the bytes, so small_ is free again at once.
    return zmq::message_t(small_.data(), small_.size());
}

zmq::message_t FrameWriter::frame(const EqData& data) {
    const std::uint64_t size = frame_size(data);
    if (size < zero_copy_size) {
        write_frame(small_, data);
        return zmq::message_t(small_.data(), small_.size());
    }
    // The acquire pairs with the release store in release(), so libzmq's use of the bytes has
    // ended before they are overwritten.
    if (large_ == nullptr || large_->held_by_libzmq.load(std::memory_order_acquire))
        large_ = std::make_shared<SharedBuffer>();
    std::vector<char>& bytes = large_->bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    write_frame(bytes, data);
    // libzmq's reference: released by release(), which may run on its I/O
    // thread after this writer is gone.
    auto keep = std::make_unique<std::shared_ptr<SharedBuffer>>(large_);
    large_->held_by_libzmq.store(true, std::memory_order_relaxed);
    try {
        zmq::message_t message(bytes.data(), bytes.size(), &FrameWriter::release, keep.get());
        // Only a constructed message calls release(), so ownership of the reference passes to
        // libzmq here; if the constructor throws, `keep` still deletes it.
        keep.release();
        return message;
    } catch (...) {
        large_->held_by_libzmq.store(false, std::memory_order_relaxed);
        throw;
    }
}

void FrameWriter::release(void*, void* hint) noexcept {
    // Takes the reference back; when the writer has moved on to another buffer or is gone,
    // dropping it frees this one.
    const std::unique_ptr<std::shared_ptr<SharedBuffer>> keep(static_cast<std::shared_ptr<SharedBuffer>*>(hint));
    (*keep)->held_by_libzmq.store(false, std::memory_order_release);
}

}  // namespace varim
