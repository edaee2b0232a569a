// The connection's life: the network thread, the connection loop (checking, connecting,
// listening, ending, backing off), the settings it takes before each attempt, and the counters.
// The send path is in sending.cpp.
#include <quarvo_zovovi/ide/gui/core/session/session.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <random>
#include <stdexcept>

#include <quarvo_zovovi/ide/gui/core/base/platform.h>
#include <quarvo_zovovi/ide/gui/core/json/message_memory.h>
#include <quarvo_zovovi/ide/gui/core/log.h>
#include <quarvo_zovovi/ide/gui/core/session/left_behind.h>
#include <quarvo_zovovi/ide/gui/core/value.h>
#include <quarvo_zovovi/ide/gui/core/wire/tls.h>

namespace quarvo_zovovi::ide::gui::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;

namespace {

Logger& logger = get_logger("quarvo_zovovi.ide.gui.websocket_client");

}  // namespace

std::shared_ptr<Session> Session::create(std::unique_ptr<SessionHost> host,
                                         std::shared_ptr<GuiThread> gui, std::string host_name,
                                         int port, const ClientOptions& options,
                                         double time_scale) {
    auto session = std::make_shared<Session>(std::move(host), std::move(gui), std::move(host_name),
                                             port, options, time_scale);
    // Work waiting for the GUI thread keeps the whole session alive through these.
    session->handoff_.set_self(std::shared_ptr<GuiHandoff>(session, &session->handoff_));
    session->inbound_.set_self(std::shared_ptr<Inbound>(session, &session->inbound_));
    return session;
}

Session::Session(std::unique_ptr<SessionHost> host_layer, std::shared_ptr<GuiThread> gui,
                 std::string host_name, int port_number, const ClientOptions& client_options,
                 double time_scale)
    : host(std::move(host_name)),
      port(port_number),
      options(client_options),
      endpoint(host, port_number, options),
      url(endpoint.url()),
      timings(options, time_scale),
      host_(std::move(host_layer)),
      _reconnect_delay(options.reconnect_delay.count()),
      _max_reconnect_delay(options.max_reconnect_delay.count()),
      traffic_(options, counters_.connections),
      flow_(options),
      handoff_(std::move(gui), flow_),
      requests_(timings, counters_, handoff_, traffic_),
      offline_(options.offline_queue_bytes, timings.scaled(options.offline_queue_max_age)),
      inbound_(options, *host_, requests_, handoff_, flow_, counters_, traffic_, _loop),
      wire_options_(options),
      target_(endpoint),
      target_url_(url) {
    // Runs on the GUI thread when it has drained its queue and the reader asked for it.
    // The loop lives as long as this session, and the session as long as the task calling this.
    flow_.set_waker([this] {
        if (std::shared_ptr<EventLoop> loop = _loop.load())
            asio::post(loop->context,
                       [this, loop = loop.get()] { inbound_.on_gui_drained(*loop); });
    });
}

bool Session::start() {
    if (_running.load()) return false;
    _running.store(true);
    const std::uint64_t run = ++runs_;
    handoff_.live_run.store(run);
    // The thread of an earlier run that outlived its join.
    adopt_left_behind(std::move(thread_), std::move(thread_finished_));
    std::promise<void> finished;
    thread_finished_ = finished.get_future();
    thread_ =
        std::thread([self = shared_from_this(), run, finished = std::move(finished)]() mutable {
            platform::name_this_thread("quarvo-ws");
            self->_run_event_loop(run);
            finished.set_value();
        });
    return true;
}

bool Session::stop() {
    const bool was_running = _running.exchange(false);
    // What this run handed to the GUI thread and has not run yet stays from the host.
    handoff_.live_run.store(0);
    if (was_running) traffic_.event("stopped");
    // Requests registered from now on wait for the next loop for their time-outs.
    requests_.detach_loop();
    if (std::shared_ptr<EventLoop> loop = _loop.load())
        asio::post(loop->context, [this, loop = loop.get()] { end_run(*loop); });
    if (thread_.joinable() &&
        thread_finished_.wait_for(timings.stop_join) == std::future_status::ready)
        thread_.join();
    return was_running;
}

void Session::detach_host() {
    handoff_.host_alive.store(false);
    // A thread that outlived the join keeps the session alive and finishes on its own.
    adopt_left_behind(std::move(thread_), std::move(thread_finished_));
}

