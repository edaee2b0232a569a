// One WebSocket connection to the Business Layer, ws or wss, as the session sees it: run it,
// send on it, wake its reader, drop it, and how it ended. Network thread only; the session's
// connection loop makes one per attempt.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <quarvo_zovovi/ide/gui/core/base/counters.h>
#include <quarvo_zovovi/ide/gui/core/base/timings.h>
#include <quarvo_zovovi/ide/gui/core/client_options.h>
#include <quarvo_zovovi/ide/gui/core/wire/endpoint.h>
#include <quarvo_zovovi/ide/gui/core/wire/frame_sink.h>

namespace boost::asio::ssl {
class context;
}

namespace quarvo_zovovi::ide::gui::detail {

// How one connection ended.
struct Outcome {
    enum Kind { normal_close, abnormal_close, error } kind = error;
    std::string text = {};
    std::optional<int> close_code = {};  // the peer's close frame's code, when it sent one
    // Ended by an incoming message over max_message_bytes: the Business Layer would send it
    // again at once, so the back-off goes on growing instead of starting again.
    bool message_too_big = false;
};

class Connection {
  public:
    virtual ~Connection() = default;

    // Opens the connection (resolve, TCP, the proxy's tunnel when one is set, TLS for wss,
    // WebSocket handshake), calls on_open, reads until the connection ends, closes it, and
    // says how it ended.
    virtual boost::asio::awaitable<Outcome> run(const Endpoint& endpoint,
                                                std::function<void()> on_open) = 0;
    virtual bool is_open() const = 0;
    // Queues a text frame behind the others; false (and nothing queued) when the outbox
    // already holds max_outbox_bytes.
    virtual bool send(std::string text) = 0;
    // Ends a hold of the reader early: the reason may have passed.
    virtual void wake_reader() = 0;
    // Ends an open connection from this side: a close frame with 1001 (going away) goes out
    // behind the frames queued before it, and the reads go on until the server's close answers
    // it, for `within` at most; then the socket goes. Nothing when it is not open.
    virtual void go_away(Clock::duration within) = 0;
    // Closes the socket at once, without a closing handshake.
    virtual void abandon() = 0;
};

// tls: the TLS configuration for wss, or nullptr for ws. The sink, counters, timings and
// options outlive the connection.
std::shared_ptr<Connection> make_connection(const boost::asio::any_io_executor& ex,
                                            boost::asio::ssl::context* tls, FrameSink& sink,
                                            Counters& counters, const Timings& timings,
                                            const ClientOptions& options);

}  // namespace quarvo_zovovi::ide::gui::detail
