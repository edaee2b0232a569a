// A connection's life over a wire (the client's own frames, over TCP or TLS): the reader and
// its holds, the writer, the keep-alive and the close, each a coroutine on the network
// thread's event loop, after the opening steps of opening.h. Included only by the unit that
// instantiates it.
#pragma once

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <deque>

#include <quarvo_zovovi/ide/gui/core/base/log_texts.h>
#include <quarvo_zovovi/ide/gui/core/base/policy.h>
#include <quarvo_zovovi/ide/gui/core/log.h>
#include <quarvo_zovovi/ide/gui/core/wire/connection.h>
#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>
#include <quarvo_zovovi/ide/gui/core/wire/frame_reader.h>
#include <quarvo_zovovi/ide/gui/core/wire/opening.h>
#include <quarvo_zovovi/ide/gui/core/wire/outgoing.h>
#include <quarvo_zovovi/ide/gui/core/wire/streams.h>

namespace quarvo_zovovi::ide::gui::detail::wire {

// What the reader found: a message, nothing yet (fill() reads more), or the end (`ec`:
// websocket::error::closed for the peer's close frame).
struct Read {
    enum Kind { message, more, ended } kind;
    std::string_view text = {};
    boost::system::error_code ec = {};
};

// The reader tells its connection of the control frames it reads.
class ControlSink {
  public:
    virtual void on_ping(std::string_view payload) = 0;
    virtual void on_pong() = 0;

