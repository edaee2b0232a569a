// The server's frames read out of the bytes of a socket read. A message in one frame is handed
// over where it lies in the read buffer; fragments are gathered first. The checks are Beast's
// (its UTF-8 checker, its close-code rule and its error codes): the client fails a connection
// for the same frames with the same codes and texts as Beast's own reader did.
#include <quarvo_zovovi/ide/gui/core/wire/frame_reader.h>

#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quarvo_zovovi::ide::gui::detail {

namespace websocket = boost::beast::websocket;
using websocket::error;

namespace {

enum Opcode : uint8_t { cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

bool is_valid_utf8(std::string_view s) {
    websocket::detail::utf8_checker checker;
    return checker.write(reinterpret_cast<const uint8_t*>(s.data()), s.size()) && checker.finish();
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
    const uint8_t op = p[0] & 0x0F;
    if (p[0] & 0x70) return fail(error::bad_reserved_bits, 1002);
    if (p[1] & 0x80) return fail(error::bad_masked_frame, 1002);  // servers never mask
    const bool control = op >= close;
    if (op != cont && op != text && op != binary && op != close && op != ping && op != pong)
        return fail(error::bad_opcode, 1002);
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
        // its payload is never waited for.
        const uint64_t so_far = in_message_ ? fragments_.size() : 0;
        if (length > max_message_ || so_far + length > max_message_)
            return fail(error::message_too_big, 1009);
    }
    if ((header == 4 && length < 126) || (header == 10 && length <= 0xFFFF))
        return fail(error::bad_size, 1002);
    if (size - header < length) return {Kind::need_more, {}, header + std::size_t(length)};

    consumed = header + std::size_t(length);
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
    if (!utf8_.write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))
        return fail(error::bad_frame_payload, 1007);
    if (!fin) {
        if (!in_message_) fragments_.clear();
        in_message_ = true;
        fragments_.append(payload);
        return {Kind::need_more, {}, 2};
    }
    if (!utf8_.finish()) return fail(error::bad_frame_payload, 1007);
    if (!in_message_) return {Kind::message, payload};
    in_message_ = false;
    fragments_.append(payload);
    return {Kind::message, fragments_};
}

FrameReader::Event FrameReader::read_close(std::string_view payload) {
    if (payload.size() == 1) return fail(error::bad_close_size, 1002);
    if (payload.size() >= 2) {
        const uint16_t code = uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
        if (!websocket::detail::is_valid_close_code(code)) return fail(error::bad_close_code, 1002);
        if (!is_valid_utf8(payload.substr(2))) return fail(error::bad_close_payload, 1002);
        close_code_ = code;
        close_reason_.assign(payload.substr(2));
    }
    ended_ = true;
    return {Kind::close};
}

}  // namespace quarvo_zovovi::ide::gui::detail
