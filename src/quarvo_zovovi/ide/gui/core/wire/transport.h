// The byte stream under a connection's frames: TCP for ws, TLS over TCP for wss, behind one
// interface, so that the connection's logic is compiled once for both. Network thread only.
#pragma once

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include <quarvo_zovovi/ide/gui/core/wire/connection.h>
#include <quarvo_zovovi/ide/gui/core/wire/streams.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

class Transport {
  public:
    using Result = std::tuple<boost::system::error_code, std::size_t>;

    virtual ~Transport() = default;
    // The TCP stream at the bottom: its connection, its time-outs, its socket.
    virtual TcpStream& tcp() = 0;
    // TLS's handshake for wss, with the server's name for a host name; nothing for ws. Nothing
    // when it succeeded; the failure, with the certificate verification's reason, otherwise.
    virtual awaitable<std::optional<Outcome>> secure(const Endpoint& endpoint) = 0;
    virtual awaitable<Result> read_some(asio::mutable_buffer buffer) = 0;
    // Writes both buffers whole.
    virtual awaitable<Result> write(std::array<asio::const_buffer, 2> buffers) = 0;
    // After the closing handshake: the server closes TCP first (RFC 6455 7.1.1); wait for it,
    // after TLS's own close for wss.
    virtual awaitable<void> teardown() = 0;
};

std::unique_ptr<Transport> make_tcp_transport(const LoopExecutor& ex);

// Reads and writes on the TCP stream itself, before a transport is put on it (the proxy's
// tunnel), with the same operations the TCP transport uses.
awaitable<Transport::Result> tcp_read_some(TcpStream& stream, asio::mutable_buffer buffer);
awaitable<Transport::Result> tcp_write(TcpStream& stream, asio::const_buffer buffer);

// Text that would end an HTTP request's line early (a request line or a header field's name
// or value): never sent.
inline bool breaks_http_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Reads an HTTP answer's header into `parser` through `read`; the bytes after the header stay
// in `buffer`. Errors as Beast's own read gives them (end_of_stream, partial_message).
using ReadSome = std::function<awaitable<Transport::Result>(asio::mutable_buffer)>;
awaitable<boost::system::error_code> read_answer_header(const ReadSome& read,
                                                        beast::flat_buffer& buffer,
                                                        beast::http::basic_parser<false>& parser);
#if QUARVO_WITH_TLS
std::unique_ptr<Transport> make_tls_transport(const LoopExecutor& ex, asio::ssl::context& tls);
#endif

}  // namespace quarvo_zovovi::ide::gui::detail::wire
