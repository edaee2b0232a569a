// The client under Autobahn|Testsuite's fuzzing server: the protocol core alone, one
// connection per case, sending every text message it receives back through send(). Usage:
//   quarvo_autobahn_testee PORT AGENT [--deflate] [--case N]
// asks the server for its number of cases, runs them (or case N only) and has it write its
// reports. Exits non-zero when the server cannot be reached.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include <quarvo_zovovi/ide/gui/core/base/counters.h>
#include <quarvo_zovovi/ide/gui/core/base/timings.h>
#include <quarvo_zovovi/ide/gui/core/wire/connection.h>

namespace gui = quarvo_zovovi::ide::gui;
namespace detail = gui::detail;

namespace {

class Echo final : public detail::FrameSink {
  public:
    explicit Echo(bool echo) : echo_(echo) {}
    void on_frame(std::string_view text) override {
        last = text;
        if (echo_ && connection) connection->send(std::string(text));
    }
    detail::Hold read_hold() override { return detail::Hold::none; }
    bool may_resume(detail::Hold) override { return true; }
    void stalled() override {}
    bool request_wake() override { return false; }

    detail::Connection* connection = nullptr;
    std::string last;

  private:
    const bool echo_;
};

// One connection to `path`, run to its end; the last message it received.
std::string run(int port, const std::string& path, bool deflate, bool echo, bool& reached) {
    gui::ClientOptions options;
    options.secure = false;
    options.path = path;
    options.permessage_deflate = deflate;
    const detail::Timings timings(options, 1.0);
    detail::Counters counters;
    const detail::Endpoint endpoint("127.0.0.1", port, options);
    boost::asio::io_context loop;
    Echo sink(echo);
    auto connection =
        detail::make_connection(loop.get_executor(), nullptr, sink, counters, timings, options);
    sink.connection = connection.get();
    boost::asio::co_spawn(
        loop, connection->run(endpoint, [&] { reached = true; }),
        [](std::exception_ptr e, const detail::Outcome&) {
            if (e) std::rethrow_exception(e);
        });
    loop.run();
    return sink.last;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: quarvo_autobahn_testee PORT AGENT [--deflate] [--case N]\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string agent = argv[2];
    bool deflate = false;
    int only = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--deflate") deflate = true;
        if (arg == "--case" && i + 1 < argc) only = std::atoi(argv[++i]);
    }
    bool reached = false;
    const int count = std::atoi(run(port, "/getCaseCount", false, false, reached).c_str());
    if (!reached || count <= 0) {
        std::cerr << "no case count from the server on port " << port << "\n";
        return 1;
    }
    for (int i = only ? only : 1; i <= (only ? only : count); ++i) {
        bool opened = false;
        run(port, "/runCase?case=" + std::to_string(i) + "&agent=" + agent, deflate, true,
            opened);
        if (i % 50 == 0) std::cerr << "case " << i << " of " << count << "\n";
    }
    bool updated = false;
    run(port, "/updateReports?agent=" + agent, false, false, updated);
    return updated ? 0 : 1;
}
