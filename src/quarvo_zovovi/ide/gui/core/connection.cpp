// What every connection shares: the description of a failure, the client's timings, and the
// choice of wire (the client's own frames, or Beast's stream for permessage-deflate).
#include <quarvo_zovovi/ide/gui/core/connection.h>

#if QUARVO_WITH_TLS
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#endif

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quarvo_zovovi::ide::gui::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::string describe(const boost::system::error_code& ec) {
#if QUARVO_WITH_TLS
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[256];
        ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
        return buf;
    }
#endif
    return ec.message();
}

std::string send_error_text(std::string_view description) {
    return "[WebSocketClient] Send error: " + std::string(description);
}

std::string mib(std::size_t bytes) {
    return std::to_string((bytes + (std::size_t{1} << 19)) >> 20) + " MiB";
}

const std::string& closed_description() {
    static const std::string text = beast::error_code(websocket::error::closed).message();
    return text;
}

Timings::Timings(const ClientOptions& options, double scale)
    : scale(scale),
      ping_interval(scaled(options.ping_interval)),
      pong_timeout(scaled(options.pong_timeout)),
      close_timeout(scaled(options.close_timeout)),
      open_timeout(scaled(options.open_timeout)),
      max_read_pause(scaled(options.max_read_pause)),
      stop_join(scaled(options.stop_timeout)) {}

Clock::duration Timings::scaled(double seconds) const {
    double s = seconds * scale;
    // Keeps absurd values (NaN, negative, centuries) from overflowing the clock.
    if (!(s > 0)) s = 0;
    if (s > 1e9) s = 1e9;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::shared_ptr<Connection> make_connection(const asio::any_io_executor& ex,
                                            asio::ssl::context* tls, FrameSink& sink,
                                            Counters& counters, const Timings& timings,
                                            const ClientOptions& options) {
    // Beast inflates; the client's own reader takes every message of a socket read in one pass.
    return options.permessage_deflate
               ? wire::make_beast_connection(ex, tls, sink, counters, timings, options)
               : wire::make_frame_connection(ex, tls, sink, counters, timings, options);
}

}  // namespace quarvo_zovovi::ide::gui::detail
