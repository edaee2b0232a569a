// The client's waits, scaled.
#include <quarvo_zovovi/ide/gui/core/base/timings.h>

namespace quarvo_zovovi::ide::gui::detail {

Timings::Timings(const ClientOptions& options, double scale)
    : scale(scale),
      ping_interval(scaled(options.ping_interval)),
      pong_timeout(scaled(options.pong_timeout)),
      close_timeout(scaled(options.close_timeout)),
      open_timeout(scaled(options.open_timeout)),
      max_read_pause(scaled(options.max_read_pause)),
      stop_join(scaled(options.stop_timeout)) {}

Clock::duration Timings::scaled(double seconds) const {
    double s = seconds * scale;
    // Keeps absurd values (NaN, negative, centuries) from overflowing the clock.
    if (!(s > 0)) s = 0;
    if (s > 1e9) s = 1e9;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace quarvo_zovovi::ide::gui::detail
