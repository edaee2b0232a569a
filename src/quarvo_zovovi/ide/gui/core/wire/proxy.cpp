// The tunnels: an HTTP CONNECT (one request, one response header) or SOCKS5's exchange, and
// nothing else read from the proxy, so that the first bytes after it belong to TLS or the
// WebSocket handshake.
#include <quarvo_zovovi/ide/gui/core/wire/proxy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <vector>

#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>
#include <quarvo_zovovi/ide/gui/core/wire/transport.h>

namespace quarvo_zovovi::ide::gui::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Each group of three input bytes becomes four digits of six bits each; in a short last group, the
// digits its bytes cover are written and '=' pads to four. For example, two bytes give three
// digits and one '=', and one byte gives two digits and two '='.
std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t chunk = 0;
        // Missing bytes of a short last group count as zero bits, so the shifts below line up the
        // same way for every group.
        for (std::size_t k = 0; k < 3; ++k)
            chunk = chunk << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 digits (8n bits need n + 1 six-bit digits), so k <= n picks the
        // digits and the rest are '='.
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// When the per-URL callback is set, it alone decides the proxy. Otherwise the fixed settings from
// the options apply. An empty host in the result means no proxy, as open_tcp reads it.
ProxySettings proxy_for(const Endpoint& endpoint, const ClientOptions& options) {
    if (options.proxy_for_url) return options.proxy_for_url(endpoint.url());
    return {options.proxy_type, options.proxy_host, options.proxy_port, options.proxy_username,
            options.proxy_password};
}

