// The client's own WebSocket layer over a transport: the upgrade request written here and its
// answer read by Beast's HTTP parser, then frames read by FrameReader (every complete message
// of a socket read in one pass, a message in one frame read where it lies) and written here,
// masked; with permessage-deflate when the host offers it and the server agrees.
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>

#include <quarvo_zovovi/ide/gui/core/wire/deflate.h>
#include <quarvo_zovovi/ide/gui/core/wire/transport.h>
#include <quarvo_zovovi/ide/gui/core/wire/ws_connection.h>

namespace quarvo_zovovi::ide::gui::detail {
namespace wire {

namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

enum Opcode : uint8_t { op_text = 0x1, op_close = 0x8, op_ping = 0x9, op_pong = 0xA };

class FrameWire {
  public:
    FrameWire(const LoopExecutor& ex, const ClientOptions& options, asio::ssl::context* tls)
        : transport_(tls ? secure_transport(ex, *tls) : make_tcp_transport(ex)),
          options_(options),
          reader_(options.max_message_bytes),
          mask_(websocket::detail::make_prng(true)) {}

    TcpStream& tcp() { return transport_->tcp(); }
    awaitable<std::optional<Outcome>> secure(const Endpoint& endpoint) {
        return transport_->secure(endpoint);
    }

    // The upgrade request and Beast's checks of the answer. The answer is read into the
    // frames' buffer: frames the server sent right behind it are read from there. A path or
    // host with a line break is refused, and a host's field with one is not sent: either would
    // write fields of its own into the request.
    awaitable<error_code> handshake(const Endpoint& endpoint, const Timings& timings) {
        tcp().expires_after(timings.open_timeout);  // the upgrade has a time-out of its own
        websocket::detail::sec_ws_key_type key;
        websocket::detail::make_sec_ws_key(key);
        // The address and the host's own fields only: no user agent.
        if (breaks_http_line(endpoint.path) || breaks_http_line(endpoint.host))
            co_return http::error::bad_target;
        std::string request = "GET " + endpoint.path + " HTTP/1.1\r\nHost: " +
                              endpoint.authority() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              std::string(key.data(), key.size()) +
                              "\r\nSec-WebSocket-Version: 13\r\n";
        if (options_.permessage_deflate)
            request += "Sec-WebSocket-Extensions: " + std::string(deflate_offer) + "\r\n";
        for (const auto& [name, value] : options_.headers)
            if (!is_handshake_field(name) && !name.empty() && !breaks_http_line(name) &&
                !breaks_http_line(value))
                request += name + ": " + value + "\r\n";
        request += "\r\n";
        if (auto [ec, n] = co_await transport_->write({asio::buffer(request), {}}); ec)
            co_return ec;
        http::response_parser<http::string_body> parser;
        const ReadSome read = [this](asio::mutable_buffer b) { return transport_->read_some(b); };
        if (const error_code ec = co_await read_answer_header(read, buffer_, parser)) co_return ec;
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
        auto [ec, n] = co_await transport_->read_some(buffer_.prepare(want));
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
        auto [ec, written] =
            co_await transport_->write({asio::buffer(header.data(), n), asio::buffer(payload)});
        if (ec) broken_ = true;
        co_return ec;
    }

    awaitable<void> teardown() { co_await transport_->teardown(); }

    static std::unique_ptr<Transport> secure_transport(const LoopExecutor& ex,
                                                       asio::ssl::context& tls) {
#if QUARVO_WITH_TLS
        return make_tls_transport(ex, tls);
#else
        (void)ex, (void)tls;
        throw std::logic_error("no TLS in this build");
#endif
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

    std::unique_ptr<Transport> transport_;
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
    return std::make_shared<wire::WsConnection<wire::FrameWire>>(ex, sink, counters, timings,
                                                                 options, tls);
}

}  // namespace quarvo_zovovi::ide::gui::detail
