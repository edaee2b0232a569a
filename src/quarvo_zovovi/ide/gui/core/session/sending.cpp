// The send path: messages and requests from any thread to the network thread's connection, the
// offline queue while none is open, a request's registration and the ends the client gives it
// (refused, not sent, lost with its connection).
#include <boost/asio/post.hpp>

#include <quarvo_zovovi/ide/gui/core/base/log_texts.h>
#include <quarvo_zovovi/ide/gui/core/json_text.h>
#include <quarvo_zovovi/ide/gui/core/log.h>
#include <quarvo_zovovi/ide/gui/core/session/session.h>
#include <quarvo_zovovi/ide/gui/core/value.h>
#include <quarvo_zovovi/ide/gui/core/wire/error_text.h>

namespace quarvo_zovovi::ide::gui::detail {

namespace asio = boost::asio;

namespace {

Logger& logger = get_logger("quarvo_zovovi.ide.gui.websocket_client");

// The wire form of `message`, or nothing after an error line.
std::optional<std::string> wire_text(const JsonObject& message) {
    try {
        return to_json_text(message);
    } catch (const std::exception& e) {
        logger.error(send_error_text(e.what()));
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<EventLoop> Session::send_loop() {
    // With the offline queue, a send comes here only once the queue has seen a connection open
    // (the loop may not have marked it connected yet).
    if (!offline_.enabled() && (!_connected.load() || !ws.load())) {
        logger.warning("[WebSocketClient] Cannot send message: not connected");
        return nullptr;
    }
    // After stop the last connection still reads as connected, but its loop is halted: a
    // message posted there would be lost without a word. Right after start, the new loop may
    // not be there yet.
    if (!_running.load()) {
        logger.error(send_error_text("the client is stopped"));
        return nullptr;
    }
    std::shared_ptr<EventLoop> loop = _loop.load();
    if (!loop) logger.error(send_error_text("the client is starting; no connection is open yet"));
    return loop;
}

bool Session::send(JsonObject message) {
    if (offline_.enabled()) return bool(send_status(std::move(message)));
    const std::shared_ptr<EventLoop> loop = send_loop();
    if (!loop) return false;
    post_send(*loop, std::move(message));
    return true;
}

void Session::post_send(EventLoop& loop, JsonObject message) {
    // The session outlives the loop's handlers; the handler lives in the loop it names.
    asio::post(loop.context, [self = this, loop = &loop, message = std::move(message)]() mutable {
        self->_async_send(*loop, std::move(message));
    });
}

SendStatus Session::send_status(JsonObject message, std::string key) {
    if (!offline_.enabled()) {
        if (send(std::move(message))) return {SendStatus::sent, {}};
        return {SendStatus::refused, !_running.load() ? "the client is stopped" : "not connected"};
    }
    if (!_running.load()) {
        logger.error(send_error_text("the client is stopped"));
        return {SendStatus::refused, "the client is stopped"};
    }
    std::optional<std::string> text = wire_text(message);
    if (!text) return {SendStatus::refused, "not a JSON text"};
    switch (keep({.text = std::move(*text),
                  .key = std::move(key),
                  .type = text_form(get(message, "type"))})) {
        case OfflineQueue::Put::waiting:
            return {SendStatus::waiting, {}};
        case OfflineQueue::Put::full:
            return {SendStatus::refused, "offline queue full"};
        case OfflineQueue::Put::open:
            break;
    }
    // Open: the loop that opened it runs, and takes this after what waited.
    const std::shared_ptr<EventLoop> loop = _loop.load();
    if (!loop) return {SendStatus::refused, "not connected"};
    post_send(*loop, std::move(message));
    return {SendStatus::sent, {}};
}

bool Session::send_text(std::string message) {
    if (offline_.enabled() && _running.load()) {
        const OfflineQueue::Put put = keep({.text = message, .type = "(text)"});
        if (put != OfflineQueue::Put::open) return put == OfflineQueue::Put::waiting;
    }
    const std::shared_ptr<EventLoop> loop = send_loop();
    if (!loop) return false;
    asio::post(loop->context,
               [self = this, loop = loop.get(), message = std::move(message)]() mutable {
                   self->send_frame(*loop, std::move(message));
               });
    return true;
}

OfflineQueue::Put Session::keep(OfflineQueue::Item item) {
    const std::string type = item.type;
    std::vector<OfflineQueue::Item> expired;
    const OfflineQueue::Put put = offline_.put(std::move(item), expired);
    tell_expired(std::move(expired));
    if (put == OfflineQueue::Put::full)
        logger.warning("[WebSocketClient] Offline queue full, message not sent: " + type);
    return put;
}

bool Session::keep_request(const JsonObject& message, const std::string& id,
                           uint64_t registration) {
    std::optional<std::string> text = wire_text(message);
    if (!text) return false;
    const OfflineQueue::Put put = keep({.text = std::move(*text),
                                        .type = text_form(get(message, "type")),
                                        .request_id = id,
                                        .registration = registration});
    if (put == OfflineQueue::Put::full) {
        if (std::optional<PendingRequest> entry = requests_.take(id, registration))
            refuse(std::move(entry->callback), id, "not_sent",
                   "Request not sent: offline queue full");
        return true;  // told
    }
    return put == OfflineQueue::Put::waiting;
}

void Session::send_offline(EventLoop& loop, std::vector<OfflineQueue::Item> items) {
    for (OfflineQueue::Item& item : items) {
        const bool request = !item.request_id.empty();
        if (request && !requests_.pending(item.request_id, item.registration)) continue;
        if (send_frame(loop, std::move(item.text)) == Sent::queued && request)
            requests_.carried(item.request_id, item.registration, loop.ws_number);
    }
}

void Session::tell_expired(std::vector<OfflineQueue::Item> items) {
    for (OfflineQueue::Item& item : items) {
        logger.warning("[WebSocketClient] Offline message expired, not sent: " + item.type);
        if (item.request_id.empty()) continue;
        if (std::optional<PendingRequest> entry =
                requests_.take(item.request_id, item.registration))
            refuse(std::move(entry->callback), item.request_id, "not_sent",
                   "Request not sent: no connection within " +
                       format_fixed(options.offline_queue_max_age.count(), 0) + "s");
    }
}

bool Session::send_request(JsonObject message, std::string id, uint64_t registration) {
    const std::shared_ptr<EventLoop> loop = send_loop();
    if (!loop) return false;
    asio::post(loop->context, [self = this, loop = loop.get(), message = std::move(message),
                               id = std::move(id), registration]() mutable {
        switch (self->_async_send(*loop, std::move(message))) {
            case Sent::queued:
                self->requests_.carried(id, registration, loop->ws_number);
                break;
            case Sent::closed:
                // Its connection went before it could be written: it ends with it.
                if (std::optional<PendingRequest> entry = self->requests_.take(id, registration))
                    self->refuse(std::move(entry->callback), id, "connection_lost",
                                 "Connection lost before the answer: " + closed_description());
                break;
            case Sent::refused:
                break;
        }
    });
    return true;
}

void Session::end_requests_of(std::uint64_t number, const std::string& why) {
    if (!options.end_requests_on_disconnect || number == 0) return;
    for (auto& [id, request] : requests_.take_carried_by(number)) {
        if (traffic_.on()) traffic_.event("request_lost", why, id);
        refuse(std::move(request.callback), id, "connection_lost",
               "Connection lost before the answer: " + why);
    }
}

Session::Sent Session::_async_send(EventLoop& loop, JsonObject message) {
    std::optional<std::string> text = wire_text(message);
    if (!text) return Sent::refused;
    return send_frame(loop, std::move(*text));
}

Session::Sent Session::send_frame(EventLoop& loop, std::string text) {
    Connection* conn = loop.ws.get();
    if (!conn) {
        // This loop never connected; a connection of an earlier run is gone with its loop.
        if (ws.load()) logger.error(send_error_text(closed_description()));
        return Sent::closed;
    }
    if (!conn->is_open()) {
        logger.error(send_error_text(closed_description()));
        return Sent::closed;
    }
    const std::size_t size = text.size();
    traffic_.frame(TrafficEntry::Kind::sent, text);
    if (!conn->send(std::move(text))) {
        traffic_.event("outbox_full", std::to_string(size) + " bytes not sent");
        logger.error(send_error_text("outbox full (" + mib(counters_.outbox_bytes.load()) +
                                     " wait for the server to read; this message of " +
                                     std::to_string(size) + " bytes was not sent)"));
        return Sent::refused;
    }
    return Sent::queued;
}

std::string Session::register_request(JsonObject& message, ResponseCallback callback,
                                      std::optional<std::string> response_type, double timeout) {
    // Registered before the send, so no answer can arrive unregistered.
    PendingRequest request{std::move(callback), std::move(response_type)};
    auto [request_id, registration] = requests_.register_request(message, std::move(request));
    if (!registration) {
        // The pending request keeps its id: this one is refused, not sent.
        logger.warning("[WebSocketClient] Request id already pending, request not sent: " +
                       request_id);
        refuse(std::move(request.callback), request_id, "duplicate_request_id",
               "Request id " + request_id + " is already pending");
        return request_id;
    }
    if (traffic_.on()) traffic_.event("request_sent", {}, request_id);
    // Kept for a connection (or told why not) when the offline queue takes it; sent otherwise.
    const bool sent =
        (offline_.enabled() && _running.load() &&
         keep_request(message, request_id, registration)) ||
        (options.end_requests_on_disconnect ? send_request(message, request_id, registration)
                                            : send(message));
    if (!sent && options.fail_requests_while_disconnected) {
        // The host chose to hear of it at once rather than at the time-out.
        if (std::optional<PendingRequest> entry = requests_.take(request_id, registration)) {
            refuse(std::move(entry->callback), request_id, "not_sent",
                   "Request not sent: not connected");
            return request_id;
        }
    }
    requests_.schedule_timeout(registration, request_id, timeout);
    return request_id;
}

void Session::refuse(ResponseCallback callback, const std::string& request_id,
                     std::string_view error, std::string message) {
    JsonObject refused;
    refused["error"] = error;
    refused["request_id"] = request_id;
    refused["message"] = std::move(message);
    handoff_._invoke_callback_in_qt_thread(std::move(callback), std::move(refused));
}

}  // namespace quarvo_zovovi::ide::gui::detail
