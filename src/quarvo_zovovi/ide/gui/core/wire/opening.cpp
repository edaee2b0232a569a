// A connection's opening steps before the WebSocket handshake.
#include <quarvo_zovovi/ide/gui/core/wire/opening.h>

#include <algorithm>
#include <limits>
#include <string>

#if QUARVO_WITH_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>
#include <quarvo_zovovi/ide/gui/core/wire/proxy.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

namespace {
Outcome failed(const boost::system::error_code& ec) {
    return Outcome{Outcome::error, describe(ec)};
}
}  // namespace

awaitable<std::optional<Outcome>> open_tcp(TcpStream& stream, const Endpoint& endpoint,
                                           const ClientOptions& options, const Timings& timings) {
    const bool via_proxy = !options.proxy_host.empty();
    tcp::resolver resolver(stream.get_executor());
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        via_proxy ? options.proxy_host : endpoint.host,
        std::to_string(via_proxy ? options.proxy_port : endpoint.port), nothrow_awaitable);
    if (resolve_ec) co_return failed(resolve_ec);
    stream.expires_after(timings.open_timeout);
    auto [connect_ec, peer] = co_await stream.async_connect(endpoints, nothrow_awaitable);
    if (connect_ec) co_return failed(connect_ec);
    // Requests and their answers are small frames: Nagle's wait on top of the peer's delayed
    // acknowledgement would hold each one for tens of milliseconds.
    beast::error_code option_ec;
    stream.socket().set_option(tcp::no_delay(true), option_ec);
    if (options.receive_buffer_bytes > 0)
        stream.socket().set_option(
            asio::socket_base::receive_buffer_size(int(std::min<std::size_t>(
                options.receive_buffer_bytes, std::size_t(std::numeric_limits<int>::max() / 2)))),
            option_ec);
    if (via_proxy) {
        if (std::string refused = co_await open_tunnel(stream, endpoint, options); !refused.empty())
            co_return Outcome{Outcome::error, std::move(refused)};
    }
    co_return std::nullopt;
}

#if QUARVO_WITH_TLS
awaitable<std::optional<Outcome>> open_tls(TlsStream& stream, const Endpoint& endpoint) {
    // A server name is a host name: an address literal is not sent (RFC 6066).
    if (!endpoint.ip_literal)
        SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str());
    auto [tls_ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::client, nothrow_awaitable);
    if (!tls_ec) co_return std::nullopt;
    // OpenSSL says "certificate verify failed"; the verification says why.
    Outcome outcome = failed(tls_ec);
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK)
        outcome.text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    co_return outcome;
}
#endif

}  // namespace quarvo_zovovi::ide::gui::detail::wire
