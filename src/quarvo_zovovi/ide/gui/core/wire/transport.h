// The byte stream under a connection's frames: TCP for ws, TLS over TCP for wss, behind one
// interface, so that the connection's logic is compiled once for both. Network thread only.
#pragma once

#include <array>
#include <memory>
#include <optional>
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
#if QUARVO_WITH_TLS
std::unique_ptr<Transport> make_tls_transport(const LoopExecutor& ex, asio::ssl::context& tls);
#endif

}  // namespace quarvo_zovovi::ide::gui::detail::wire
