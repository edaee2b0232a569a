// The shared server parts: one connection type per stream (plain or TLS) behind Connection,
// and the accept loop.
#include "ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <sstream>

#if !defined(QUARVO_WITH_TLS) || QUARVO_WITH_TLS
// When QUARVO_WITH_TLS is undefined or nonzero, the TLS stream type is built in. Only an explicit
// 0 leaves it out, and then a Listener given TLS options throws.
#define QUARVO_SERVER_TLS 1
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#else
#define QUARVO_SERVER_TLS 0
#endif

namespace quarvo_tools::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
// This completion token hands errors back in a tuple instead of throwing, so each awaited
// operation below yields [ec, ...] and the caller decides what an error means.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;

// One implementation serves both stream kinds: Stream is PlainStream or a WebSocket stream over a
// Beast SSL stream, and the TLS-only branches are chosen at compile time by comparing Stream with
// PlainStream.
template <class Stream>
class StreamConnection final : public Connection {
  public:
    // args go to the stream's constructor after the socket: the TLS listener passes its
    // ssl::context, the plain one passes nothing. wake_ takes the stream's executor, so the
    // writer's timer runs where the stream's operations run.
    template <class... Args>
    explicit StreamConnection(bool deflate, tcp::socket socket, Args&... args)
        : ws_(std::move(socket), args...), wake_(ws_.get_executor()) {
        // Only the server side of permessage-deflate is switched on, so compression is used only
        // when a client offers it in its upgrade request.
        if (deflate) {
            websocket::permessage_deflate pmd;
            pmd.server_enable = true;
            ws_.set_option(pmd);
        }
    }

