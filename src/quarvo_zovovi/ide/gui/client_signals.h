// ClientSignals: a WebSocketClient's connection events and counters as Qt signals, so that any
// number of widgets can follow the client with QObject::connect.
#pragma once

#include <QDebug>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string_view>

#include <quarvo_zovovi/ide/gui/core/client_stats.h>
#include <quarvo_zovovi/ide/gui/core/connection_event.h>
#include <quarvo_zovovi/ide/gui/export.h>

namespace quarvo_zovovi::ide::gui {

class WebSocketClient;

/// The signals of one WebSocketClient (WebSocketClient::client_signals()). Lives on the GUI
/// thread, as long as its client; every signal is emitted there.
class QUARVO_IDE_CLIENT_EXPORT ClientSignals : public QObject {
    Q_OBJECT
    /// The connection's state, as the last connection event gave it (Stopped before start()).
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

  public:
    /// ConnectionState as a Qt enum, value for value: names in qDebug(), QVariant, QMetaEnum
    /// and QML.
    enum class State {
        Connecting = int(ConnectionState::connecting),
        Connected = int(ConnectionState::connected),
        Disconnected = int(ConnectionState::disconnected),
        Reconnecting = int(ConnectionState::reconnecting),
        Stopped = int(ConnectionState::stopped),
    };
    Q_ENUM(State)

    /// Made by the client, with the function that reads its counters.
    explicit ClientSignals(std::function<ClientStats()> read_stats);

    /// The state property.
    State state() const { return state_; }

    /// Checks the counters every `interval` and emits statsChanged() when they differ from
    /// the last ones emitted; zero (the default) stops it. GUI thread.
    void setStatsInterval(std::chrono::milliseconds interval);
    /// The interval of statsChanged(); zero while it is off.
    std::chrono::milliseconds statsInterval() const;

  Q_SIGNALS:
    /// Each connection event, right after MainWindow::connection_changed has seen it.
    void connectionChanged(const quarvo_zovovi::ide::gui::ConnectionEvent& event);
    /// The counters, when they changed since the last emission (see setStatsInterval()).
    void statsChanged(const quarvo_zovovi::ide::gui::ClientStats& stats);
    /// The state property changed (emitted within connectionChanged, before the host's own
    /// slots of that signal run).
    void stateChanged(quarvo_zovovi::ide::gui::ClientSignals::State state);
    /// A message of `type` has been handled (after the observers saw it). Emitted only while
    /// something is connected to it.
    void messageHandled(const QString& type);

  private:
    friend class WebSocketClient;
    void check_stats();
    // Emits messageHandled when something is connected to it.
    void message_handled(std::string_view type);

    std::function<ClientStats()> read_stats_;
    QTimer timer_;
    ClientStats last_{};
    bool emitted_ = false;
    State state_ = State::Stopped;
};

/// ConnectionState by its name in qDebug() ("connected").
QUARVO_IDE_CLIENT_EXPORT QDebug operator<<(QDebug debug, ConnectionState state);

}  // namespace quarvo_zovovi::ide::gui

Q_DECLARE_METATYPE(quarvo_zovovi::ide::gui::ConnectionEvent)
Q_DECLARE_METATYPE(quarvo_zovovi::ide::gui::ClientStats)
Q_DECLARE_METATYPE(quarvo_zovovi::ide::gui::ConnectionState)
