// ClientSignals: emits the client's connection events as they reach the window, and its
// counters on a timer when they changed.
#include <quarvo_zovovi/ide/gui/client_signals.h>

#include <QMetaMethod>
#include <utility>

namespace quarvo_zovovi::ide::gui {

ClientSignals::ClientSignals(std::function<ClientStats()> read_stats)
    : read_stats_(std::move(read_stats)) {
    // The timer's only job is to call check_stats; it stays idle until setStatsInterval gets a
    // positive interval.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { check_stats(); });
    // First among the slots of connectionChanged: the host's see the new state.
    QObject::connect(this, &ClientSignals::connectionChanged, this,
                     [this](const ConnectionEvent& event) {
                         const State now = State(int(event.state));
                         // std::exchange stores the new state and returns the old one, so
                         // stateChanged fires only on a real change: two Connected events in a row
                         // emit it once.
                         if (std::exchange(state_, now) != now) Q_EMIT stateChanged(now);
                     });
}

void ClientSignals::setStatsInterval(std::chrono::milliseconds interval) {
    // A zero or negative interval stops the timer, and statsInterval() then reports zero.
    if (interval <= std::chrono::milliseconds::zero()) {
        timer_.stop();
        return;
    }
    timer_.start(interval);
}

std::chrono::milliseconds ClientSignals::statsInterval() const {
    return timer_.isActive() ? timer_.intervalAsDuration() : std::chrono::milliseconds::zero();
}

void ClientSignals::check_stats() {
    ClientStats stats = read_stats_();
    // The first check always emits, because emitted_ starts false, even when the counters equal a
    // default ClientStats; after that, unchanged counters are skipped.
    if (emitted_ && stats == last_) return;
    last_ = stats;
    emitted_ = true;
    Q_EMIT statsChanged(last_);
}

void ClientSignals::message_handled(std::string_view type) {
    // Looked up once; the connection check avoids building a QString for every message while
    // nothing listens.
    static const QMetaMethod handled = QMetaMethod::fromSignal(&ClientSignals::messageHandled);
    if (isSignalConnected(handled))
        Q_EMIT messageHandled(QString::fromUtf8(type.data(), qsizetype(type.size())));
}

QDebug operator<<(QDebug debug, ConnectionState state) {
    const std::string_view name = to_string(state);
    // The saver restores the stream's spacing and quoting on return, so nospace and noquote cover
    // only this name.
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << QString::fromLatin1(name.data(), qsizetype(name.size()));
    return debug;
}

}  // namespace quarvo_zovovi::ide::gui
