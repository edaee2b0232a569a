// The server's frames read out of the bytes of a socket read. A message in one frame is handed
// over where it lies in the read buffer; fragments are gathered first, a compressed message is
// inflated as its bytes arrive. The checks are Beast's
// (its UTF-8 checker, its close-code rule and its error codes): the client fails a connection
// for the same frames with the same codes and texts as Beast's own reader did.
#include <quarvo_zovovi/ide/gui/core/wire/frame_reader.h>

#include <algorithm>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/error.hpp>

#include <quarvo_zovovi/ide/gui/core/base/policy.h>

namespace quarvo_zovovi::ide::gui::detail {

namespace websocket = boost::beast::websocket;
using websocket::error;

namespace {

enum Opcode : uint8_t { cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

bool is_valid_utf8(std::string_view s) {
    websocket::detail::utf8_checker checker;
    return checker.write(reinterpret_cast<const uint8_t*>(s.data()), s.size()) && checker.finish();
}

// RFC 6455 7.4.2 gives codes 1000 to 2999 to the protocol (those it defines for a close frame
// are taken) and 3000 to 4999 to libraries and applications; it gives no range from 5000 up,
// which, like 0 to 999 ("not used"), is a protocol error here.
bool valid_close_code(uint16_t code) {
    return code < 5000 && websocket::detail::is_valid_close_code(code);
}

}  // namespace

FrameReader::Event FrameReader::fail(boost::system::error_code ec, uint16_t code) {
    ended_ = true;
    error_ = ec;
    fail_code_ = code;
    return {Kind::error};
}

FrameReader::Event FrameReader::next(const char* data, std::size_t size, std::size_t& consumed) {
    consumed = 0;
    if (ended_) return {error_ ? Kind::error : Kind::close};
    // Fragments before the last are gathered and read past.
    for (;;) {
        std::size_t used = 0;
        const Event event = next_frame(data + consumed, size - consumed, used);
        consumed += used;
        if (event.kind != Kind::need_more || used == 0) return event;
    }
}

FrameReader::Event FrameReader::next_frame(const char* data, std::size_t size,
                                           std::size_t& consumed) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    if (size < 2) return {Kind::need_more, {}, 2};
    const bool fin = p[0] & 0x80;
    const bool rsv1 = p[0] & 0x40;
    const uint8_t op = p[0] & 0x0F;
    if (p[0] & 0x30) return fail(error::bad_reserved_bits, 1002);
    if (p[1] & 0x80) return fail(error::bad_masked_frame, 1002);  // servers never mask
    const bool control = op >= close;
    if (op != cont && op != text && op != binary && op != close && op != ping && op != pong)
        return fail(error::bad_opcode, 1002);
    // RSV1 marks a compressed message: on its first frame only, and only when agreed.
    if (rsv1 && (!inflater_ || control || op == cont)) return fail(error::bad_reserved_bits, 1002);
    uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    if (length >= 126) {
        if (control) return fail(error::bad_control_size, 1002);
        header = length == 126 ? 4 : 10;
        if (size < header) return {Kind::need_more, {}, header};
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | p[i];
    }
    if (control) {
        if (!fin) return fail(error::bad_control_fragment, 1002);
    } else {
        if (op == cont && !in_message_) return fail(error::bad_continuation, 1002);
        if (op != cont && in_message_) return fail(error::bad_data_frame, 1002);
        if (op == binary) return fail(error::bad_data_frame, 1003);
        // The size comes first: such a length is over the limit before it is malformed, and
        // its payload is never waited for. Deflate's data may be a little larger than the text
        // it holds, never much larger.
        const bool compressed = op == cont ? compressed_ : rsv1;
        const uint64_t bound =
            compressed ? max_message_ + max_message_ / 256 + 64 : uint64_t(max_message_);
        const uint64_t so_far = in_message_ ? message_in_ : 0;
        if (length > bound || so_far + length > bound) return fail(error::message_too_big, 1009);
    }
    if ((header == 4 && length < 126) || (header == 10 && length <= 0xFFFF))
        return fail(error::bad_size, 1002);
    const std::size_t arrived = std::size_t(std::min<uint64_t>(size - header, length));
    if (!control) {
        if (op != cont && frame_taken_ == 0) {  // a message begins
            compressed_ = rsv1;
            message_in_ = 0;
            // A buffer grown for a large message is let go, as the read buffer is.
            if (inflated_.capacity() > policy::kept_read_buffer) std::string().swap(inflated_);
            inflated_.clear();
        }
        if (arrived > frame_taken_ && !take(data + header + frame_taken_, arrived - frame_taken_))
            return {Kind::error};
        frame_taken_ = arrived;
    }
    if (arrived < length) return {Kind::need_more, {}, header + std::size_t(length)};

    consumed = header + std::size_t(length);
    frame_taken_ = 0;
    const std::string_view payload(data + header, std::size_t(length));
    switch (op) {
        case ping:
            return {Kind::ping, payload};
        case pong:
            return {Kind::pong, payload};
        case close:
            return read_close(payload);
        default:
            break;
    }
    message_in_ += payload.size();
    if (!fin) {
        if (!in_message_ && !compressed_) fragments_.clear();
        in_message_ = true;
        if (!compressed_) fragments_.append(payload);
        return {Kind::need_more, {}, 2};
    }
    const bool whole = !in_message_;
    in_message_ = false;
    if (!end_message()) return {Kind::error};
    if (compressed_) return {Kind::message, inflated_};
    if (whole) return {Kind::message, payload};
    fragments_.append(payload);
    return {Kind::message, fragments_};
}

bool FrameReader::take(const char* data, std::size_t size) {
    if (!compressed_) {
        if (utf8_.write(reinterpret_cast<const uint8_t*>(data), size)) return true;
        fail(error::bad_frame_payload, 1007);
        return false;
    }
    const std::size_t before = inflated_.size();
    bool too_big = false;
    if (!inflater_->write({data, size}, inflated_, max_message_, too_big))
        return inflate_failed(too_big);
    if (utf8_.write(reinterpret_cast<const uint8_t*>(inflated_.data() + before),
                    inflated_.size() - before))
        return true;
    fail(error::bad_frame_payload, 1007);
    return false;
}

bool FrameReader::inflate_failed(bool too_big) {
    if (too_big)
        fail(error::message_too_big, 1009);
    else
        fail(wire::DeflateError::bad_data, 1007);
    return false;
}

bool FrameReader::end_message() {
    if (compressed_) {
        const std::size_t before = inflated_.size();
        bool too_big = false;
        if (!inflater_->finish(inflated_, max_message_, too_big, reset_inflater_))
            return inflate_failed(too_big);
        if (!utf8_.write(reinterpret_cast<const uint8_t*>(inflated_.data() + before),
                         inflated_.size() - before)) {
            fail(error::bad_frame_payload, 1007);
            return false;
        }
    }
    if (utf8_.finish()) return true;
    fail(error::bad_frame_payload, 1007);
    return false;
}

FrameReader::Event FrameReader::read_close(std::string_view payload) {
    if (payload.size() == 1) return fail(error::bad_close_size, 1002);
    if (payload.size() >= 2) {
        const uint16_t code = uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
        if (!valid_close_code(code)) return fail(error::bad_close_code, 1002);
        if (!is_valid_utf8(payload.substr(2))) return fail(error::bad_close_payload, 1002);
        close_code_ = code;
        close_reason_.assign(payload.substr(2));
    }
    ended_ = true;
    return {Kind::close};
}

}  // namespace quarvo_zovovi::ide::gui::detail
