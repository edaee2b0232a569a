// Which event loop the calling thread runs.
#include <quarvo_zovovi/ide/gui/core/base/event_loop.h>

namespace quarvo_zovovi::ide::gui::detail {

namespace {
thread_local EventLoop* this_thread_loop = nullptr;
}  // namespace

EventLoop* EventLoop::current() {
    return this_thread_loop;
}

void EventLoop::set_current(EventLoop* loop) {
    this_thread_loop = loop;
}

}  // namespace quarvo_zovovi::ide::gui::detail
