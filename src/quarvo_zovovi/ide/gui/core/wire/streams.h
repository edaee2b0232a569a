// The streams a connection runs on (TCP, or TLS over TCP) and the completion style of its
// coroutines. Included only by the wire's own units.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <stdexcept>

#if QUARVO_WITH_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

namespace quarvo_zovovi::ide::gui::detail::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Expected outcomes are error codes to branch on; only the unexpected throws.
inline constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// The stream names the event loop's own executor type rather than the polymorphic one: every
// operation of a read copies the stream's executor a few times.
using LoopExecutor = asio::io_context::executor_type;
using TcpStream = beast::basic_stream<tcp, LoopExecutor>;
#if QUARVO_WITH_TLS
using TlsStream = beast::ssl_stream<TcpStream>;
#else
struct TlsStream;  // no TLS in this build: never instantiated
#endif

inline LoopExecutor loop_executor(const asio::any_io_executor& ex) {
    const auto* loop = ex.target<LoopExecutor>();
    if (!loop) throw std::logic_error("a connection runs on an io_context");
    return *loop;
}

// A TLS peer that closed the socket without TLS's own close.
inline bool is_truncated(const boost::system::error_code& ec) {
#if QUARVO_WITH_TLS
    return ec == asio::ssl::error::stream_truncated;
#else
    (void)ec;
    return false;
#endif
}

}  // namespace quarvo_zovovi::ide::gui::detail::wire
