// WebSocketClient: the Qt layer's composition of the protocol core. It gives the core the
// handler table and the host window's notices (SessionHost), and the GUI-thread facility.
#include <quarvo_zovovi/ide/gui/websocket_client.h>

#include <QCoreApplication>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <quarvo_zovovi/ide/gui/client_access.h>
#include <quarvo_zovovi/ide/gui/client_signals.h>
#include <quarvo_zovovi/ide/gui/core/log.h>
#include <quarvo_zovovi/ide/gui/core/session/session.h>
#include <quarvo_zovovi/ide/gui/core/value.h>
#include <quarvo_zovovi/ide/gui/handler_table.h>
#include <quarvo_zovovi/ide/gui/host/qt_log.h>
#include <quarvo_zovovi/ide/gui/host/qt_thread.h>
#include <quarvo_zovovi/ide/gui/testing.h>

namespace quarvo_zovovi::ide::gui {

namespace {

Logger& logger = get_logger("quarvo_zovovi.ide.gui.websocket_client");

// A shared T that goes on the GUI thread whichever thread lets go of it last (a callback that
// ends elsewhere: cancelled, or freed by the network thread after it ran). Qt keeps the counts
// of a QPointer or a future in QtCore, where ThreadSanitizer cannot see them pair with the
// object's own destruction; on the GUI thread, where such objects live, they never race.
template <class T, class... Args>
std::shared_ptr<T> make_gui_owned(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [gui = gui_thread()](T* p) {
        const QCoreApplication* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread())
            delete p;
        else
            gui->post([p] { delete p; });
    });
}

// The host window as the core sees it: the handler table, and what the window shows of the
// connection. Owned by the session; its GUI-thread calls run only while the client exists.
class WindowHost final : public detail::SessionHost {
  public:
    explicit WindowHost(MainWindow& window) : window_(window) {}

    const HandlerTable MESSAGE_HANDLERS;  // built once here, read-only afterwards

    // Any thread: a host's override first, then the system's table, then a host's own types.
    const HandlerEntry* find_handler(std::string_view type) const override {
        if (overrides_.load(std::memory_order_acquire) == 0)
            if (const HandlerEntry* entry = MESSAGE_HANDLERS.find(type)) return entry;
        {
            std::lock_guard lock(host_mutex_);
            auto it = host_handlers_.find(type);
            if (it != host_handlers_.end() && it->second->active) return it->second.get();
        }
        return MESSAGE_HANDLERS.find(type);
    }
    // GUI thread. A host's handler removed since its message was queued does not run.
    void run_handler(const HandlerEntry& handler, JsonObject& message) override {
        if (handler.body == &host_body) {
            // Held: the handler may remove itself (or be replaced) while it runs.
            const std::shared_ptr<MessageHandler> run =
                static_cast<const HostEntry&>(handler).handler;
            if (!run || !*run) return;
            (*run)(message);
        } else {
            HandlerContext ctx{window_, logger};
            handler.body(ctx, message);
        }
        if (client_gone_) return;  // the host tore the client down while the handler ran
        if (observer_) observer_(message);
        if (!observers_.empty()) notify_observers(message);
        if (handled_hook) handled_hook(handler.type);
    }

