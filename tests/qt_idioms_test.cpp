// The surface a Qt host bends: a system handler overridden on purpose and given back, host
// handlers removed, any number of removable observers, the messageHandled signal, the state as
// a Q_ENUM property, and time-outs as durations.
#include <QMetaEnum>
#include <QThread>

#include <quarvo_zovovi/ide/gui/client_signals.h>
#include <quarvo_zovovi/ide/gui/core/response.h>
#include <quarvo_zovovi/ide/gui/core/value.h>
#include "client_fixture.h"

using namespace quarvo_test;
using namespace std::chrono_literals;

namespace {

using Idioms = ClientTest;

// Catches an override that does not take the system's type (or takes a type that is not the
// system's), one made twice, a removal that leaves the host's handler running or does not give
// the system's handler back, and a queued message run by a handler removed meanwhile.
TEST_F(Idioms, HandlersOverriddenAndRemoved) {
    SetUpClient();
    std::vector<std::string> seen;
    const auto record = [&](JsonObject& m) { seen.push_back(text_form(m.at("content"))); };
    EXPECT_TRUE(client->override_handler("stdout", record));
    EXPECT_TRUE(logs.wait_for(
        LogLevel::info, "[WebSocketClient] The handler of \"stdout\" is overridden by the host"));
    EXPECT_FALSE(client->override_handler("stdout", record));
    EXPECT_FALSE(client->override_handler("made_up", record));
    EXPECT_TRUE(logs.wait_for(LogLevel::warning,
                              "[WebSocketClient] Handler not registered: "
                              "\"made_up\" is not a message type of the system"));
    EXPECT_TRUE(client->register_handler("made_up", record));
    connect();
    const size_t console_before = count_calls("log_to_console");
    server->send_text(R"({"type": "stdout", "content": "a"})");
    server->send_text(R"({"type": "made_up", "content": "b"})");
    ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(count_calls("log_to_console"), console_before) << "the system's handler ran";

    // Queued for the host's handler, then removed before the GUI thread gets to it.
    server->send_text(R"({"type": "made_up", "content": "queued"})");
    ASSERT_TRUE(wait_holding_events([&] { return client->stats().frames_in == 3; }));
    QThread::msleep(50);
    EXPECT_TRUE(client->remove_handler("made_up"));
    EXPECT_TRUE(client->remove_handler("stdout"));
    EXPECT_FALSE(client->remove_handler("stdout"));
    EXPECT_FALSE(client->remove_handler("never_registered"));
    server->send_text(R"({"type": "stdout", "content": "c"})");
    server->send_text(R"({"type": "made_up", "content": "d"})");
    EXPECT_TRUE(
        logs.wait_for(LogLevel::warning, "[WebSocketClient] No handler for message type: made_up"));
    ASSERT_TRUE(wait_until([&] { return count_calls("log_to_console") == console_before + 1; }));
    pump_events(20);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(client->register_handler("made_up", record)) << "a removed type is free again";

    // A handler that removes itself runs to its end (AddressSanitizer sees its captures).
    const std::string kept(100, 'k');
    ASSERT_TRUE(client->register_handler("once", [&, kept](JsonObject&) {
        client->remove_handler("once");
        seen.push_back(kept.substr(0, 1));
    }));
    server->send_text(R"({"type": "once"})");
    ASSERT_TRUE(wait_until([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen.back(), "k");
}

// Catches observers that replace each other, run out of order, go on after removal (also when
// removed by another observer mid-round), a messageHandled missing or naming the wrong type, a
// state property that lags its signal, unnamed enum values, and a duration read as seconds.
TEST_F(Idioms, ObserversSignalsStateAndDurations) {
    SetUpClient();
    std::vector<std::string> seen;
    const auto observer = [&](std::string name) {
        return [&seen, name](const JsonObject& m) { seen.push_back(name + text_form(m.at("n"))); };
    };
    client->observe_messages(observer("P"));
    const std::size_t a = client->add_message_observer(observer("A"));
    std::size_t c = 0;
    client->add_message_observer([&](const JsonObject& m) {
        seen.push_back("B" + text_form(m.at("n")));
        client->remove_message_observer(c);
    });
    c = client->add_message_observer(observer("C"));
    EXPECT_EQ(client->add_message_observer(nullptr), 0u);
    ClientSignals& qt = client->client_signals();
    std::vector<QString> handled;
    QObject::connect(&qt, &ClientSignals::messageHandled,
                     [&](const QString& type) { handled.push_back(type); });
    std::vector<ClientSignals::State> states;
    QObject::connect(&qt, &ClientSignals::stateChanged, [&](ClientSignals::State s) {
        EXPECT_EQ(qt.property("state").value<ClientSignals::State>(), s);
        states.push_back(s);
    });
    EXPECT_EQ(qt.state(), ClientSignals::State::Stopped);
    connect();
    EXPECT_EQ(qt.state(), ClientSignals::State::Connected);
    server->send_text(R"({"type": "stdout", "content": "x", "n": 1})");
    ASSERT_TRUE(wait_until([&] { return !handled.empty(); }));
    EXPECT_TRUE(client->remove_message_observer(a));
    EXPECT_FALSE(client->remove_message_observer(a));
    server->send_text(R"({"type": "stdout", "content": "y", "n": 2})");
    ASSERT_TRUE(wait_until([&] { return handled.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"P1", "A1", "B1", "P2", "B2"}));
    EXPECT_EQ(handled, (std::vector<QString>{"stdout", "stdout"}));
    client->stop();
    ASSERT_TRUE(wait_until([&] { return states.size() == 3; }));
    EXPECT_EQ(states, (std::vector<ClientSignals::State>{ClientSignals::State::Connecting,
                                                         ClientSignals::State::Connected,
                                                         ClientSignals::State::Stopped}));
    EXPECT_STREQ(QMetaEnum::fromType<ClientSignals::State>().valueToKey(int(states[1])),
                 "Connected");
    QString text;
    QDebug(&text) << ConnectionState::reconnecting;
    EXPECT_EQ(text.trimmed(), "reconnecting");

    // 1500 ms, scaled down as the test options scale every wait: well within wait_until's time.
    client->start();
    std::optional<JsonObject> got;
    client->send_and_wait_response(
        JsonObject{{"type", "get_module"}}, [&](JsonObject r) { got = std::move(r); },
        "module_content", 1500ms);
    ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
    EXPECT_TRUE(is_timeout(*got));
    auto future = client->send_request(JsonObject{{"type", "get_module"}}, "module_content", 2s);
    ASSERT_TRUE(wait_until([&] { return future.isFinished(); }));
    EXPECT_TRUE(is_timeout(future.result()));
}

}  // namespace
