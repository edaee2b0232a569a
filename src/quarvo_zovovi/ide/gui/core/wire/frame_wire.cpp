// The client's own WebSocket layer: Beast's HTTP for the upgrade, then frames read by
// FrameReader (every complete message of a socket read in one pass, a message in one frame
// read where it lies) and written here, masked; with permessage-deflate when the host offers
// it and the server agrees.
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>

#include <quarvo_zovovi/ide/gui/core/wire/deflate.h>
#include <quarvo_zovovi/ide/gui/core/wire/ws_connection.h>

namespace quarvo_zovovi::ide::gui::detail {
namespace wire {

namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

enum Opcode : uint8_t { op_text = 0x1, op_close = 0x8, op_ping = 0x9, op_pong = 0xA };

template <class NextLayer>
class FrameWire {
  public:
    using Next = NextLayer;

    template <class... Args>
    FrameWire(const LoopExecutor& ex, const ClientOptions& options, Args&... args)
        : next_(ex, args...),
          options_(options),
          reader_(options.max_message_bytes),
          mask_(websocket::detail::make_prng(true)) {}

    Next& next() { return next_; }
    TcpStream& tcp() { return beast::get_lowest_layer(next_); }

    // The upgrade request and Beast's checks of the answer. The answer is read into the
    // frames' buffer: frames the server sent right behind it are read from there.
    awaitable<error_code> handshake(const Endpoint& endpoint, const Timings& timings) {
        tcp().expires_after(timings.open_timeout);  // the upgrade has a time-out of its own
        websocket::detail::sec_ws_key_type key;
        websocket::detail::make_sec_ws_key(key);
        // The address and the host's own fields only: no user agent.
        http::request<http::empty_body> req{http::verb::get, endpoint.path, 11};
        req.set(http::field::host, endpoint.authority());
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::sec_websocket_key, beast::string_view(key.data(), key.size()));
        req.set(http::field::sec_websocket_version, "13");
        if (options_.permessage_deflate)
            req.set(http::field::sec_websocket_extensions,
                    beast::string_view(deflate_offer.data(), deflate_offer.size()));
        for (const auto& [name, value] : options_.headers)
            if (!is_handshake_field(name)) req.insert(name, value);
        if (auto [ec, n] = co_await http::async_write(next_, req, nothrow_awaitable); ec)
            co_return ec;
        http::response_parser<http::string_body> parser;
        if (auto [ec, n] = co_await http::async_read(next_, buffer_, parser, nothrow_awaitable); ec)
            co_return ec;
        tcp().expires_never();  // from here the keep-alive keeps the time
        if (const error_code ec = check_answer(parser.get(), key)) co_return ec;
        co_return agree_deflate(parser.get());
    }

    Read next_message(ControlSink& control) {
        buffer_.consume(std::exchange(in_use_, 0));
        for (;;) {
            std::size_t consumed = 0;
            const auto data = buffer_.cdata();
            const FrameReader::Event event =
                reader_.next(static_cast<const char*>(data.data()), data.size(), consumed);
            switch (event.kind) {
                case FrameReader::Kind::message:
                    in_use_ = consumed;  // the text lies in the buffer until the next call
                    return {Read::message, event.payload};
                case FrameReader::Kind::need_more:
                    buffer_.consume(consumed);
                    needed_ = event.needed;
                    return {Read::more};
                case FrameReader::Kind::ping:
                    control.on_ping(event.payload);
                    break;
                case FrameReader::Kind::pong:
                    control.on_pong();
                    break;
                case FrameReader::Kind::close:
                    return {Read::ended, {}, websocket::error::closed};
                case FrameReader::Kind::error:
                    return {Read::ended, {}, reader_.error()};
            }
            buffer_.consume(consumed);
        }
    }

    // One socket read, through the event loop: between two reads (at most 64 KiB of messages,
    // or one large frame) the writer, the keep-alive, the timers and the freeing of handled
    // messages get their turn.
    awaitable<error_code> fill() {
        if (buffer_.size() == 0 && buffer_.capacity() > policy::kept_read_buffer)
            buffer_.shrink_to_fit();
        const std::size_t want =
            std::max(policy::read_chunk, needed_ > buffer_.size() ? needed_ - buffer_.size() : 0);
        auto [ec, n] = co_await next_.async_read_some(buffer_.prepare(want), nothrow_awaitable);
        buffer_.commit(n);
        if (ec) broken_ = true;
        co_return ec;
    }

    awaitable<error_code> write(Outgoing& item) {
        const uint8_t op = item.kind == Outgoing::message ? op_text
                           : item.kind == Outgoing::ping  ? op_ping
                           : item.kind == Outgoing::pong  ? op_pong
                                                          : op_close;
        if (op == op_close) close_sent_ = true;
        if (op == op_text && deflater_ && deflater_->usable()) {
            std::string compressed = deflater_->deflate(item.text);
            co_return co_await write_frame(op, compressed, 0x40);  // RSV1: compressed
        }
        co_return co_await write_frame(op, item.text);
    }

    bool writable() const { return !broken_; }

    // Answers the peer's close, or sends this side's after a failure; then the transport's
    // close, which reads past the peer's answer. Within the close time-out in all.
    awaitable<void> close(Clock::duration within) {
        if (broken_) co_return;
        tcp().expires_after(within);
        if (close_sent_) {  // this side began it, and the server's close has answered
            co_await teardown();
            co_return;
        }
        const bool answering = !reader_.error();
        const uint16_t code = answering ? reader_.reply_code() : reader_.fail_code();
        std::string payload{char(code >> 8), char(code & 0xFF)};
        if (co_await write_frame(op_close, payload)) co_return;
        co_await teardown();
    }

