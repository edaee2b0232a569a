// Work in flight across drops and stops: requests that end with the connection that carried
// them, a stop with a closing handshake, and the back-off cut short or spread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <set>

#include "client_fixture.h"

using namespace quarvo_test;
using namespace std::chrono_literals;

namespace {

enum class End { drop, close_going_away, stop };

struct LostCase {
    const char* name;
    End end;
    bool option;  // ClientOptions::end_requests_on_disconnect
};

void PrintTo(const LostCase& c, std::ostream* os) {
    *os << c.name;
}

class Lost : public ClientTest, public ::testing::WithParamInterface<LostCase> {};

// Catches a request that outlives the connection it went out on (the window's spinner turning
// until the time-out), one that gets two callbacks (the loss, then its time-out or a late
// answer on the next connection), and, with the option off, one ended that should have waited.
TEST_P(Lost, RequestsEndWithTheirConnection) {
    SetUpClient();
    ClientOptions options;
    options.end_requests_on_disconnect = GetParam().option;
    client = std::make_unique<WebSocketClient>(host, "127.0.0.1", server->port(), options,
                                               ClientTestOptions{test_time_scale});
    connect();
    std::vector<JsonObject> got;
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.insert(client->send_and_wait_response(
            JsonObject{{"type", "get_module"}}, [&](JsonObject a) { got.push_back(std::move(a)); },
            "module_content", 500.0));
    ASSERT_TRUE(server->wait_for_frames(3));
    switch (GetParam().end) {
        case End::drop:
            server->drop();
            break;
        case End::close_going_away:
            server->close(1001, "restart");
            break;
        case End::stop:
            client->stop();
            break;
    }
    if (!GetParam().option) {
        pump_events(100);
        EXPECT_TRUE(got.empty()) << "ended although the host did not ask for it";
        EXPECT_EQ(client->pending_request_count(), 3u);
        return;
    }
    ASSERT_TRUE(wait_until([&] { return got.size() == 3; })) << got.size();
    for (const JsonObject& a : got) {
        EXPECT_EQ(response_kind(a), ResponseKind::connection_lost) << boost::json::serialize(a);
        EXPECT_FALSE(is_timeout(a));
        EXPECT_EQ(ids.erase(std::string(a.at("request_id").as_string())), 1u);
        EXPECT_TRUE(a.at("message").as_string().starts_with("Connection lost before the answer: "));
    }
    EXPECT_EQ(client->pending_request_count(), 0u);
    if (GetParam().end != End::stop) {
        // The next connection brings a late answer under one of the ids: no second callback.
        ASSERT_TRUE(server->wait_for_connections(2));
        server->send_text(R"({"type": "module_content", "request_id": ")" +
                          std::string(got[0].at("request_id").as_string()) + R"("})");
    }
    pump_events(100);
    EXPECT_EQ(got.size(), 3u);
}

const LostCase lost_cases[] = {
    {"dropped", End::drop, true},
    {"closed_by_the_server", End::close_going_away, true},
    {"stopped", End::stop, true},
    {"dropped_option_off", End::drop, false},
    {"stopped_option_off", End::stop, false},
};

