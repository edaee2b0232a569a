// How a response callback tells the Business Layer's answer from the client's own objects.
#include <quarvo_zovovi/ide/gui/core/response.h>

namespace quarvo_zovovi::ide::gui {

ResponseKind response_kind(const JsonObject& received) {
    const Json* error = received.if_contains("error");
    if (!error || !error->is_string() || received.contains("type")) return ResponseKind::answer;
    if (error->get_string() == "timeout") return ResponseKind::timeout;
    if (error->get_string() == "duplicate_request_id") return ResponseKind::duplicate_id;
    if (error->get_string() == "not_sent") return ResponseKind::not_sent;
    if (error->get_string() == "connection_lost") return ResponseKind::connection_lost;
    return ResponseKind::answer;
}

bool is_timeout(const JsonObject& answer) {
    return response_kind(answer) == ResponseKind::timeout;
}

}  // namespace quarvo_zovovi::ide::gui