    // GUI thread. A type's entry stays once made, active or not: queued messages point at it.
    bool add_handler(std::string type, MessageHandler handler, bool override_system) {
        const bool system = MESSAGE_HANDLERS.find(type) != nullptr;
        if (system != override_system) {
            logger.warning("[WebSocketClient] Handler not registered: \"" + type +
                           (system ? "\" is a message type of the system"
                                   : "\" is not a message type of the system"));
            return false;
        }
        std::lock_guard lock(host_mutex_);
        auto it = host_handlers_.find(type);
        if (it != host_handlers_.end() && it->second->active) {
            logger.warning("[WebSocketClient] Handler not registered: \"" + type +
                           "\" has a handler already");
            return false;
        }
        if (it == host_handlers_.end()) {
            auto entry = std::make_unique<HostEntry>();
            entry->name = "_handle_" + type;
            it = host_handlers_.emplace(std::move(type), std::move(entry)).first;
            HostEntry& e = *it->second;
            e.type = it->first;
            e.HandlerEntry::name = e.name;
            e.body = &host_body;
        }
        it->second->handler = std::make_shared<MessageHandler>(std::move(handler));
        it->second->active = true;
        if (system) {
            overrides_.fetch_add(1, std::memory_order_release);
            logger.info("[WebSocketClient] The handler of \"" + it->first +
                        "\" is overridden by the host");
        }
        return true;
    }
    // GUI thread.
    bool remove_handler(std::string_view type) {
        std::lock_guard lock(host_mutex_);
        auto it = host_handlers_.find(type);
        if (it == host_handlers_.end() || !it->second->active) return false;
        it->second->active = false;
        it->second->handler = nullptr;
        if (MESSAGE_HANDLERS.find(type)) overrides_.fetch_sub(1, std::memory_order_release);
        return true;
    }
    void set_observer(MessageObserver observer) { observer_ = std::move(observer); }
    // GUI thread: the client is going. A handler still running (one that holds a modal box
    // while the host tears down) reaches none of the client's observers or signals after it.
    void detach_client() { client_gone_ = true; }
    // GUI thread. Ids start at 1; an observer removed while observers run is skipped from then
    // on and dropped afterwards.
    std::size_t add_observer(MessageObserver observer) {
        if (!observer) return 0;
        observers_.emplace_back(++last_observer_,
                                std::make_shared<MessageObserver>(std::move(observer)));
        return last_observer_;
    }
    bool remove_observer(std::size_t id) {
        for (auto& [key, observer] : observers_)
            if (key == id && observer) {
                observer = nullptr;
                if (observing_ == 0) std::erase_if(observers_, [](auto& o) { return !o.second; });
                return true;
            }
        return false;
    }
    void _on_connected_qt() override {
        window_.log_to_console("Connected to Quarvo Server", std::nullopt, OutputLevel::DETAILED,
                               std::nullopt);
        window_.statusBar().showMessage("Connected to Quarvo Server");
    }
    void _on_disconnected_qt() override {
        window_.log_to_console("Disconnected from Quarvo Server", std::nullopt,
                               OutputLevel::DETAILED, std::nullopt);
        window_.statusBar().showMessage("Disconnected - Reconnecting...");
    }
    void _on_reconnecting_qt(int attempt, double delay) override {
        window_.statusBar().showMessage("Reconnecting... (attempt " + std::to_string(attempt) +
                                        ", next try in " + format_fixed(delay, 0) + "s)");
    }
    void connection_changed(const ConnectionEvent& event) override {
        state.store(event.state);
        window_.connection_changed(event);
        if (qt_signals) Q_EMIT qt_signals->connectionChanged(event);
    }

    // The state of the last event the window was given. Set on the GUI thread, read anywhere.
    std::atomic<ConnectionState> state{ConnectionState::stopped};
    // The client's signals, and its messageHandled, set once by the client and used on the GUI
    // thread while it exists.
    ClientSignals* qt_signals = nullptr;
    std::function<void(std::string_view type)> handled_hook;

  private:
    // A host's handler, in the table's form.
    struct HostEntry : HandlerEntry {
        std::string name;
        std::shared_ptr<MessageHandler> handler;  // GUI thread
        bool active = false;                      // under host_mutex_
    };
    static void host_body(HandlerContext&, JsonObject&) {}  // marks a HostEntry

    void notify_observers(const JsonObject& message) {
        ++observing_;
        // By index: an observer may add another, which then sees the next message.
        for (std::size_t i = 0, n = observers_.size(); i < n; ++i)
            if (std::shared_ptr<MessageObserver> observer = observers_[i].second)
                (*observer)(message);  // held: the vector may grow meanwhile
        if (--observing_ == 0) std::erase_if(observers_, [](auto& o) { return !o.second; });
    }