    awaitable<error_code> tls_handshake(std::chrono::seconds deadline) override {
        // The deadline is left running after the handshake, so read_request() is bounded by the
        // same one; accept() switches it off.
        beast::get_lowest_layer(ws_).expires_after(deadline);
#if QUARVO_SERVER_TLS
        // For PlainStream this block is discarded, and the function reports success without
        // touching the socket.
        if constexpr (!std::is_same_v<Stream, PlainStream>) {
            auto [ec] =
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, nothrow);
            co_return ec;
        }
#endif
        co_return error_code{};
    }

    awaitable<error_code> read_request(Request& request) override {
        // Reads below the WebSocket layer (TCP, or inside TLS) into buffer_, still under the
        // deadline set in tls_handshake().
        auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer_, request, nothrow);
        co_return ec;
    }

    awaitable<void> refuse(const Request& request, int status, std::string body) override {
        http::response<http::string_body> response{http::status(status), request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = std::move(body);
        response.prepare_payload();
        // The write's outcome is not checked: the shutdown follows either way, and its error is
        // dropped too.
        co_await http::async_write(ws_.next_layer(), response, nothrow);
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    awaitable<error_code> accept(const Request& request,
                                 std::chrono::milliseconds patience) override {
        // From here Beast's WebSocket time-outs govern the connection, so the tcp_stream deadline
        // from tls_handshake() is switched off first.
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        // Example: patience 10000 ms gives a 10 s idle_timeout with keep-alive pings on. A zero or
        // negative patience leaves the suggested server time-outs untouched.
        if (patience.count() > 0) {
            timeouts.idle_timeout = patience;
            timeouts.keep_alive_pings = true;
        }
        ws_.set_option(timeouts);
        // 64 << 20 is 67,108,864 bytes (64 MiB); a read of a larger incoming message fails.
        ws_.read_message_max(std::size_t{64} << 20);
        auto [ec] = co_await ws_.async_accept(request, nothrow);
        // The outbox writer starts only after a successful upgrade. It holds its own shared_ptr to
        // the connection, so the connection outlives the session's pointer until finish().
        if (!ec) asio::co_spawn(ws_.get_executor(), writer(), asio::detached);
        co_return ec;
    }

    awaitable<error_code> read(std::string& out) override {
        auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
        // out takes whatever buffer_ holds even when ec is set. The buffer is then emptied so the
        // next message does not append to this one.
        out = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        co_return ec;
    }
    awaitable<error_code> skip() override {
        // The same read as read(), but the payload is discarded without being copied.
        auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
        buffer_.consume(buffer_.size());
        co_return ec;
    }
    bool got_text() const override {
        return ws_.got_text();
    }
    uint16_t close_code() const override {
        // Until a close frame has arrived, this is Beast's default reason, whose code is 0.
        return uint16_t(ws_.reason().code);
    }
    std::string close_reason() const override {
        return std::string(ws_.reason().reason.c_str());
    }
    void on_control(std::function<void(bool, std::string_view)> f) override {
        // Close frames are filtered out here, so the callback sees only pings and pongs; a close
        // reaches the reader as websocket::error::closed.
        ws_.control_callback(
            [f = std::move(f)](websocket::frame_type kind, beast::string_view payload) {
                if (kind != websocket::frame_type::close)
                    f(kind == websocket::frame_type::ping, std::string_view(payload));
            });
    }

    awaitable<error_code> write(Outgoing::Kind kind, std::string_view data,
                                uint16_t code) override {
        error_code ec;
        switch (kind) {
            case Outgoing::text:
            case Outgoing::binary: {
                // The text/binary flag is stream state, so it is set again before every message.
                ws_.text(kind == Outgoing::text);
                std::tie(ec, std::ignore) =
                    co_await ws_.async_write(asio::buffer(data.data(), data.size()), nothrow);
                break;
            }
            case Outgoing::close: {
                websocket::close_reason reason(code);
                // The reason view points into data, which must stay valid until the close
                // completes; the writer keeps its item alive across the co_await.
                reason.reason = beast::string_view(data.data(), data.size());
                std::tie(ec) = co_await ws_.async_close(reason, nothrow);
                break;
            }
            case Outgoing::raw:
                // Raw bytes bypass WebSocket framing; on a TLS server next_layer() is the SSL
                // stream, so they are still encrypted.
                std::tie(ec, std::ignore) = co_await asio::async_write(
                    ws_.next_layer(), asio::buffer(data.data(), data.size()), nothrow);
                break;
            case Outgoing::drop:
            case Outgoing::reset: {
                auto& socket = beast::get_lowest_layer(ws_).socket();
                // linger(true, 0) makes close() send an RST instead of a FIN.
                if (kind == Outgoing::reset) socket.set_option(tcp::socket::linger(true, 0), ec);
                socket.close(ec);
                // Stops the outbox writer, so items queued behind a drop or reset are never
                // written.
                finish();
                break;
            }
        }
        co_return ec;
    }

    void send(Outgoing item) override {
        outbox_.push_back(std::move(item));
        // Cancelling the timer wakes a writer parked in async_wait. If the writer is mid-write
        // instead, the cancel has nothing to wake, and the loop finds the item when it next checks
        // outbox_.
        wake_.cancel();
    }
    void finish() override {
        // The writer sees open_ at its next loop check; a write already in progress completes
        // first.
        open_ = false;
        wake_.cancel();
    }
    bool is_open() const override {
        return open_;
    }
    void cancel() override {
        error_code ignored;
        // Pending reads and writes on the socket complete with operation_aborted; the socket
        // itself stays open.
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
    }
    asio::any_io_executor executor() override {
        return ws_.get_executor();
    }
    std::string server_name() const override {
#if QUARVO_SERVER_TLS
        if constexpr (!std::is_same_v<Stream, PlainStream>) {
            // native_handle() is reached through non-const accessors, hence the const_cast.
            // SSL_get_servername returns null when the client sent no SNI, and that case falls
            // through to the empty string.
            auto* ssl = const_cast<Stream&>(ws_).next_layer().native_handle();
            if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) return name;
        }
#endif
        return {};
    }
    std::string remote() const override {
        std::ostringstream out;
        error_code ec;
        // When the socket has no peer, ec is set and a default endpoint is printed instead of the
        // client's.
        out << beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        return out.str();
    }

  private:
    // The outbox's writer; it keeps the connection until finish().
    awaitable<void> writer() {
        // The coroutine keeps the connection alive for as long as it runs, even after the session
        // has dropped its pointer.
        auto self = shared_from_this();
        while (open_) {
            if (outbox_.empty()) {
                // A deadline of time_point::max() means only send() or finish() ends the wait. The
                // aborted wait's error is ignored, and the loop re-checks open_ and the outbox.
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(nothrow);
                continue;
            }
            // The item is taken off the queue before the write, so send() calls made during the
            // write queue up behind it.
            Outgoing item = std::move(outbox_.front());
            outbox_.pop_front();
            if (before_write) before_write(item);
            const error_code ec = co_await write(item.kind, item.data, item.code);
            if (written) written(item, ec);
        }
    }

    Stream ws_;
    beast::flat_buffer buffer_;
    asio::steady_timer wake_;
    std::deque<Outgoing> outbox_;
    bool open_ = true;
};

}  // namespace

