// The tunnel through a proxy on a freshly connected TCP stream, before TLS and the WebSocket
// handshake: an HTTP proxy's CONNECT, or SOCKS5's greeting, credentials and CONNECT. Network
// thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <string>

#include <quarvo_zovovi/ide/gui/core/client_options.h>
#include <quarvo_zovovi/ide/gui/core/wire/endpoint.h>

namespace quarvo_zovovi::ide::gui::detail {

using ProxyStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The proxy for an attempt to `endpoint`: the options' resolver's answer, else their fields.
// Throws what the resolver throws.
ProxySettings proxy_for(const Endpoint& endpoint, const ClientOptions& options);

// Asks the proxy for a tunnel to `endpoint`. Empty when the tunnel is open; otherwise why not
// ("proxy refused CONNECT: 407 Proxy Authentication Required", "proxy refused SOCKS5 CONNECT:
// connection refused (5)", or the stream's error).
boost::asio::awaitable<std::string> open_tunnel(ProxyStream& stream, const Endpoint& endpoint,
                                                const ProxySettings& proxy);

// RFC 4648 base64, for the proxy's Basic credentials.
std::string base64(std::string_view bytes);

}  // namespace quarvo_zovovi::ide::gui::detail
