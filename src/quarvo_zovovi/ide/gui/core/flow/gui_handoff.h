// The hand-off of work to the GUI thread: batched per burst of frames on the network thread
// (policy::max_batch_tasks tasks or max_batch_bytes of messages at most), posted to the host's
// GuiThread as one task, and the spent work sent back to be freed on the thread that made it.
//
// A request's callback reaches the host whenever it runs; the other work of a run (handlers,
// connection notices) only while that run has not been stopped.
//
// Threads: to_gui(), _invoke_callback_in_qt_thread(), guarded() and of_live_run() on any thread
// (batched on a network thread, posted at once elsewhere); flush() on the network thread; the tasks
// it makes run on the GUI thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <quarvo_zovovi/ide/gui/core/flow/flow_control.h>
#include <quarvo_zovovi/ide/gui/core/gui_thread.h>
#include <quarvo_zovovi/ide/gui/core/response.h>

namespace quarvo_zovovi::ide::gui::detail {

struct EventLoop;

class GuiHandoff {
  public:
    GuiHandoff(std::shared_ptr<GuiThread> gui, FlowControl& flow);

    // This hand-off as its owner shares it (an aliasing pointer), so that a waiting task keeps
    // the owner, and everything the task touches, alive. Set once, before any task is made.
    void set_self(std::weak_ptr<GuiHandoff> self) { self_ = std::move(self); }
    // Cleared when the host goes (the client's destructor): tasks not yet run are dropped.
    std::atomic<bool> host_alive{true};
    // The run of the network thread whose work may still reach the host: the session's
    // current one, 0 once it is stopped. Written by the owner's thread at start and stop.
    std::atomic<std::uint64_t> live_run{0};
    // On the GUI thread, in a task: false when the batch it came in was handed over by a run
    // that has since been stopped (work posted from outside a network thread is always live).
    bool batch_is_live() const;

    // Hands `task` to the GUI thread behind the tasks handed before it, charging `cost` to the
    // flow control (released by whoever runs or drops it).
    void to_gui(std::size_t cost, Task task);
    // Hands over the network thread's batch now.
    void flush(EventLoop& loop);

    // A task that runs f() on the GUI thread unless the host has gone by then, keeping the
    // owner alive until it has run.
    template <class F>
    Task guarded(F f) {
        return [self = self_.lock(), f = std::move(f)]() mutable {
            if (self->host_alive.load()) f();
        };
    }
    // A task that runs f() on the GUI thread unless the host has gone by then or the run that
    // handed it over has been stopped: the work of a stopped run does not reach the host.
    template <class F>
    Task of_live_run(F f) {
        return [self = self_.lock(), f = std::move(f)]() mutable {
            if (self->host_alive.load() && self->batch_is_live()) f();
        };
    }
    // Runs `callback(data)` on the GUI thread unless the host has gone by then.
    void _invoke_callback_in_qt_thread(ResponseCallback callback, JsonObject data);

    GuiThread& gui() const { return *gui_; }

  private:
    void flush_check(EventLoop& loop);

    const std::shared_ptr<GuiThread> gui_;
    FlowControl& flow_;
    std::weak_ptr<GuiHandoff> self_;
};

}  // namespace quarvo_zovovi::ide::gui::detail
