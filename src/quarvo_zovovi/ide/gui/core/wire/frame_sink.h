// Where a connection's messages go, and who decides when it reads: the inbound pipeline
// implements it, the connection calls it. Network thread only.
#pragma once

#include <string_view>

#include <quarvo_zovovi/ide/gui/core/base/timings.h>

namespace quarvo_zovovi::ide::gui::detail {

// Why the reader holds back before its next read.
enum class Hold {
    none,
    watermark,     // the GUI thread's queue is over its high watermark
    backlog_full,  // the text backlog holds all it may
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual void on_frame(std::string_view text) = 0;
    virtual Hold read_hold() = 0;
    // While holding for `why`: whether the reason has passed.
    virtual bool may_resume(Hold why) = 0;
    // A watermark hold lasted max_read_pause: the reader reads on into the backlog.
    virtual void stalled() = 0;
    // Asks for wake_reader() once the GUI thread has drained its queue; false when there is
    // nothing to wait for now (the caller checks again).
    virtual bool request_wake() = 0;
    // A hold begins, and ends after `held_for`.
    virtual void held(Hold) {}
    virtual void released(Clock::duration) {}
};

}  // namespace quarvo_zovovi::ide::gui::detail