void Session::_run_event_loop(std::uint64_t run) {
    const auto owned = std::make_shared<EventLoop>();
    EventLoop* loop = owned.get();
    loop->run = run;
    _loop.store(owned);
    requests_.attach_loop(owned, _running);
    EventLoop::set_current(loop);
    // The messages come back here to be freed: their blocks serve the next ones.
    MessageMemory::cache_on();
    try {
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(loop->context, _connect_and_listen(*loop), [&](std::exception_ptr e) {
            finished = true;
            failure = e;
            loop->context.stop();  // the request time-outs' timers wait for the next loop
        });
        loop->context.run();
        if (failure) std::rethrow_exception(failure);
        if (!finished)
            throw std::runtime_error("Event loop stopped before the connection task completed.");
    } catch (const std::exception& e) {
        logger.error(std::string("[WebSocketClient] Event loop error: ") + e.what());
    }
    // Closing the loop abandons its connection: no closing handshake, the socket goes now.
    if (loop->attempt) loop->attempt->abandon();
    if (loop->ws) loop->ws->abandon();
    end_requests_of(loop->ws_number, "the client is stopped");
    offline_.close();
    // What the loop gathered for the GUI thread goes there, whatever stopped the loop.
    handoff_.flush(*loop);
    EventLoop::set_current(nullptr);
    MessageMemory::cache_off();
    requests_.detach_loop(loop);
    // The loop goes with the last reference: here, or in a thread posting to it right now.
    _loop.clear_if(owned);
}

void Session::set_headers(std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(settings_mutex_);
    next_headers_ = std::move(headers);
}

void Session::set_endpoint(std::string host_name, int port_number, std::optional<bool> secure) {
    ClientOptions target = options;
    target.secure = secure;
    std::lock_guard lock(settings_mutex_);
    next_endpoint_.emplace(std::move(host_name), port_number, target);
}

void Session::take_settings(std::shared_ptr<ssl::context>& tls, std::string& tls_failure,
                            bool first) {
    bool new_target = first;
    {
        std::lock_guard lock(settings_mutex_);
        if (next_headers_) wire_options_.headers = std::move(*std::exchange(next_headers_, {}));
        if (next_endpoint_) {
            target_ = std::move(*std::exchange(next_endpoint_, {}));
            target_url_ = target_.url();
            new_target = true;
        }
    }
    if (!new_target) return;
    // One TLS decision and configuration per target. Verification is off unless the options
    // ask for it: the Business Layer's certificate is self-signed.
    tls.reset();
    tls_failure.clear();
    if (target_.tls) {
        try {
            tls = make_tls_context(options, target_.host);
        } catch (const std::exception& e) {
            tls_failure = std::string("TLS configuration: ") + e.what();
        }
    }
}

awaitable<void> Session::_connect_and_listen(EventLoop& loop) {
    std::shared_ptr<ssl::context> tls;
    std::string tls_failure;
    bool first = true;
    const auto ex = co_await asio::this_coro::executor;
    while (_running.load()) {  // Checking
        // Settings the host changed meanwhile apply from this attempt on.
        take_settings(tls, tls_failure, std::exchange(first, false));
        if (offline_.enabled()) tell_expired(offline_.take_expired());
        notify({.state = ConnectionState::connecting, .attempt = _reconnect_attempts.load()});
        Outcome outcome{Outcome::error, tls_failure};
        const int attempts_before = _reconnect_attempts.load();
        if (tls_failure.empty()) {
            std::shared_ptr<Connection> conn =
                make_connection(ex, tls.get(), inbound_, counters_, timings, wire_options_);
            loop.attempt = conn;
            try {
                // Connecting, then Listening once the handshake is done.
                outcome = co_await conn->run(target_, [&] {
                    loop.ws = conn;
                    if (offline_.enabled()) {
                        std::vector<OfflineQueue::Item> expired;
                        std::vector<OfflineQueue::Item> items = offline_.open(expired);
                        tell_expired(std::move(expired));
                        // Now, ahead of any send that sees the queue open: those are posted.
                        send_offline(loop, std::move(items));
                    }
                    ws.store(conn.get());
                    _reconnect_attempts.store(0);
                    _reconnect_delay.store(options.reconnect_delay.count());
                    Counters::add(counters_.connections, 1);
                    loop.ws_number = counters_.connections.load(std::memory_order_relaxed);
                    logger.info("[WebSocketClient] Connected to Business Layer");
                    _on_connected();
                    notify({.state = ConnectionState::connected});
                    _connected.store(true);
                });
            } catch (const std::exception& e) {
                outcome = {Outcome::error, e.what()};
            }
        }
        // Ending: the connection is closed by now.
        switch (outcome.kind) {
            case Outcome::normal_close:
                // A normal close is still a lost connection: say so, so that is_connected()
                // and the host's window do not report a connection that is gone.
                logger.info("[WebSocketClient] Connection closed: " + outcome.text);
                break;
            case Outcome::abnormal_close:
                logger.warning("[WebSocketClient] Connection closed: " + outcome.text);
                break;
            case Outcome::error:
                // An attempt that stop() abandoned (close_on_stop) did not fail.
                if (_running.load())
                    logger.error("[WebSocketClient] Connection error: " + outcome.text);
                break;
        }
        // A message over the bound comes again on the next connection: keep backing off.
        if (outcome.message_too_big) _reconnect_attempts.store(attempts_before);
        _connected.store(false);
        offline_.close();
        end_requests_of(loop.ws_number, outcome.text);
        _on_disconnected();
        notify({.state = ConnectionState::disconnected,
                .error = outcome.text,
                .close_code = outcome.close_code});
        if (_running.load()) co_await _reconnect(loop);  // Backing off
    }
}

