// quarvo-ide: the IDE's main window connected to a Business Layer.
#include <QApplication>
#include <QTimer>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>

#include <quarvo_zovovi/ide/gui/websocket_client.h>
#include "ide_window.h"

namespace {

// The help text printed by --help; the options it lists are the ones the loop in main accepts.
constexpr const char* usage =
    R"(usage: quarvo-ide [--host localhost] [--port 8000] [--plain] [--addin-banner]
                  [--screenshot FILE [--after MS]]

Opens the IDE window and connects it to the Business Layer at wss://HOST:PORT/ws/ide/main_ide
(--plain: ws). --addin-banner shows the add-in's messages in a banner above the window's
panels instead of a modal box. --screenshot saves the window as a PNG after MS milliseconds
(default 3000) and exits. Without a display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)
it says so and exits with status 2.
)";

// Every command-line error ends here, exiting with status 2 after naming the option.
[[noreturn]] void bad_input(const std::string& what) {
    std::cerr << "quarvo-ide: " << what << " (see --help)" << std::endl;
    std::exit(2);
}

int number(const std::string& option, const std::string& text, int max) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must parse, so "80a" is refused; "-1" parses but fails the range check, and
    // "+5" fails to parse at all. For --port, "70000" is above 65535 and is refused.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
        bad_input(option + " takes a number from 0 to " + std::to_string(max) + ", not \"" + text +
                  "\"");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "localhost";
    int port = 8000;
    std::string screenshot;
    int after_ms = 3000;
    bool addin_banner = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advancing i here makes the loop skip the consumed value; an option given last with no
        // value is refused.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_input(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--host") {
            host = value();
        } else if (arg == "--port") {
            port = number(arg, value(), 65535);
        } else if (arg == "--plain") {
            // Sets QUARVO_SECURED to 0 for this process, which the usage text ties to a plain ws
            // connection.
            setenv("QUARVO_SECURED", "0", 1);
        } else if (arg == "--addin-banner") {
            addin_banner = true;
        } else if (arg == "--screenshot") {
            screenshot = value();
        } else if (arg == "--after") {
            after_ms = number(arg, value(), 600000);
        } else {
            bad_input("unknown option \"" + arg + "\"");
        }
    }

    // Without a display Qt's xcb plugin aborts the process; say so plainly instead.
    const auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, the same as a missing one.
        return !value || !*value;
    };
    if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY")) {
        std::cerr << "quarvo-ide: no display (DISPLAY is not set): run it on a desktop, under "
                     "xvfb-run, or with QT_QPA_PLATFORM=offscreen"
                  << std::endl;
        return 2;
    }

    QApplication app(argc, argv);
    quarvo_app::IdeWindow window;
    // A save made while the Business Layer restarts waits for it (16 MiB, a minute at most).
    quarvo_zovovi::ide::gui::ClientOptions options;
    // 16 << 20 is 16,777,216 bytes, i.e. 16 MiB of messages kept while offline.
    options.offline_queue_bytes = std::size_t{16} << 20;
    quarvo_zovovi::ide::gui::WebSocketClient client(window, host, port, options);
    // Attached before start so the window's actions and indicator see the client from its first
    // event.
    window.attach(&client);
    if (addin_banner) window.show_addin_messages_as_banner(client);
    window.show();
    client.start();

    if (!screenshot.empty()) {
        // The timer is parented to the window, so it cannot fire after the window is gone; a
        // failed save exits with status 1.
        QTimer::singleShot(after_ms, &window, [&] {
            if (!window.grab().save(QString::fromStdString(screenshot))) {
                std::cerr << "quarvo-ide: cannot write " << screenshot << std::endl;
                app.exit(1);
                return;
            }
            app.quit();
        });
    }
    const int status = app.exec();
    // Stopped and then detached before the window is destroyed, as the header requires.
    client.stop();
    window.attach(nullptr);
    return status;
}