    MainWindow& window_;
    mutable std::mutex host_mutex_;  // host_handlers_, written on the GUI thread
    std::map<std::string, std::unique_ptr<HostEntry>, std::less<>> host_handlers_;
    std::atomic<int> overrides_{0};  // active entries of the system's types
    MessageObserver observer_;       // GUI thread, as all below
    std::vector<std::pair<std::size_t, std::shared_ptr<MessageObserver>>> observers_;
    std::size_t last_observer_ = 0;
    int observing_ = 0;  // notify_observers() calls under way
    bool client_gone_ = false;
};

std::shared_ptr<detail::Session> make_session(MainWindow& window, const std::string& host, int port,
                                              const ClientOptions& options, double time_scale) {
    detail::use_qt_log_sink();
    return detail::Session::create(std::make_unique<WindowHost>(window), gui_thread(), host, port,
                                   options, time_scale);
}

WindowHost& window_host(detail::Session& session) {
    return static_cast<WindowHost&>(session.session_host());
}

}  // namespace

WebSocketClient::WebSocketClient(MainWindow& window, std::string host_name, int port_number)
    : WebSocketClient(window, std::move(host_name), port_number, ClientOptions{},
                      ClientTestOptions{}) {}

WebSocketClient::WebSocketClient(MainWindow& window, std::string host_name, int port_number,
                                 const ClientOptions& options)
    : WebSocketClient(window, std::move(host_name), port_number, options, ClientTestOptions{}) {}

WebSocketClient::WebSocketClient(MainWindow& window, std::string host_name, int port_number,
                                 const ClientTestOptions& test_options)
    : WebSocketClient(window, std::move(host_name), port_number, ClientOptions{}, test_options) {}

WebSocketClient::WebSocketClient(MainWindow& window, std::string host_name, int port_number,
                                 const ClientOptions& options,
                                 const ClientTestOptions& test_options)
    : session_(make_session(window, host_name, port_number, options, test_options.time_scale)),
      main_window(window),
      host(std::move(host_name)),
      port(port_number),
      url(session_->url),
      signals_(std::make_unique<ClientSignals>([this] { return stats(); })) {
    window_host(*session_).qt_signals = signals_.get();
    window_host(*session_).handled_hook = [s = signals_.get()](std::string_view type) {
        s->message_handled(type);
    };
}

WebSocketClient::~WebSocketClient() {
    if (session_->running()) stop();
    window_host(*session_).detach_client();
    session_->detach_host();
}

void WebSocketClient::start() {
    if (!session_->start()) return;
    logger.info("[WebSocketClient] Started, connecting to " + url);
}

void WebSocketClient::stop() {
    const bool was_running = session_->stop();
    logger.info("[WebSocketClient] Stopped");
    if (was_running) {
        // This is the GUI thread: the event goes behind the work queued so far.
        session_->handoff().gui().post(
            session_->handoff().guarded([host = &window_host(*session_), endpoint = session_->url] {
                host->connection_changed(
                    ConnectionEvent{.state = ConnectionState::stopped, .endpoint = endpoint});
            }));
    }
}

void WebSocketClient::set_headers(std::vector<std::pair<std::string, std::string>> headers) {
    session_->set_headers(std::move(headers));
}

void WebSocketClient::set_endpoint(std::string host, int port, std::optional<bool> secure) {
    session_->set_endpoint(std::move(host), port, secure);
}

void WebSocketClient::reconnect_now() {
    session_->reconnect_now();
}

ConnectionState WebSocketClient::state() const {
    return window_host(*session_).state.load();
}

bool WebSocketClient::is_connected() const {
    return session_->is_connected();
}
bool WebSocketClient::connected() const {
    return session_->is_connected();
}

bool WebSocketClient::send_message(JsonObject message) {
    return session_->send(std::move(message));
}

SendStatus WebSocketClient::send(JsonObject message, std::string key) {
    return session_->send_status(std::move(message), std::move(key));
}

std::size_t WebSocketClient::offline_waiting() const {
    return session_->offline_waiting();
}

bool WebSocketClient::send_text_message(std::string message) {
    return session_->send_text(std::move(message));
}

bool WebSocketClient::sendTextMessage(std::string message) {
    return send_text_message(std::move(message));
}

