// Event-loop pumping with deadlines.
#include "qt_wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace quarvo_test {

// Events run before each pred() check and the deadline is tested after it, so timeout_ms 0 still
// gets one pumped check.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (pred()) return true;
        if (deadline.hasExpired()) return false;
        QThread::usleep(500);
    }
}

// pred() is checked before the deadline, so timeout 0 still checks once; only another thread can
// make it true here.
bool wait_holding_events(const std::function<bool()>& pred, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QThread::usleep(500);
    }
    return true;
}

// With ms 0 this returns without running any events.
void pump_events(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::usleep(500);
    }
}

}  // namespace quarvo_test