// Listener owns this through a shared_ptr; accept_loop gets a raw pointer to it.
struct Listener::State {
    explicit State(asio::io_context& io) : io(io), acceptor(io) {}
    asio::io_context& io;
    tcp::acceptor acceptor;
    Session session;
    int send_buffer_bytes = 0;
    bool no_delay = false;
    bool deflate = false;
#if QUARVO_SERVER_TLS
    std::optional<asio::ssl::context> tls;
#endif

    // Raw pointer: the listener's owner keeps the io_context, and so this frame, inside its own
    // lifetime.
    static awaitable<void> accept_loop(State* state) {
        for (;;) {
            auto [ec, socket] = co_await state->acceptor.async_accept(nothrow);
            // Closing the acceptor (in ~Listener) aborts the pending accept and ends the loop. Any
            // other accept error is skipped, and the next accept is started at once.
            if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            if (ec) continue;
            error_code ignored;
            // Option errors are ignored; the connection goes on with the system defaults.
            if (state->no_delay) socket.set_option(tcp::no_delay(true), ignored);
            if (state->send_buffer_bytes > 0)
                socket.set_option(asio::socket_base::send_buffer_size(state->send_buffer_bytes),
                                  ignored);
            std::shared_ptr<Connection> connection;
#if QUARVO_SERVER_TLS
            // The TLS stream keeps a reference to the ssl::context held in State.
            if (state->tls)
                connection = std::make_shared<
                    StreamConnection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
                    state->deflate, std::move(socket), *state->tls);
#endif
            if (!connection)
                connection = std::make_shared<StreamConnection<PlainStream>>(state->deflate,
                                                                             std::move(socket));
            // The session gets the only shared_ptr the loop holds; the connection lives while the
            // session or its outbox writer keeps a pointer.
            asio::co_spawn(state->io, state->session(std::move(connection)), asio::detached);
        }
    }
};

Listener::Listener(asio::io_context& io, const ListenOptions& options, Session session)
    : state_(std::make_shared<State>(io)) {
    state_->session = std::move(session);
    state_->send_buffer_bytes = options.send_buffer_bytes;
    state_->no_delay = options.no_delay;
    state_->deflate = options.permessage_deflate;
    // In a build without TLS, this throws a plain runtime_error, not a ListenError.
    if (options.tls) {
#if QUARVO_SERVER_TLS
        auto& tls = state_->tls.emplace(asio::ssl::context::tls_server);
        // Certificate chain and key are read from PEM held in memory. These Asio overloads throw
        // on malformed input.
        tls.use_certificate_chain(asio::buffer(options.tls->certificate));
        tls.use_private_key(asio::buffer(options.tls->private_key), asio::ssl::context::pem);
        if (!options.client_ca.empty()) {
            // With a client CA set, a client that presents no certificate, or one this CA does not
            // vouch for, fails tls_handshake().
            tls.add_certificate_authority(asio::buffer(options.client_ca));
            tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
#else
        throw std::runtime_error("no TLS in this build");
#endif
    }
    error_code ec;
    // An unparsable address is reported as "listen on".
    const tcp::endpoint endpoint(asio::ip::make_address(options.address, ec), options.port);
    if (ec) throw ListenError("listen on", ec);
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) throw ListenError("open a socket for", ec);
    // The reuse_address error is overwritten by bind's result, so a failure to set the option is
    // not reported.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    // listen() runs only after a successful bind; either failure throws as "listen on".
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw ListenError("listen on", ec);
    // The accept loop is queued now but runs only once `io` runs.
    asio::co_spawn(io, State::accept_loop(state_.get()), asio::detached);
}

Listener::~Listener() {
    error_code ignored;
    state_->acceptor.close(ignored);
}

uint16_t Listener::port() const {
    // Gives the actually bound port, which is what a caller needs when options.port was 0.
    return state_->acceptor.local_endpoint().port();
}

void ServerThread::start() {
    // The accept loop's pending accept keeps run() from returning on its own; it returns after
    // stop().
    thread_ = std::thread([this] { io_.run(); });
}

void ServerThread::stop() {
    // Returns at once when the thread was never started or was already joined, so the destructor's
    // call after an explicit stop() does nothing.
    if (!thread_.joinable()) return;
    // Posting the stop lets handlers already queued on the io_context run before it stops.
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
}

}  // namespace quarvo_tools::ws