awaitable<void> Session::_reconnect(EventLoop& loop) {
    const int n = ++_reconnect_attempts;
    double delay = std::min(_reconnect_delay.load() * std::pow(2.0, n - 1), _max_reconnect_delay);
    if (const double jitter = std::clamp(options.reconnect_jitter, 0.0, 1.0); jitter > 0) {
        thread_local std::minstd_rand random{std::random_device{}()};
        delay *= 1.0 - jitter * std::uniform_real_distribution<double>(0.0, 1.0)(random);
    }
    logger.info("[WebSocketClient] Reconnecting in " + format_fixed(delay, 1) + "s (attempt " +
                std::to_string(n) + ")...");
    _on_reconnecting(n, delay);
    notify({.state = ConnectionState::reconnecting,
            .attempt = n,
            .delay = std::chrono::duration<double>(delay)});
    loop.backoff.expires_after(timings.scaled(delay));
    co_await loop.backoff.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Session::reconnect_now() {
    if (std::shared_ptr<EventLoop> loop = _loop.load())
        asio::post(loop->context, [loop = loop.get()] { loop->backoff.cancel(); });
}

void Session::end_run(EventLoop& loop) {
    if (!options.close_on_stop) {
        loop.context.stop();
        return;
    }
    // The connection task sees the client stopped and ends: after the closing handshake of an
    // open connection, at once from an attempt or a back-off.
    if (loop.ws && loop.ws->is_open()) {
        loop.ws->go_away(std::min(timings.close_timeout, timings.stop_join * 3 / 4));
        return;
    }
    if (loop.attempt) loop.attempt->abandon();
    loop.backoff.cancel();
}

void Session::_on_connected() {
    inbound_.on_gui_thread([host = host_.get()] { host->_on_connected_qt(); });
}

void Session::_on_disconnected() {
    inbound_.on_gui_thread([host = host_.get()] { host->_on_disconnected_qt(); });
}

void Session::_on_reconnecting(int attempt, double delay) {
    inbound_.on_gui_thread(
        [host = host_.get(), attempt, delay] { host->_on_reconnecting_qt(attempt, delay); });
}

void Session::notify(ConnectionEvent event) {
    event.endpoint = target_url_;
    if (traffic_.on()) {
        switch (event.state) {
            case ConnectionState::connecting:
                traffic_.event(
                    "connecting",
                    target_url_ + (event.attempt ? ", attempt " + std::to_string(event.attempt)
                                                 : std::string()));
                break;
            case ConnectionState::connected:
                traffic_.event("connected", target_url_);
                break;
            case ConnectionState::disconnected:
                traffic_.event("closed", event.error);
                break;
            case ConnectionState::reconnecting:
                traffic_.event("reconnecting", "attempt " + std::to_string(event.attempt) + " in " +
                                                   format_fixed(event.delay.count(), 1) + "s");
                break;
            case ConnectionState::stopped:
                break;
        }
    }
    inbound_.on_gui_thread(
        [host = host_.get(), event = std::move(event)] { host->connection_changed(event); });
}

void Session::handle_message(std::string_view raw_message) {
    if (std::shared_ptr<EventLoop> loop = _loop.load()) {
        asio::post(loop->context, [self = shared_from_this(), text = std::string(raw_message)] {
            self->inbound_._handle_message(text);
        });
        return;
    }
    inbound_._handle_message(raw_message);
}

ClientStats Session::stats() const {
    const Counters& c = counters_;
    constexpr auto relaxed = std::memory_order_relaxed;
    ClientStats s;
    s.frames_in = c.frames_in.load(relaxed);
    s.bytes_in = c.bytes_in.load(relaxed);
    s.frames_out = c.frames_out.load(relaxed);
    s.bytes_out = c.bytes_out.load(relaxed);
    s.messages_dispatched = c.dispatched.load(relaxed);
    s.connections = c.connections.load(relaxed);
    s.reconnections = s.connections > 0 ? s.connections - 1 : 0;
    s.pending_requests = c.pending.load(relaxed);
    s.gui_queue_depth = handoff_.gui().queued();
    if (const int64_t rtt = c.ping_round_trip_us.load(relaxed); rtt >= 0)
        s.last_ping_round_trip = std::chrono::microseconds(rtt);
    s.pending_bytes = flow_.pending_bytes();
    s.peak_pending_bytes = flow_.peak_pending_bytes();
    s.read_pauses = c.read_pauses.load(relaxed);
    s.read_pause_time = std::chrono::microseconds(c.read_pause_us.load(relaxed));
    s.reading_paused = c.reading_paused.load(relaxed);
    s.backlog_frames = c.backlog_frames.load(relaxed);
    s.backlog_bytes = c.backlog_bytes.load(relaxed);
    s.outbox_bytes = c.outbox_bytes.load(relaxed);
    return s;
}

}  // namespace quarvo_zovovi::ide::gui::detail
