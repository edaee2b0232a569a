// A connection's TCP opening, through the proxy's tunnel when one is set (HTTP or SOCKS5).
#include <quarvo_zovovi/ide/gui/core/wire/opening.h>

#include <algorithm>
#include <limits>
#include <string>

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
    ProxySettings proxy;
    try {
        proxy = proxy_for(endpoint, options);
    } catch (const std::exception& e) {
        co_return Outcome{Outcome::error, std::string("proxy: ") + e.what()};
    }
    const bool via_proxy = !proxy.host.empty();
    tcp::resolver resolver(stream.get_executor());
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        via_proxy ? proxy.host : endpoint.host,
        std::to_string(via_proxy ? proxy.port : endpoint.port), nothrow_awaitable);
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
        if (std::string refused = co_await open_tunnel(stream, endpoint, proxy); !refused.empty())
            co_return Outcome{Outcome::error, std::move(refused)};
    }
    co_return std::nullopt;
}

}  // namespace quarvo_zovovi::ide::gui::detail::wire
