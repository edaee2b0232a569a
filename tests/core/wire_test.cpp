// One connection without a session against the loopback server, with a sink that sends every
// message back at once (as the conformance suite's testee does): what it writes around a close,
// how a close followed by a reset ends, and permessage-deflate both ways.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "test_server.h"

#include <quarvo_zovovi/ide/gui/core/wire/connection.h>

using namespace std::chrono_literals;
using quarvo_test::TestServer;
namespace gui = quarvo_zovovi::ide::gui;
namespace detail = gui::detail;

namespace {

class Echo final : public detail::FrameSink {
  public:
    void on_frame(std::string_view text) override { connection->send(std::string(text)); }
    detail::Hold read_hold() override { return detail::Hold::none; }
    bool may_resume(detail::Hold) override { return true; }
    void stalled() override {}
    bool request_wake() override { return false; }
    detail::Connection* connection = nullptr;
};

// Runs one echoing connection to `server` on a thread of its own; outcome() waits for its end.
class EchoConnection {
  public:
    EchoConnection(const TestServer& server, gui::ClientOptions options)
        : options_(plain(std::move(options))),
          timings_(options_, 1.0),
          endpoint_("127.0.0.1", server.port(), options_) {
        connection_ = detail::make_connection(loop_.get_executor(), nullptr, sink_, counters_,
                                              timings_, options_);
        sink_.connection = connection_.get();
        boost::asio::co_spawn(loop_, connection_->run(endpoint_, [] {}),
                              [this](std::exception_ptr, detail::Outcome outcome) {
                                  ended_.set_value(std::move(outcome));
                              });
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~EchoConnection() {
        loop_.stop();
        thread_.join();
    }
    detail::Outcome outcome() {
        auto future = ended_.get_future();
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the connection did not end";
            return {};
        }
        return future.get();
    }

  private:
    static gui::ClientOptions plain(gui::ClientOptions options) {
        options.secure = false;
        return options;
    }
    const gui::ClientOptions options_;
    const detail::Timings timings_;
    const detail::Endpoint endpoint_;
    detail::Counters counters_;
    Echo sink_;
    boost::asio::io_context loop_;
    std::shared_ptr<detail::Connection> connection_;
    std::promise<detail::Outcome> ended_;
    std::thread thread_;
};

std::string frame(uint8_t first, std::string_view payload) {
    return std::string{char(first), char(payload.size())} + std::string(payload);
}
const std::string close_1000 = frame(0x88, std::string("\x03\xe8", 2));

}  // namespace

// Catches messages send() accepted thrown away when the connection ends: echoes queued while
// the reader went on to a failure or to the server's close go out before the close frame.
TEST(Wire, WhatWasAcceptedGoesOutBeforeTheCloseFrame) {
    struct Row {
        const char* name;
        std::string bytes;
        uint16_t code;
    } rows[] = {
        {"a bad frame", frame(0x81, "a") + frame(0x81, "b") + frame(0x83, ""), 1002},
        {"the server's close", frame(0x81, "a") + frame(0x81, "b") + close_1000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestServer server;
        EchoConnection client(server, {});
        ASSERT_TRUE(server.wait_for_connections(1));
        server.send_raw(row.bytes);
        ASSERT_TRUE(server.wait_for_close_codes(1));
        EXPECT_EQ(server.frames(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(server.close_codes(), std::vector<uint16_t>{row.code});
        client.outcome();
    }
}

// Catches a clean close reported as a reset: a server may drop the TCP connection with a
// reset right after the closing handshake.
TEST(Wire, ACloseFollowedByAResetIsTheClose) {
    TestServer server;
    EchoConnection client(server, {});
    ASSERT_TRUE(server.wait_for_connections(1));
    server.send_raw(close_1000);
    server.reset();
    const detail::Outcome outcome = client.outcome();
    EXPECT_EQ(outcome.kind, detail::Outcome::normal_close) << outcome.text;
    EXPECT_EQ(outcome.close_code, 1000);
}

// Catches an offer the server cannot read or messages garbled by either side's compression:
// the server (Beast's, which compresses every message) gets back what it sent, compressible
// or not, several times over one context.
TEST(Wire, PermessageDeflateBothWays) {
    TestServer server(TestServer::Options{.permessage_deflate = true});
    gui::ClientOptions options;
    options.permessage_deflate = true;
    EchoConnection client(server, options);
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.handshakes().at(0).headers.at("sec-websocket-extensions"),
              "permessage-deflate; client_max_window_bits");
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(std::string(100000, 'q') + std::to_string(i));
    std::string noise;
    for (int i = 0; i < 5000; ++i) noise += char(' ' + (i * 7919) % 90);
    sent.push_back(noise);
    for (const std::string& text : sent) server.send_text(text);
    ASSERT_TRUE(server.wait_for_frames(sent.size()));
    EXPECT_EQ(server.frames(), sent);
}
