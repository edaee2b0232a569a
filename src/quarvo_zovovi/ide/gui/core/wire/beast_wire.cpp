// The WebSocket layer by Beast's stream, used when the host offers permessage-deflate: Beast
// inflates and deflates, one message per read.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#if QUARVO_WITH_TLS
#include <boost/beast/websocket/ssl.hpp>
#endif

#include <quarvo_zovovi/ide/gui/core/wire/read_executor.h>
#include <quarvo_zovovi/ide/gui/core/wire/ws_connection.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

template <class NextLayer>
class BeastWire {
  public:
    using Next = NextLayer;

    template <class... Args>
    BeastWire(const LoopExecutor& ex, const ClientOptions& options, Args&... args)
        : ws_(ex, args...), read_ex_(ex), options_(options), close_done_(ex) {
        // A larger message ends the connection with close code 1009.
        ws_.read_message_max(options.max_message_bytes);
    }

    Next& next() { return ws_.next_layer(); }
    TcpStream& tcp() { return beast::get_lowest_layer(ws_); }

    awaitable<boost::system::error_code> handshake(const Endpoint& endpoint,
                                                   const Timings& timings) {
        tcp().expires_never();  // from here the WebSocket layer keeps the time
        ws_.set_option(websocket::stream_base::timeout{timings.open_timeout,
                                                       websocket::stream_base::none(), false});
        if (options_.permessage_deflate) {
            websocket::permessage_deflate offer;
            offer.client_enable = true;
            ws_.set_option(offer);
        }
        // The handshake carries the address and the host's own fields only: no user agent.
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.erase(http::field::user_agent);
            for (const auto& [name, value] : options_.headers)
                if (!is_handshake_field(name)) req.insert(name, value);
        }));
        auto [ec] =
            co_await ws_.async_handshake(endpoint.authority(), endpoint.path, nothrow_awaitable);
        if (!ec) {
            ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong && control_) control_->on_pong();
            });
        }
        co_return ec;
    }

    // Beast answers pings itself; the sink hears of pongs.
    Read next_message(ControlSink& control) {
        control_ = &control;
        if (ended_) return {Read::ended, {}, ec_};
        if (!has_message_) return {Read::more};
        has_message_ = false;
        const auto data = buffer_.cdata();
        return {Read::message, {static_cast<const char*>(data.data()), data.size()}};
    }

    // A message whose frame is already in Beast's buffer completes through read_ex_, back to
    // back with the ones before it, instead of a pass through the event loop each.
    awaitable<boost::system::error_code> fill() {
        buffer_.consume(buffer_.size());
        auto [ec, n] =
            co_await ws_.async_read(buffer_, asio::bind_executor(read_ex_, nothrow_awaitable));
        if (ec == asio::error::operation_aborted && closing_) {
            // This side's close took over the reading: its end is the connection's.
            if (!close_ec_) {
                close_done_.expires_at(Clock::time_point::max());
                co_await close_done_.async_wait(nothrow_awaitable);
            }
            co_return close_ec_ && *close_ec_ ? *close_ec_ : websocket::error::closed;
        }
        if (ec) co_return ec;
        if (!ws_.got_text()) {
            close_code_ = websocket::close_code::unknown_data;  // 1003: a type it cannot take
            refused_binary_ = ended_ = true;
            ec_ = websocket::error::bad_data_frame;
            co_return boost::system::error_code{};
        }
        has_message_ = true;
        co_return boost::system::error_code{};
    }

    awaitable<boost::system::error_code> write(Outgoing& item) {
        if (item.kind == Outgoing::ping) {
            auto [ec] = co_await ws_.async_ping({}, nothrow_awaitable);
            co_return ec;
        }
        if (item.kind == Outgoing::close) {
            // Beast reads on to the server's answer itself, and ends the pending read.
            closing_ = true;
            auto [ec] =
                co_await ws_.async_close(websocket::close_code::going_away, nothrow_awaitable);
            close_ec_ = ec;
            close_done_.cancel();
            co_return ec;
        }
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(item.text), nothrow_awaitable);
        co_return ec;
    }

    awaitable<void> close(Clock::duration within) {
        if (!ws_.is_open()) co_return;  // Beast has answered or sent a close already
        ws_.set_option(
            websocket::stream_base::timeout{within, websocket::stream_base::none(), false});
        co_await ws_.async_close(close_code_, nothrow_awaitable);
    }

    unsigned close_code() const {
        const auto code = ws_.reason().code;
        return code == websocket::close_code::none ? unsigned(websocket::close_code::no_status)
                                                   : unsigned(code);
    }
    std::string_view close_reason() const {
        return {ws_.reason().reason.data(), ws_.reason().reason.size()};
    }
    bool refused_binary() const { return refused_binary_; }

  private:
    websocket::stream<Next> ws_;
    const ReadExecutor read_ex_;
    const ClientOptions& options_;
    beast::flat_buffer buffer_;
    ControlSink* control_ = nullptr;
    bool has_message_ = false;
    bool ended_ = false;
    bool refused_binary_ = false;
    boost::system::error_code ec_;
    // This side's close (go_away): under way, its outcome once done, and its end's signal.
    bool closing_ = false;
    std::optional<boost::system::error_code> close_ec_;
    asio::steady_timer close_done_;
    // The code of the close frame this side sends when it ends the connection.
    websocket::close_code close_code_ = websocket::close_code::normal;
};

}  // namespace

std::shared_ptr<Connection> make_beast_connection(const asio::any_io_executor& ex,
                                                  asio::ssl::context* tls, FrameSink& sink,
                                                  Counters& counters, const Timings& timings,
                                                  const ClientOptions& options) {
    return make_ws_connection<BeastWire>(ex, tls, sink, counters, timings, options);
}

}  // namespace quarvo_zovovi::ide::gui::detail::wire