  protected:
    ~ControlSink() = default;
};

// A Wire is the WebSocket layer over a transport (TCP, or TLS over TCP):
//   Wire(LoopExecutor, const ClientOptions&, asio::ssl::context* tls);
//   TcpStream& tcp();
//   awaitable<std::optional<Outcome>> secure(const Endpoint&);  TLS's handshake for wss
//   awaitable<error_code> handshake(const Endpoint&, const Timings&);
//   Read next_message(ControlSink&);        no I/O: what was read already
//   awaitable<error_code> fill();            one read from the socket
//   awaitable<error_code> write(Outgoing&);
//   bool writable();                         no read or write has failed on the socket
//   awaitable<void> close(Clock::duration);  the closing handshake as far as it is due, in time
//   websocket close code and reason of the peer's close frame: close_code(), close_reason()
//   bool refused_binary();                   the connection ended on a binary message
template <class Wire>
class WsConnection final : public Connection,
                           public ControlSink,
                           public std::enable_shared_from_this<WsConnection<Wire>> {
  public:
    template <class... Args>
    WsConnection(const asio::any_io_executor& ex, FrameSink& sink, Counters& counters,
                 const Timings& timings, const ClientOptions& options, Args&... args)
        : sink_(sink),
          counters_(counters),
          timings_(timings),
          max_outbox_(options.max_outbox_bytes),
          wire_(loop_executor(ex), options, args...),
          wake_(ex),
          writer_done_(ex),
          keepalive_timer_(ex),
          hold_timer_(ex),
          close_timer_(ex),
          max_message_(options.max_message_bytes),
          options_(options) {}

    bool is_open() const override { return state_ == State::open; }

    bool send(std::string text) override {
        if (outbox_bytes_ + text.size() > max_outbox_) return false;
        outbox_bytes_ += text.size();
        counters_.outbox_bytes.store(outbox_bytes_, std::memory_order_relaxed);
        outbox_.push_back(Outgoing{Outgoing::message, std::move(text)});
        wake_.cancel();
        return true;
    }

    void wake_reader() override { hold_timer_.cancel(); }

    void go_away(Clock::duration within) override {
        if (state_ != State::open) return;
        state_ = State::going_away;
        close_deadline_ = Clock::now() + within;
        // Behind what the outbox holds: what was accepted goes out first.
        outbox_.push_back(
            Outgoing{Outgoing::close, std::string{char(1001 >> 8), char(1001 & 0xFF)}});
        outbox_bytes_ += outbox_.back().text.size();
        wake_.cancel();
        // The server's close answers ours within the time given, or the socket goes.
        close_timer_.expires_at(close_deadline_);
        close_timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
            if (!ec && self->state_ == State::going_away) self->abandon();
        });
    }

    void abandon() override {
        beast::error_code ec;
        wire_.tcp().socket().close(ec);
        if (state_ != State::timed_out) state_ = State::closed;
        hold_timer_.cancel();  // a held reader goes on to its read, which fails
    }

    awaitable<Outcome> run(const Endpoint& endpoint, std::function<void()> on_open) override {
        auto self = this->shared_from_this();
        // Opening
        if (auto failed = co_await open_tcp(wire_.tcp(), endpoint, options_, timings_))
            co_return std::move(*failed);
        if (auto failed = co_await wire_.secure(endpoint)) co_return std::move(*failed);
        if (auto handshake_ec = co_await wire_.handshake(endpoint, timings_))
            co_return Outcome{Outcome::error, describe(handshake_ec)};

        // Listening: open from here, so that on_open may queue frames
        if (state_ == State::opening) state_ = State::open;  // not if dropped meanwhile
        on_open();
        Outcome outcome = co_await listen();
        co_await close();
        co_return outcome;
    }

    // ControlSink: every ping is answered, at the writer's next frame boundary, within the
    // control queue's bound.
    void on_ping(std::string_view payload) override {
        control_.pong(payload);
        wake_.cancel();
    }
    void on_pong() override {
        pong_wait_since_.reset();
        counters_.ping_round_trip_us.store(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ping_written_at_)
                .count(),
            std::memory_order_relaxed);
    }

  private:
    // Hands every message to the sink until the connection ends, holding back whenever the
    // sink says so. The wire hands on all the messages of one socket read before the next.
    awaitable<Outcome> listen() {
        auto self = this->shared_from_this();
        writer_running_ = true;
        asio::co_spawn(wire_.tcp().get_executor(), writer(),
                       [self](std::exception_ptr) { self->writer_finished(); });
        asio::co_spawn(wire_.tcp().get_executor(), keepalive(), [self](std::exception_ptr) {});

        Outcome outcome;
        for (;;) {
            if (const Hold why = sink_.read_hold(); why != Hold::none && !dropped()) {
                co_await hold(why);
                continue;
            }
            const Read read = wire_.next_message(*this);
            if (read.kind == Read::more) {
                if (const auto ec = co_await wire_.fill()) {
                    outcome = classify(ec);
                    break;
                }
                continue;
            }
            if (read.kind == Read::ended) {
                outcome = classify(read.ec);
                break;
            }
            Counters::add(counters_.frames_in, 1);
            Counters::add(counters_.bytes_in, read.text.size());
            if (pong_wait_since_) {
                // The peer is alive and the pong may be behind what it sent first: the wait
                // counts from here.
                const Clock::time_point now = Clock::now();
                pong_wait_since_ = now;
                held_at_pong_wait_ = held_time(now);
            }
            sink_.on_frame(read.text);
        }
        if (state_ == State::open) state_ = State::closing;
        co_return outcome;
    }

    // Holds the reads back until the sink's reason has passed. A watermark hold lasts at most
    // max_read_pause: a paused reader answers no ping.
    awaitable<void> hold(Hold why) {
        const Clock::time_point started = Clock::now();
        const Clock::time_point deadline =
            why == Hold::watermark ? started + timings_.max_read_pause : Clock::time_point::max();
        holding_since_ = started;
        Counters::add(counters_.read_pauses, 1);
        counters_.reading_paused.store(true, std::memory_order_relaxed);
        sink_.held(why);
        while (!dropped() && !sink_.may_resume(why)) {
            if (Clock::now() >= deadline) {
                sink_.stalled();
                break;
            }
            if (!sink_.request_wake()) continue;
            hold_timer_.expires_at(deadline);
            co_await hold_timer_.async_wait(nothrow_awaitable);
        }
        const Clock::duration held = Clock::now() - started;
        held_total_ += held;
        holding_since_.reset();
        counters_.reading_paused.store(false, std::memory_order_relaxed);
        sink_.released(held);
        counters_.read_pause_us.fetch_add(
            std::chrono::duration_cast<std::chrono::microseconds>(held).count(),
            std::memory_order_relaxed);
        // A keep-alive deadline that passed during the hold is looked at again now.
        keepalive_timer_.cancel();
    }

    // Time the reader has held back since the connection opened, the running hold included.
    Clock::duration held_time(Clock::time_point now) const {
        return held_total_ + (holding_since_ ? now - *holding_since_ : Clock::duration::zero());
    }

    // Ends the writer and keep-alive, then the closing handshake within the close time-out (or
    // the time go_away() gave).
    awaitable<void> close() {
        if (state_ == State::open || state_ == State::going_away) state_ = State::closing;
        close_timer_.cancel();
        wake_.cancel();
        keepalive_timer_.cancel();
        const Clock::time_point deadline =
            std::min(Clock::now() + timings_.close_timeout, close_deadline_);
        // A write stuck behind a peer that stopped reading gets the close time-out, then the
        // socket goes and the write fails.
        writer_done_.expires_at(deadline);
        while (writer_running_) {
            auto [ec] = co_await writer_done_.async_wait(nothrow_awaitable);
            if (!ec && writer_running_) {
                abandon();
                writer_done_.expires_at(Clock::time_point::max());
            }
        }
        for (const Outgoing& item : outbox_)  // this side's close frame is no lost message
            if (item.kind == Outgoing::message)
                logger().error(send_error_text(closed_description()));
        outbox_.clear();
        control_.clear();
        outbox_bytes_ = 0;
        counters_.outbox_bytes.store(0, std::memory_order_relaxed);
        if (state_ == State::closing)
            co_await wire_.close(std::max(deadline - Clock::now(), Clock::duration::zero()));
        abandon();
    }

    Outcome classify(const beast::error_code& ec) const {
        namespace websocket = beast::websocket;
        if (state_ == State::timed_out) return {Outcome::abnormal_close, "keepalive ping timeout"};
        if (wire_.refused_binary()) return {Outcome::error, std::string(binary_refused)};
        if (ec == websocket::error::message_too_big) {
            // The reader stops at the frame header that goes over the bound: the whole size is
            // not read, which is what the bound is for.
            Outcome too_big{Outcome::error,
                            "message too big: an incoming message is over " +
                                std::to_string(max_message_) +
                                " bytes, the limit set by ClientOptions::max_message_bytes; "
                                "closed with 1009, reconnecting with a growing back-off"};
            too_big.message_too_big = true;
            return too_big;
        }
        if (ec == websocket::error::closed) {
            const unsigned code = wire_.close_code();
            std::string text = std::to_string(code);
            if (const std::string_view reason = wire_.close_reason(); !reason.empty())
                text += " " + std::string(reason);
            // 1000 (normal), 1001 (going away) and a close frame without a code end normally.
            const bool normal = code == 1000 || code == 1001 || code == 1005;
            return {normal ? Outcome::normal_close : Outcome::abnormal_close,
                    normal ? text : "received close frame " + text, int(code)};
        }
        // The peer went away without a closing handshake.
        if (ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
            ec == asio::error::operation_aborted || is_truncated(ec) || ec == beast::error::timeout)
            return {Outcome::abnormal_close, describe(ec)};
        return {Outcome::error, describe(ec)};
    }

    // Writes control frames first, then the outbox. Once the reads have ended (the peer's
    // close, or a failure on this side), what send() accepted still goes out ahead of the
    // close frame while the socket takes writes.
    awaitable<void> writer() {
        for (;;) {
            const bool open = state_ == State::open || state_ == State::going_away;
            if (!open && (state_ != State::closing || outbox_.empty() || !wire_.writable()))
                break;
            if (open && !control_.empty()) {
                Outgoing item = control_.pop();
                if (item.kind == Outgoing::ping) ping_written_at_ = Clock::now();
                co_await wire_.write(item);  // a failure ends the read too
                continue;
            }
            if (outbox_.empty()) {
                wake_.expires_at(Clock::time_point::max());
                co_await wake_.async_wait(nothrow_awaitable);
                continue;
            }
            Outgoing item = std::move(outbox_.front());
            outbox_.pop_front();
            outbox_bytes_ -= item.text.size();
            counters_.outbox_bytes.store(outbox_bytes_, std::memory_order_relaxed);
            const std::size_t n = item.text.size();
            if (item.kind == Outgoing::close) {
                co_await wire_.write(item);  // nothing follows a close frame
                break;
            }
            if (const auto ec = co_await wire_.write(item)) {
                logger().error(send_error_text(describe(ec)));
                continue;
            }
            Counters::add(counters_.frames_out, 1);
            Counters::add(counters_.bytes_out, n);
        }
    }

    void writer_finished() {
        writer_running_ = false;
        writer_done_.cancel();
    }

    // A ping every interval; a ping followed by pong_timeout in which nothing arrived fails the
    // connection. Time in which the reader held back does not count, and every frame read starts
    // the wait again: the pong may be waiting unread behind them.
    awaitable<void> keepalive() {
        Clock::time_point next_ping = Clock::now() + timings_.ping_interval;
        while (state_ == State::open) {
            const Clock::time_point now = Clock::now();
            Clock::time_point wake_at = next_ping;
            if (pong_wait_since_) {
                const Clock::duration waited =
                    now - *pong_wait_since_ - (held_time(now) - held_at_pong_wait_);
                if (waited < timings_.pong_timeout) {
                    wake_at = std::min(wake_at, now + (timings_.pong_timeout - waited));
                } else if (!holding_since_) {
                    state_ = State::timed_out;
                    abandon();  // the pending read fails and listen() reports the time-out
                    break;
                }
                // Otherwise the pong may be unread behind the hold: the hold's end wakes us.
            }
            if (now >= next_ping) {
                // The next frame boundary, not behind a burst.
                control_.ping();
                wake_.cancel();
                if (!pong_wait_since_) {
                    pong_wait_since_ = now;
                    held_at_pong_wait_ = held_time(now);
                }
                next_ping = now + timings_.ping_interval;
                continue;
            }
            keepalive_timer_.expires_at(wake_at);
            co_await keepalive_timer_.async_wait(nothrow_awaitable);
        }
    }

    static Logger& logger() {
        static Logger& l = get_logger("quarvo_zovovi.ide.gui.websocket_client");
        return l;
    }

    FrameSink& sink_;
    Counters& counters_;  // the client's; it outlives its connections
    const Timings& timings_;
    const std::size_t max_outbox_;
    Wire wire_;
    // The connection's life: opening until the WebSocket handshake is done; open while the
    // reader, writer and keep-alive run; going_away once this side's close frame is queued
    // (go_away()), the reads going on until the server's answers it; closing from the end of
    // the reads through the closing handshake; closed once the socket is (dropped at once, or
    // after the handshake); timed_out when the keep-alive found the peer silent and dropped it.
    enum class State {
        opening,
        open,
        going_away,
        closing,
        closed,
        timed_out
    } state_ = State::opening;
    bool dropped() const {
        return state_ == State::closed || state_ == State::timed_out;
    }
    // The writer coroutine's own life, which ends after the connection stops being open: the
    // close waits for it before it clears the outbox.
    bool writer_running_ = false;
    // Set while a ping is unanswered: when it was sent, or the last frame read since.
    std::optional<Clock::time_point> pong_wait_since_;
    Clock::duration held_at_pong_wait_{};
    Clock::time_point ping_written_at_;
    std::optional<Clock::time_point> holding_since_;
    Clock::duration held_total_{};
    std::deque<Outgoing> outbox_;
    // Pings and pongs, written at the next frame boundary, ahead of the outbox, in order.
    ControlQueue control_;
    std::size_t outbox_bytes_ = 0;  // text frames in the outbox
    asio::steady_timer wake_;
    asio::steady_timer writer_done_;
    asio::steady_timer keepalive_timer_;
    asio::steady_timer hold_timer_;
    asio::steady_timer close_timer_;  // go_away()'s wait for the server's close
    Clock::time_point close_deadline_ = Clock::time_point::max();
    const std::size_t max_message_;
    const ClientOptions& options_;  // the session's; outlives the connection
};

}  // namespace quarvo_zovovi::ide::gui::detail::wire