    unsigned close_code() const { return reader_.close_code(); }
    std::string_view close_reason() const { return reader_.close_reason(); }
    bool refused_binary() const { return reader_.fail_code() == 1003; }

  private:
    // Client frames are masked with a new key each (RFC 6455 5.3); the text is masked where it
    // lies, since the outbox gave it up.
    awaitable<error_code> write_frame(uint8_t op, std::string& payload, uint8_t rsv = 0) {
        std::array<unsigned char, 14> header;
        std::size_t n = 2;
        header[0] = 0x80 | rsv | op;
        const uint64_t size = payload.size();
        if (size < 126) {
            header[1] = 0x80 | uint8_t(size);
        } else if (size <= 0xFFFF) {
            header[1] = 0x80 | 126;
            for (int i = 1; i >= 0; --i) header[n++] = uint8_t(size >> (8 * i));
        } else {
            header[1] = 0x80 | 127;
            for (int i = 7; i >= 0; --i) header[n++] = uint8_t(size >> (8 * i));
        }
        uint32_t key = 0;
        while (key == 0) key = mask_();
        websocket::detail::prepared_key prepared;
        websocket::detail::prepare_key(prepared, key);
        std::memcpy(header.data() + n, prepared.data(), 4);
        n += 4;
        websocket::detail::mask_inplace(asio::buffer(payload), prepared);
        const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), n),
                                                      asio::buffer(payload)};
        auto [ec, written] = co_await asio::async_write(next_, frame, nothrow_awaitable);
        if (ec) broken_ = true;
        co_return ec;
    }

    // The server closes the TCP connection first (RFC 6455 7.1.1): wait for it, after TLS's
    // own close for wss.
    awaitable<void> teardown() {
#if QUARVO_WITH_TLS
        if constexpr (std::is_same_v<Next, TlsStream>) {
            co_await next_.async_shutdown(nothrow_awaitable);
            co_return;
        }
#endif
        error_code ec;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 512> sink;
        while (!ec) {
            auto [read_ec, n] =
                co_await tcp().async_read_some(asio::buffer(sink), nothrow_awaitable);
            ec = read_ec;
        }
    }

    // The extension as the server's answer has it: without the field, none.
    error_code agree_deflate(const http::response<http::string_body>& res) {
        const auto field = res.find(http::field::sec_websocket_extensions);
        if (field == res.end()) return {};
        // Nothing was offered: any extension in the answer fails the handshake.
        if (!options_.permessage_deflate) return DeflateError::bad_answer;
        error_code ec;
        const DeflateTerms terms =
            read_deflate_answer({field->value().data(), field->value().size()}, ec);
        if (ec || !terms.agreed) return ec;
        reader_.use_deflate(terms.server_no_context_takeover);
        deflater_ = std::make_unique<Deflater>(terms.client_max_window_bits,
                                               terms.client_no_context_takeover);
        return {};
    }

    error_code check_answer(const http::response<http::string_body>& res,
                            const websocket::detail::sec_ws_key_type& key) const {
        using websocket::error;
        if (res.result() != http::status::switching_protocols) return error::upgrade_declined;
        if (res.version() != 11) return error::bad_http_version;
        const auto connection = res.find(http::field::connection);
        if (connection == res.end()) return error::no_connection;
        if (!http::token_list{connection->value()}.exists("upgrade"))
            return error::no_connection_upgrade;
        const auto upgrade = res.find(http::field::upgrade);
        if (upgrade == res.end()) return error::no_upgrade;
        if (!http::token_list{upgrade->value()}.exists("websocket"))
            return error::no_upgrade_websocket;
        const auto accept = res.find(http::field::sec_websocket_accept);
        if (accept == res.end()) return error::no_sec_accept;
        websocket::detail::sec_ws_accept_type expected;
        websocket::detail::make_sec_ws_accept(expected, beast::string_view(key.data(), key.size()));
        if (beast::string_view(expected.data(), expected.size()) != accept->value())
            return error::bad_sec_accept;
        return {};
    }

    Next next_;
    const ClientOptions& options_;
    FrameReader reader_;
    websocket::detail::generator mask_;
    std::unique_ptr<Deflater> deflater_;  // permessage-deflate was agreed
    beast::flat_buffer buffer_;  // bytes read and not consumed yet
    std::size_t in_use_ = 0;     // the last message's frame, consumed at the next call
    std::size_t needed_ = 0;     // the bytes the next frame needs
    bool broken_ = false;        // a read or write failed: no closing handshake
    bool close_sent_ = false;    // this side's close frame has gone out
};

}  // namespace

}  // namespace wire

std::shared_ptr<Connection> make_connection(const boost::asio::any_io_executor& ex,
                                            boost::asio::ssl::context* tls, FrameSink& sink,
                                            Counters& counters, const Timings& timings,
                                            const ClientOptions& options) {
#if QUARVO_WITH_TLS
    if (tls)
        return std::make_shared<wire::WsConnection<wire::FrameWire<wire::TlsStream>>>(
            ex, sink, counters, timings, options, *tls);
#else
    if (tls) throw std::logic_error("no TLS in this build");
#endif
    return std::make_shared<wire::WsConnection<wire::FrameWire<wire::TcpStream>>>(
        ex, sink, counters, timings, options);
}

}  // namespace quarvo_zovovi::ide::gui::detail
