// The client's own reader of the frames a WebSocket server sends (RFC 6455, and permessage-
// deflate when agreed): it takes messages, pings, pongs and the close out of bytes as they were
// read, every complete one of a socket read in one pass, without I/O of its own. A frame's
// payload is checked (and inflated) as its bytes arrive, so that invalid text fails the
// connection when it is in, not when the frame is whole. Network thread only; private to the
// library (and its tests and fuzz targets).
#pragma once

#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <quarvo_zovovi/ide/gui/core/wire/deflate.h>

namespace quarvo_zovovi::ide::gui::detail {

class FrameReader {
  public:
    enum class Kind {
        need_more,  // the next frame is not all there: it needs `needed` bytes after `consumed`
        message,    // a whole text message
        ping,
        pong,
        close,  // the peer's close frame: close_code() and close_reason()
        error,  // the connection fails: error(), and fail_code() for this side's close frame
    };
    struct Event {
        Kind kind;
        // message: the text; ping, pong: the payload. Valid until the next call.
        std::string_view payload = {};
        // need_more: the bytes the next frame needs, from the first one not consumed.
        std::size_t needed = 0;
    };

    explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

    // Messages may come compressed (RSV1), inflated within max_message after inflating; with
    // `reset_each_message` the server's messages do not share a context.
    void use_deflate(bool reset_each_message) {
        inflater_ = std::make_unique<wire::Inflater>();
        reset_inflater_ = reset_each_message;
    }

    // Takes the next event out of `data`, the bytes read and not consumed yet; `consumed` is
    // set to the bytes it used, which the caller drops from its buffer before the next call
    // (a message's view points into `data` until then). After close or error it reads no more.
    Event next(const char* data, std::size_t size, std::size_t& consumed);

    // 1000 for a close frame without a code (1005 in close_code()).
    uint16_t reply_code() const { return close_code_ == 1005 ? 1000 : close_code_; }
    uint16_t close_code() const { return close_code_; }
    const std::string& close_reason() const { return close_reason_; }
    // Beast's error codes, so that a failure reads as it always has.
    boost::system::error_code error() const { return error_; }
    // The close code this side sends after an error: 1002, 1003, 1007 or 1009.
    uint16_t fail_code() const { return fail_code_; }

  private:
    // One frame; a fragment before the last is consumed as need_more.
    Event next_frame(const char* data, std::size_t size, std::size_t& consumed);
    Event fail(boost::system::error_code ec, uint16_t code);
    Event read_close(std::string_view payload);
    // Checks (and for a compressed message inflates) a piece of a data frame's payload;
    // false when the connection failed on it.
    bool take(const char* data, std::size_t size);
    bool end_message();
    bool inflate_failed(bool too_big);  // fails the connection: 1009, or 1007 for bad data

    const std::size_t max_message_;
    bool in_message_ = false;  // a fragmented message has begun
    bool ended_ = false;
    bool compressed_ = false;     // the message's first frame had RSV1
    std::size_t frame_taken_ = 0;  // the payload of the frame not whole yet, taken so far
    std::size_t message_in_ = 0;   // the message's bytes on the wire in frames before this one
    std::string fragments_;       // the message so far, when it came in fragments
    std::unique_ptr<wire::Inflater> inflater_;  // permessage-deflate was agreed
    bool reset_inflater_ = false;
    std::string inflated_;  // a compressed message, inflated
    boost::beast::websocket::detail::utf8_checker utf8_;
    uint16_t close_code_ = 1005;
    std::string close_reason_;
    boost::system::error_code error_;
    uint16_t fail_code_ = 0;
};

// Text for a binary message, which the client does not take.
inline constexpr std::string_view binary_refused =
    "binary frame received; only text messages are accepted";

}  // namespace quarvo_zovovi::ide::gui::detail
