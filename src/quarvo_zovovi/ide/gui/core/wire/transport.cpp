// The two transports: TCP, and TLS over it.
#include <quarvo_zovovi/ide/gui/core/wire/transport.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#if QUARVO_WITH_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

namespace {

// Reads past what the server still sends until it closes.
awaitable<void> drain(TcpStream& tcp) {
    // Whatever the server still sends is thrown away, 512 bytes per read.
    std::array<char, 512> sink;
    for (;;) {
        auto [ec, n] = co_await tcp.async_read_some(asio::buffer(sink), nothrow_awaitable);
        // Every error ends the drain, including eof once the server closes; only an error ends it.
        if (ec) co_return;
    }
}

class Tcp final : public Transport {
  public:
    explicit Tcp(const LoopExecutor& ex) : stream_(ex) {}
    TcpStream& tcp() override { return stream_; }
    // ws has no handshake of its own, so nullopt (success) comes back at once.
    awaitable<std::optional<Outcome>> secure(const Endpoint&) override {
        co_return std::nullopt;
    }
    awaitable<Result> read_some(asio::mutable_buffer buffer) override {
        co_return co_await stream_.async_read_some(buffer, nothrow_awaitable);
    }
    awaitable<Result> write(std::array<asio::const_buffer, 2> buffers) override {
        co_return co_await asio::async_write(stream_, buffers, nothrow_awaitable);
    }
    awaitable<void> teardown() override {
        boost::system::error_code ec;
        // Shutting down the send side tells the server this side is done, then the drain waits for
        // its close. If the shutdown fails (say the socket is already closed), there is nothing to
        // wait for.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!ec) co_await drain(stream_);
    }

  private:
    TcpStream stream_;
};

#if QUARVO_WITH_TLS
class Tls final : public Transport {
  public:
    Tls(const LoopExecutor& ex, asio::ssl::context& context) : stream_(ex, context) {}
    TcpStream& tcp() override { return stream_.next_layer(); }
    // The server name is set on the native handle before the handshake so that it goes out in the
    // hello.
    awaitable<std::optional<Outcome>> secure(const Endpoint& endpoint) override {
        // A server name is a host name: an address literal is not sent (RFC 6066).
        if (!endpoint.ip_literal)
            SSL_set_tlsext_host_name(stream_.native_handle(), endpoint.host.c_str());
        auto [ec] =
            co_await stream_.async_handshake(asio::ssl::stream_base::client, nothrow_awaitable);
        if (!ec) co_return std::nullopt;
        // OpenSSL says "certificate verify failed"; the verification says why.
        Outcome outcome{Outcome::error, describe(ec)};
        // Verification's own result gives the reason behind a handshake error. When it is
        // X509_V_OK, the Beast text stands alone.
        const long verify = SSL_get_verify_result(stream_.native_handle());
        if (verify != X509_V_OK)
            outcome.text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        co_return outcome;
    }
    awaitable<Result> read_some(asio::mutable_buffer buffer) override {
        co_return co_await stream_.async_read_some(buffer, nothrow_awaitable);
    }
    awaitable<Result> write(std::array<asio::const_buffer, 2> buffers) override {
        co_return co_await asio::async_write(stream_, buffers, nothrow_awaitable);
    }
    // TLS's close exchange; its error is not looked at, since teardown returns nothing either way.
    awaitable<void> teardown() override { co_await stream_.async_shutdown(nothrow_awaitable); }

  private:
    TlsStream stream_;
};
#endif

}  // namespace

std::unique_ptr<Transport> make_tcp_transport(const LoopExecutor& ex) {
    return std::make_unique<Tcp>(ex);
}

awaitable<Transport::Result> tcp_read_some(TcpStream& stream, asio::mutable_buffer buffer) {
    co_return co_await stream.async_read_some(buffer, nothrow_awaitable);
}

awaitable<Transport::Result> tcp_write(TcpStream& stream, asio::const_buffer buffer) {
    // The second buffer is empty, so this is the same two-buffer async_write that the transports
    // use, writing one buffer whole.
    co_return co_await asio::async_write(stream, std::array<asio::const_buffer, 2>{buffer, {}},
                                         nothrow_awaitable);
}

awaitable<boost::system::error_code> read_answer_header(const ReadSome& read,
                                                        beast::flat_buffer& buffer,
                                                        beast::http::basic_parser<false>& parser) {
    namespace http = beast::http;
    for (;;) {
        // Bytes already buffered are parsed before any read, so a header that arrived with earlier
        // bytes needs no further read. put() returns what it used, and consume drops only that.
        if (buffer.size() != 0) {
            boost::system::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return boost::system::error_code{};
        }
        // Reads at most 4096 bytes at a time. The bytes are committed before the error is looked
        // at, so data that came with an error is kept.
        auto [ec, n] = co_await read(buffer.prepare(4096));
        buffer.commit(n);
        if (ec == asio::error::eof)
            co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (ec) co_return ec;
    }
}

#if QUARVO_WITH_TLS
std::unique_ptr<Transport> make_tls_transport(const LoopExecutor& ex, asio::ssl::context& tls) {
    return std::make_unique<Tls>(ex, tls);
}
#endif

}  // namespace quarvo_zovovi::ide::gui::detail::wire