INSTANTIATE_TEST_SUITE_P(Connection, Lost, ::testing::ValuesIn(lost_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CloseCase {
    const char* name;
    bool tls;
    bool deflate;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseOnStop : public ClientTest, public ::testing::WithParamInterface<CloseCase> {};

// Catches a stop that drops the socket (the Business Layer logs an abnormal end), one that
// logs an event loop error, and a message accepted just before the stop that never goes out.
TEST_P(CloseOnStop, SendsGoingAwayAfterWhatWasQueued) {
    SetUpClient(GetParam().tls);
    server = std::make_unique<TestServer>(
        TestServer::Options{.tls = GetParam().tls, .permessage_deflate = GetParam().deflate});
    ClientOptions options;
    options.close_on_stop = true;
    options.permessage_deflate = GetParam().deflate;
    // Real time: the handshake gets its full bound however loaded the machine is.
    client = std::make_unique<WebSocketClient>(host, "127.0.0.1", server->port(), options,
                                               ClientTestOptions{1.0});
    connect();
    ASSERT_TRUE(client->send_message(JsonObject{{"type", "save_module"}, {"code", "last"}}));
    client->stop();
    ASSERT_TRUE(server->wait_for_close_codes(1));
    EXPECT_EQ(server->close_codes(), std::vector<uint16_t>{1001});
    ASSERT_FALSE(server->frames().empty());
    EXPECT_NE(server->frames().back().find("last"), std::string::npos);
    EXPECT_EQ(logs.count(LogLevel::error, "[WebSocketClient] Event loop error"), 0u) << logs.dump();
    EXPECT_EQ(logs.count(LogLevel::error, "[WebSocketClient] Send error"), 0u) << logs.dump();
    EXPECT_EQ(logs.count(LogLevel::info, "[WebSocketClient] Connection closed: 1001"), 1u)
        << logs.dump();
}

const CloseCase close_cases[] = {
    {"ws", false, false}, {"wss", true, false}, {"ws_deflate", false, true}};

INSTANTIATE_TEST_SUITE_P(Stop, CloseOnStop, ::testing::ValuesIn(close_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a stop with close_on_stop that waits out the close time-out, or logs an error, when
// no connection is open: an attempt under way, or a back-off.
TEST_F(ClientTest, CloseOnStopWithoutAConnectionEndsAtOnce) {
    ClosedPort down;
    ClientOptions options;
    options.close_on_stop = true;
    client = std::make_unique<WebSocketClient>(host, "127.0.0.1", down.port(), options,
                                               ClientTestOptions{1.0});
    client->start();
    ASSERT_TRUE(logs.wait_for(LogLevel::info, "[WebSocketClient] Reconnecting in "));
    const auto before = std::chrono::steady_clock::now();
    client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "stop waited out the back-off";
    EXPECT_EQ(logs.count(LogLevel::error, "[WebSocketClient] Event loop error"), 0u) << logs.dump();
}

// Catches a refreshed token or a new endpoint that the next attempt does not use, or one that
// replaces what the open connection was made with.
TEST_F(ClientTest, SettingsChangedWhileRunningApplyFromTheNextAttempt) {
    SetUpClient();
    ClientOptions options;
    options.headers = {{"Authorization", "Bearer old"}};
    client = std::make_unique<WebSocketClient>(host, "127.0.0.1", server->port(), options,
                                               ClientTestOptions{test_time_scale});
    connect();
    client->set_headers({{"Authorization", "Bearer new"}});
    server->drop();
    ASSERT_TRUE(server->wait_for_connections(2));
    ASSERT_EQ(server->handshakes().size(), 2u);
    EXPECT_EQ(server->handshakes()[0].headers.at("authorization"), "Bearer old");
    EXPECT_EQ(server->handshakes()[1].headers.at("authorization"), "Bearer new");

    TestServer moved(TestServer::Options{.tls = true});
    client->set_endpoint("localhost", moved.port(), true);
    server->drop();
    ASSERT_TRUE(moved.wait_for_connections(1)) << logs.dump();
    EXPECT_EQ(moved.handshakes()[0].headers.at("authorization"), "Bearer new");
    ASSERT_TRUE(wait_until([&] {
        const std::vector<ConnectionEvent> e = host.connection_events();
        return !e.empty() && e.back().state == ConnectionState::connected &&
               e.back().endpoint ==
                   "wss://localhost:" + std::to_string(moved.port()) + "/ws/ide/main_ide";
    }));
    client->stop();
}

// Catches reconnect_now() that leaves the back-off's wait running (30 s here, in real time).
TEST_F(ClientTest, ReconnectNowEndsTheBackOff) {
    SetUpClient();
    server->refuse_handshakes(503);
    ClientOptions options;
    options.reconnect_delay = ClientOptions::Seconds(30.0);
    client = std::make_unique<WebSocketClient>(host, "127.0.0.1", server->port(), options,
                                               ClientTestOptions{1.0});
    client->reconnect_now();  // stopped: nothing
    client->start();
    ASSERT_TRUE(logs.wait_for(LogLevel::info, "[WebSocketClient] Reconnecting in 30.0s"));
    server->refuse_handshakes(0);
    const auto before = std::chrono::steady_clock::now();
    client->reconnect_now();
    ASSERT_TRUE(server->wait_for_connections(1, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    client->reconnect_now();  // connected: nothing
    pump_events(50);
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(server->connections(), 1u);
}

// Catches a jitter that is not applied, or one that waits longer than the back-off's delay or
// less than its share: each logged delay lies in [d * (1 - j), d] and not all sit at d.
TEST_F(ClientTest, JitterSpreadsTheBackOff) {
    ClosedPort down;
    ClientOptions options;
    options.reconnect_jitter = 0.5;
    client = std::make_unique<WebSocketClient>(host, "127.0.0.1", down.port(), options,
                                               ClientTestOptions{test_time_scale});
    client->start();
    ASSERT_TRUE(logs.wait_for(LogLevel::info, "[WebSocketClient] Reconnecting in ", 5));
    client->stop();
    static const std::regex line(R"(Reconnecting in ([0-9.]+)s \(attempt ([0-9]+)\))");
    int below = 0, seen = 0;
    for (const std::string& text : logs.texts()) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const double waited = std::stod(m[1]);
        const double delay = std::min(std::pow(2.0, std::stoi(m[2]) - 1), 30.0);
        EXPECT_GE(waited, delay * 0.5 - 0.05) << text;
        EXPECT_LE(waited, delay + 0.05) << text;
        below += waited < delay - 0.05;
        ++seen;
    }
    EXPECT_GE(seen, 5);
    EXPECT_GT(below, 0) << "no delay was shortened";
}

}  // namespace

namespace {

class Futures : public ClientTest {
  protected:
    void SetUp() override {
        SetUpClient();
        connect();
    }
    void answer(const std::string& id) {
        server->send_text(R"({"type": "module_content", "request_id": ")" + id +
                          R"(", "code": "x"})");
    }
    std::string last_id() {
        return std::string(
            boost::json::parse(server->frames().back()).at("request_id").as_string());
    }
};

// Catches a future that never finishes, finishes off the GUI thread, or whose continuation on a
// context does not run with the answer.
TEST_F(Futures, FinishWithTheAnswerOnTheGuiThread) {
    QObject context;
    std::optional<JsonObject> got;
    bool on_gui = false;
    QFuture<JsonObject> future =
        client->send_request(JsonObject{{"type", "get_module"}}, "module_content", 500.0);
    auto then = future.then(&context, [&](JsonObject a) {
        on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
        got = std::move(a);
    });
    ASSERT_TRUE(server->wait_for_frames(1));
    answer(last_id());
    ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
    EXPECT_TRUE(on_gui);
    EXPECT_EQ(got->at("code"), "x");
    EXPECT_TRUE(future.isFinished());
}

// Catches future.cancel() that leaves the request pending, a future left unfinished (or a crash)
// when its client goes first, and a time-out that does not finish the future.
TEST_F(Futures, CancelEndsTheRequestAndAGoneClientCancelsTheFuture) {
    QFuture<JsonObject> cancelled = client->send_request(JsonObject{{"type", "get_module"}});
    ASSERT_TRUE(server->wait_for_frames(1));
    const std::string cancelled_id = last_id();
    cancelled.cancel();
    ASSERT_TRUE(wait_until([&] { return client->pending_request_count() == 0; }));

    answer(cancelled_id);  // late: handled as any message, no result
    pump_events(50);
    EXPECT_EQ(cancelled.resultCount(), 0);

    QFuture<JsonObject> timed_out =
        client->send_request(JsonObject{{"type", "get_module"}}, "module_content", 1.0);
    ASSERT_TRUE(wait_until([&] { return timed_out.isFinished(); }));
    EXPECT_TRUE(is_timeout(timed_out.result()));

    QObject context;
    bool ran = false;
    QFuture<JsonObject> orphan =
        client->send_request(JsonObject{{"type", "get_module"}}, "module_content", 500.0);
    auto then = orphan.then(&context, [&](JsonObject) { ran = true; });
    ASSERT_TRUE(server->wait_for_frames(3));
    client.reset();
    ASSERT_TRUE(wait_until([&] { return orphan.isFinished(); }));
    EXPECT_TRUE(orphan.isCanceled());
    pump_events(50);
    EXPECT_FALSE(ran);
}

}  // namespace

namespace {

class Offline : public ClientTest {
  protected:
    // Connects with `options`, then takes the server away: the connection drops and every
    // attempt is refused until back().
    void connect_then_outage(ClientOptions options) {
        SetUpClient();
        client = std::make_unique<WebSocketClient>(host, "127.0.0.1", server->port(), options,
                                                   ClientTestOptions{test_time_scale});
        connect();
        server->refuse_handshakes(503);
        server->drop();
        ASSERT_TRUE(wait_until([&] { return !client->is_connected(); }));
    }
    void back() {
        server->refuse_handshakes(0);
        client->reconnect_now();
        ASSERT_TRUE(server->wait_for_connections(2));
    }
    // Long enough that nothing expires while a loaded machine runs the test.
    static constexpr ClientOptions::Seconds patient{1000.0};
    static JsonObject save(int n) { return JsonObject{{"type", "save_module"}, {"n", n}}; }
    static std::string frame(int n) {
        return R"({"type": "save_module", "n": )" + std::to_string(n) + "}";
    }
};

// Catches sends made during an outage that are lost, doubled, reordered, or that go out after a
// send made once the connection is back; and, without the queue, sends that do not say so.
TEST_F(Offline, SendsDuringAnOutageGoOutInOrderOnTheNextConnection) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "offline queue on" : "off");
        ClientOptions options;
        options.offline_queue_bytes = on ? 1 << 20 : 0;
        options.offline_queue_max_age = patient;
        ASSERT_NO_FATAL_FAILURE(connect_then_outage(options));
        const size_t warnings = logs.count(LogLevel::warning, "[WebSocketClient] Cannot send");
        for (int n = 0; n < 100; ++n)
            EXPECT_EQ(client->send(save(n)).state, on ? SendStatus::waiting : SendStatus::refused);
        EXPECT_EQ(client->offline_waiting(), on ? 100u : 0u);
        pump_events(100);  // attempts refused meanwhile
        server->clear_frames();
        ASSERT_NO_FATAL_FAILURE(back());
        ASSERT_TRUE(wait_until([&] { return client->is_connected(); }));
        EXPECT_EQ(client->send(JsonObject{{"type", "after"}}).state, SendStatus::sent);
        ASSERT_TRUE(server->wait_for_frames(on ? 101 : 1));
        std::vector<std::string> expected;
        for (int n = 0; on && n < 100; ++n) expected.push_back(frame(n));
        expected.push_back(R"({"type": "after"})");
        pump_events(50);
        EXPECT_EQ(server->frames(), expected);
        EXPECT_EQ(logs.count(LogLevel::warning, "[WebSocketClient] Cannot send") - warnings,
                  on ? 0u : 100u);
        client->stop();
    }
}

// Catches a keyed message that does not replace the waiting one of its key (ten saves of one
// module sent ten times), or one that replaces a message of another key.
TEST_F(Offline, AKeyReplacesTheWaitingMessageOfThatKey) {
    ClientOptions options;
    options.offline_queue_bytes = 1 << 20;
    options.offline_queue_max_age = patient;
    ASSERT_NO_FATAL_FAILURE(connect_then_outage(options));
    for (int n = 0; n < 10; ++n) {
        client->send(save(n), "m1.py");
        if (n == 4) client->send(JsonObject{{"type", "other"}}, "m2.py");
    }
    EXPECT_EQ(client->offline_waiting(), 2u);
    server->clear_frames();
    ASSERT_NO_FATAL_FAILURE(back());
    ASSERT_TRUE(server->wait_for_frames(2));
    pump_events(50);
    EXPECT_EQ(server->frames(), (std::vector<std::string>{R"({"type": "other"})", frame(9)}));
}

// Catches what does not fit or waits too long being dropped without a word: a warning names its
// type, a request's callback gets "not_sent", the send says why.
TEST_F(Offline, OverflowAndExpiryAreTold) {
    ClientOptions options;
    options.offline_queue_bytes = 200;
    options.offline_queue_max_age = ClientOptions::Seconds(5.0);  // 50 ms at the test scale
    ASSERT_NO_FATAL_FAILURE(connect_then_outage(options));
    EXPECT_EQ(client->send(save(1)).state, SendStatus::waiting);
    const SendStatus full =
        client->send(JsonObject{{"type", "big"}, {"pad", std::string(200, 'p')}});
    EXPECT_EQ(full.state, SendStatus::refused);
    EXPECT_EQ(full.why, "offline queue full");
    EXPECT_EQ(logs.count(LogLevel::warning,
                         "[WebSocketClient] Offline queue full, message not sent: big"),
              1u);
    std::vector<JsonObject> got;
    client->send_and_wait_response(
        JsonObject{{"type", "get_module"}, {"pad", std::string(200, 'p')}},
        [&](JsonObject a) { got.push_back(std::move(a)); }, std::nullopt, 500.0);
    ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].at("message"), "Request not sent: offline queue full");
    client->send_and_wait_response(
        JsonObject{{"type", "get_module"}}, [&](JsonObject a) { got.push_back(std::move(a)); },
        std::nullopt, 500.0);
    ASSERT_TRUE(wait_until([&] { return got.size() == 2; }));  // expired at an attempt
    EXPECT_EQ(response_kind(got[1]), ResponseKind::not_sent);
    EXPECT_EQ(got[1].at("message"), "Request not sent: no connection within 5s");
    EXPECT_EQ(logs.count(LogLevel::warning,
                         "[WebSocketClient] Offline message expired, not sent: save_module"),
              1u);
    EXPECT_EQ(client->offline_waiting(), 0u);
}

}  // namespace