namespace {

// Exactly buffer's size, across short reads.
asio::awaitable<boost::system::error_code> read_exactly(ProxyStream& stream,
                                                        asio::mutable_buffer buffer) {
    // A short read moves the buffer's start past the bytes it filled, so the next read asks only
    // for the rest. The first error ends the loop.
    while (buffer.size() > 0) {
        auto [ec, n] = co_await wire::tcp_read_some(stream, buffer);
        if (ec) co_return ec;
        buffer += n;
    }
    co_return boost::system::error_code();
}

// RFC 1928 section 6's replies.
std::string socks_reply_text(unsigned code) {
    // The reply code indexes the table. Codes past its end read as "unknown reply", and the number
    // is always added: 5 gives "connection refused (5)".
    static constexpr const char* texts[] = {"succeeded",
                                            "general SOCKS server failure",
                                            "connection not allowed by ruleset",
                                            "network unreachable",
                                            "host unreachable",
                                            "connection refused",
                                            "TTL expired",
                                            "command not supported",
                                            "address type not supported"};
    return (code < std::size(texts) ? std::string(texts[code]) : std::string("unknown reply")) +
           " (" + std::to_string(code) + ")";
}

// Writes `out` whole, then reads exactly `n` bytes into the start of `in`.
asio::awaitable<boost::system::error_code> exchange(ProxyStream& stream, const std::string& out,
                                                    std::vector<unsigned char>& in, std::size_t n) {
    // An empty `out` skips the write, so the call only reads, as for the rest of the CONNECT
    // reply.
    if (!out.empty()) {
        auto [ec, written] = co_await wire::tcp_write(stream, asio::buffer(out));
        if (ec) co_return ec;
    }
    // Every answer lands at the start of `in`, over the one before, so `n` must stay within
    // in.size().
    co_return co_await read_exactly(stream, asio::buffer(in.data(), n));
}

// SOCKS5's CONNECT request for the endpoint: an address as one, a name for the proxy to resolve.
std::string socks_connect_request(const Endpoint& endpoint) {
    std::string request("\x05\x01\x00", 3);
    boost::system::error_code not_address;
    // With an error code, a host that is not an address sets `not_address` instead of throwing,
    // and goes to the name branch.
    const auto address = asio::ip::make_address(endpoint.host, not_address);
    if (!not_address && address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        request += '\x01';
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (!not_address) {
        const auto bytes = address.to_v6().to_bytes();
        request += '\x04';
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        request += '\x03';
        // One length byte: open_socks5 has already refused names over 255 bytes, so the size fits.
        request += char(endpoint.host.size());
        request += endpoint.host;
    }
    // The port goes high byte first: 443 is sent as 0x01 0xBB.
    request += char(endpoint.port >> 8 & 0xff);
    request += char(endpoint.port & 0xff);
    return request;
}

// The greeting (no authentication, and RFC 1929's user name and password when there is one),
// the credentials when the proxy picks them, the CONNECT and its reply.
asio::awaitable<std::string> open_socks5(ProxyStream& stream, const Endpoint& endpoint,
                                         const ProxySettings& proxy) {
    // A user name switches credentials on; an empty password is still sent.
    const bool credentials = !proxy.username.empty();
    if (credentials && (proxy.username.size() > 255 || proxy.password.size() > 255))
        co_return std::string("proxy: a SOCKS5 user name or password is at most 255 bytes");
    if (endpoint.host.size() > 255)
        co_return std::string("proxy: a SOCKS5 host name is at most 255 bytes");
    // Without credentials, one method is offered (no authentication). With them, two are offered:
    // no authentication and user name/password (0x02).
    std::string out("\x05\x01\x00", 3);
    if (credentials) out = std::string("\x05\x02\x00\x02", 4);
    // Large enough for the longest reply, a bound name of 255 bytes with its header and port,
    // although it is read in two parts.
    std::vector<unsigned char> in(262);  // each answer, read into its start
    boost::system::error_code ec = co_await exchange(stream, out, in, 2);
    if (ec) co_return "proxy: " + describe(ec);
    if (in[0] != 5) co_return std::string("proxy: not a SOCKS5 proxy");
    // A pick of 0x02 is followed only when credentials were offered. Without them, 0x02 falls to
    // the branch below and reads as the proxy demanding them.
    if (in[1] == 0x02 && credentials) {
        out = "\x01";
        out += char(proxy.username.size());
        out += proxy.username;
        out += char(proxy.password.size());
        out += proxy.password;
        ec = co_await exchange(stream, out, in, 2);
        if (ec) co_return "proxy: " + describe(ec);
        // The sub-negotiation's second byte is its status, and 0 is success.
        if (in[1] != 0)
            co_return std::string("proxy refused SOCKS5: user name or password rejected");
    } else if (in[1] != 0x00) {
        co_return std::string(credentials
                                  ? "proxy refused SOCKS5: no acceptable authentication method"
                                  : "proxy refused SOCKS5: it requires a user name and password");
    }
    // The reply: version, code, reserved, and the bound address, which is read and not used.
    out = socks_connect_request(endpoint);
    // Five bytes are read: version, reply code, reserved, address type, and the address's first
    // byte, which for a name is its length.
    ec = co_await exchange(stream, out, in, 5);
    if (ec) co_return "proxy: " + describe(ec);
    if (in[0] != 5) co_return std::string("proxy: not a SOCKS5 proxy");
    if (in[1] != 0) co_return "proxy refused SOCKS5 CONNECT: " + socks_reply_text(in[1]);
    // The rest is the address after its first byte, plus the two-byte port. IPv4 gives 4 - 1 + 2 =
    // 5, IPv6 gives 17, and a 10-byte name gives 12.
    std::size_t rest = 0;
    if (in[3] == 0x01)
        rest = 4 - 1 + 2;
    else if (in[3] == 0x04)
        rest = 16 - 1 + 2;
    else if (in[3] == 0x03)
        rest = std::size_t(in[4]) + 2;
    else
        co_return std::string("proxy: a SOCKS5 reply of an unknown address type");
    // An empty `out` makes the exchange read the rest without writing anything.
    out.clear();
    ec = co_await exchange(stream, out, in, rest);
    if (ec) co_return "proxy: " + describe(ec);
    co_return std::string();
}

}  // namespace

asio::awaitable<std::string> open_tunnel(ProxyStream& stream, const Endpoint& endpoint,
                                         const ProxySettings& proxy) {
    // SOCKS5 takes the whole tunnel; every other proxy type gets HTTP CONNECT.
    if (proxy.type == ProxyType::socks5) co_return co_await open_socks5(stream, endpoint, proxy);
    const std::string target = endpoint.authority();
    // A line break in the authority would let it write header fields of its own into the request.
    if (wire::breaks_http_line(target)) co_return "proxy: " + describe(http::error::bad_target);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // Basic credentials are "user:password" in base64; a user "u" with password "p" sends
    // base64("u:p").
    if (!proxy.username.empty())
        request +=
            "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
    request += "\r\n";
    auto [write_ec, written] = co_await wire::tcp_write(stream, asio::buffer(request));
    if (write_ec) co_return describe(write_ec);

    // A CONNECT response has no body, whatever its header says; the tunnel starts after it.
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    beast::flat_buffer buffer;
    const wire::ReadSome read = [&stream](asio::mutable_buffer b) {
        return wire::tcp_read_some(stream, b);
    };
    // The parser may read past the header, and any such bytes stay in the local buffer.
    if (const auto read_ec = co_await wire::read_answer_header(read, buffer, parser))
        co_return "proxy: " + describe(read_ec);
    const auto& response = parser.get();
    if (response.result() != http::status::ok)
        co_return "proxy refused CONNECT: " + std::to_string(response.result_int()) + " " +
            std::string(response.reason());
    // The local buffer is dropped on return, so bytes read past the header would never reach TLS
    // or the WebSocket handshake; the opening fails instead.
    if (buffer.size() != 0) co_return std::string("proxy sent data before the tunnel was used");
    // The empty string means the tunnel is open; open_tcp reads any other text as the reason the
    // opening failed.
    co_return std::string();
}

}  // namespace quarvo_zovovi::ide::gui::detail
