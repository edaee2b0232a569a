// The CONNECT tunnel: one request, one response header, nothing else read from the proxy, so
// that the first bytes after the header belong to TLS or the WebSocket handshake.
#include <quarvo_zovovi/ide/gui/core/wire/proxy.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>
#include <quarvo_zovovi/ide/gui/core/wire/transport.h>

namespace quarvo_zovovi::ide::gui::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t chunk = 0;
        for (std::size_t k = 0; k < 3; ++k)
            chunk = chunk << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

asio::awaitable<std::string> open_tunnel(ProxyStream& stream, const Endpoint& endpoint,
                                         const ClientOptions& options) {
    const std::string target = endpoint.authority();
    if (wire::breaks_http_line(target))
        co_return "proxy: " + describe(http::error::bad_target);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!options.proxy_username.empty())
        request += "Proxy-Authorization: Basic " +
                   base64(options.proxy_username + ":" + options.proxy_password) + "\r\n";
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
    if (const auto read_ec = co_await wire::read_answer_header(read, buffer, parser))
        co_return "proxy: " + describe(read_ec);
    const auto& response = parser.get();
    if (response.result() != http::status::ok)
        co_return "proxy refused CONNECT: " + std::to_string(response.result_int()) + " " +
            std::string(response.reason());
    if (buffer.size() != 0) co_return std::string("proxy sent data before the tunnel was used");
    co_return std::string();
}

}  // namespace quarvo_zovovi::ide::gui::detail