std::string WebSocketClient::send_and_wait_response(JsonObject& message, ResponseCallback callback,
                                                    std::optional<std::string> response_type,
                                                    double timeout) {
    return session_->register_request(message, std::move(callback), std::move(response_type),
                                      timeout);
}

std::string WebSocketClient::send_and_wait_response(JsonObject& message, const QObject* context,
                                                    ResponseCallback callback,
                                                    std::optional<std::string> response_type,
                                                    double timeout) {
    if (context) {
        // The guard is read, and dropped, on the GUI thread only, where the context lives and
        // dies.
        const auto guard = make_gui_owned<QPointer<const QObject>>(context);
        callback = [guard, callback = std::move(callback)](JsonObject answer) {
            if (*guard && callback) callback(std::move(answer));
        };
    }
    return send_and_wait_response(message, std::move(callback), std::move(response_type), timeout);
}

QFuture<JsonObject> WebSocketClient::send_request(JsonObject message,
                                                  std::optional<std::string> response_type,
                                                  double timeout) {
    const auto promise = make_gui_owned<QPromise<JsonObject>>();
    QFuture<JsonObject> future = promise->future();
    promise->start();
    const std::string id = send_and_wait_response(
        message,
        [promise](JsonObject answer) {
            promise->addResult(std::move(answer));
            promise->finish();
        },
        std::move(response_type), timeout);
    // future.cancel() ends the request, on the cancelling thread (any thread may cancel one).
    // No context object: Qt 6.4 asserts that a continuation's context is still alive when the
    // future ends, and the future may end after the client (its promise cancelled with it).
    future.onCanceled([session = std::weak_ptr<detail::Session>(session_), id] {
        if (const std::shared_ptr<detail::Session> alive = session.lock())
            alive->cancel_request(id);
        return JsonObject{};  // the continuation's own result, which no one reads
    });
    return future;
}

bool WebSocketClient::register_handler(std::string type, MessageHandler handler) {
    return window_host(*session_).add_handler(std::move(type), std::move(handler), false);
}

bool WebSocketClient::override_handler(std::string type, MessageHandler handler) {
    return window_host(*session_).add_handler(std::move(type), std::move(handler), true);
}

bool WebSocketClient::remove_handler(std::string_view type) {
    return window_host(*session_).remove_handler(type);
}

void WebSocketClient::observe_messages(MessageObserver observer) {
    window_host(*session_).set_observer(std::move(observer));
}

std::size_t WebSocketClient::add_message_observer(MessageObserver observer) {
    return window_host(*session_).add_observer(std::move(observer));
}

bool WebSocketClient::remove_message_observer(std::size_t id) {
    return window_host(*session_).remove_observer(id);
}

bool WebSocketClient::cancel_request(const std::string& request_id) {
    return session_->cancel_request(request_id);
}

ClientStats WebSocketClient::stats() const {
    return session_->stats();
}

void WebSocketClient::set_traffic_log_enabled(bool on) {
    session_->traffic().set_on(on);
}

bool WebSocketClient::traffic_log_enabled() const {
    return session_->traffic().on();
}

TrafficSnapshot WebSocketClient::traffic_log(std::uint64_t after_sequence) const {
    return session_->traffic().snapshot(after_sequence);
}

void WebSocketClient::clear_traffic_log() {
    session_->traffic().clear();
}

ClientSignals& WebSocketClient::client_signals() {
    return *signals_;
}

size_t WebSocketClient::pending_request_count() const {
    return session_->pending_request_count();
}

void WebSocketClient::_handle_message(std::string_view raw_message) {
    session_->handle_message(raw_message);
}

bool WebSocketClient::_try_handle_response(JsonObject& message) {
    return session_->inbound()._try_handle_response(message);
}

void WebSocketClient::_invoke_callback_in_qt_thread(ResponseCallback callback, JsonObject data) {
    session_->handoff()._invoke_callback_in_qt_thread(std::move(callback), std::move(data));
}

namespace detail {

const HandlerTable& ClientAccess::MESSAGE_HANDLERS(const WebSocketClient& client) {
    return window_host(*client.session_).MESSAGE_HANDLERS;
}

}  // namespace detail

}  // namespace quarvo_zovovi::ide::gui
