// Every wait of the client, from its options, multiplied by the test-only time scale. Made once
// per session and only read afterwards, from any thread.
#pragma once

#include <chrono>

#include <quarvo_zovovi/ide/gui/core/client_options.h>

namespace quarvo_zovovi::ide::gui::detail {

using Clock = std::chrono::steady_clock;

struct Timings {
    Timings(const ClientOptions& options, double scale);
    Clock::duration scaled(double seconds) const;
    Clock::duration scaled(ClientOptions::Seconds s) const { return scaled(s.count()); }

    const double scale;
    const Clock::duration ping_interval;
    const Clock::duration pong_timeout;
    const Clock::duration close_timeout;
    const Clock::duration open_timeout;
    const Clock::duration max_read_pause;
    const Clock::duration stop_join;
};

}  // namespace quarvo_zovovi::ide::gui::detail
