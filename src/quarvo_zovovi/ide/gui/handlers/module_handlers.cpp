// Module handlers: a module's source (and a debugger line waiting for its editor), deletions,
// saves, a workbook's module names, and all modules of a workbook.
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <quarvo_zovovi/ide/gui/handlers/common.h>
#include <quarvo_zovovi/ide/gui/host/qt_thread.h>

namespace quarvo_zovovi::ide::gui::handlers {
namespace {

// Places the debugger line that waited for this module, in the first open editor that shows
// it, after the host's delay. The pending line is cleared whether or not an editor matched.
void place_pending_debug_line(MainWindow& w, const std::string& workbook_id,
                              const std::string& module_name, const Json& raw_workbook_id,
                              const Json& raw_module_name) {
    const Json& pending = w._pending_debug_line();
    if (!is_set(pending)) return;
    const JsonObject& p = pending.as_object();
    // The raw message values are compared, not the workbook_key and text_form results; a pending
    // line for another module returns here and stays pending for a later module_content.
    if (get(p, "workbook_id") != raw_workbook_id || get(p, "module_name") != raw_module_name)
        return;
    // A copy, because the timer lambda outlives this call and the pending entry is cleared below.
    const Json pending_line = p.at("line");

    QTabWidget& tabs = w.editor_tabs();
    for (int i = 0; i < tabs.count(); ++i) {
        QWidget* widget = tabs.widget(i);
        // Tabs that are not MonacoEditor widgets are skipped.
        auto* editor = dynamic_cast<MonacoEditor*>(widget);
        if (!editor) continue;
        std::string tab_module = tabs.tabText(i).toStdString();
        // Tab titles may carry the extension; for example "main.py" becomes "main" to match the
        // bare module name.
        if (tab_module.ends_with(".py")) tab_module.resize(tab_module.size() - 3);
        // The workbook must match too, since two workbooks can hold modules of the same name.
        if (tab_module != module_name || editor->workbook_id() != workbook_id) continue;
        // The editor may be closed before the timer fires: a QPointer notices.
        QTimer::singleShot(w.DEBUG_LINE_HIGHLIGHT_DELAY_MS(), widget,
                           [target = QPointer<QWidget>(widget), pending_line] {
                               // The lambda captures target and pending_line by reference, which
                               // is fine because Task runs it inside this timer callback.
                               Task place([&] {
                                   // Once the editor is destroyed, target.data() is null, the cast
                                   // yields null, and nothing is placed.
                                   if (auto* e = dynamic_cast<MonacoEditor*>(target.data()))
                                       e->set_debug_line(pending_line);
                               });
                               run_guarded(place);  // no exception may reach Qt's event loop
                           });
        // The current debug editor is set at once, before the delayed line placement runs.
        w.set_current_debug_editor(widget);
        // Only the first matching editor gets the line.
        break;
    }
    w._pending_debug_line() = nullptr;
}

// Caches a module's code, opens it in an editor tab, then places any debugger line waiting for it.
void _handle_module_content(HandlerContext& ctx, JsonObject& data) {
    const Json& workbook_id = get(data, "workbook_id");
    const Json& module_name = get(data, "module_name");
    const Json& code = get(data, "code");
    MainWindow& w = ctx.main_window;
    // The code may be any non-null value, including empty text.
    if (is_non_empty(workbook_id) && is_non_empty(module_name) && !code.is_null()) {
        const std::string id = workbook_key(workbook_id);
        const std::string name = text_form(module_name);
        // operator[] creates the workbook's module map the first time the workbook appears.
        JsonObject& modules = w._module_cache()[id];
        // A newer copy of the same module replaces the cached one.
        modules[name] = code;
        // The event manager receives the workbook's whole updated map, not just this module.
        w.event_manager().set_module_cache(id, modules);
        w.add_editor_tab(name, code, id);
        console(ctx, "Opened module: " + name, OutputLevel::DETAILED);
        // This runs after add_editor_tab, so the new tab is among those searched.
        place_pending_debug_line(w, id, name, workbook_id, module_name);
    } else if (code.is_null()) {
        console(ctx, "Module not found: " + text_form(module_name), OutputLevel::DETAILED,
                "#ff6b6b");
    }
}

void _handle_module_deleted(HandlerContext& ctx, JsonObject& data) {
    const std::string name = text_form(get(data, "module_name"));
    // A missing success member logs the failure warning, because the default is false_value.
    if (is_set(get(data, "success", false_value)))
        ctx.logger.debug("Module '" + name + "' deleted from Business Layer");
    else
        ctx.logger.warning("Failed to delete module '" + name + "' from Business Layer");
}

void _handle_module_saved(HandlerContext& ctx, JsonObject& data) {
    ctx.logger.debug("Module '" + text_form(get(data, "module_name")) +
                     "' saved to Business Layer");
}

void _handle_module_list(HandlerContext& ctx, JsonObject& data) {
    const Json& workbook_id = get(data, "workbook_id");
    // An absent modules member gives the explorer an empty list.
    const Json& modules = get(data, "modules", empty_array);
    if (!is_non_empty(workbook_id)) return;
    // modules must be an array here; as_array is called on it without a type check.
    ctx.main_window.project_explorer().set_modules(workbook_key(workbook_id), modules.as_array());
}

// Replaces the workbook's cached modules with the message's map and shows their names in the
// explorer.
void _handle_all_modules(HandlerContext& ctx, JsonObject& data) {
    const Json& workbook_id = get(data, "workbook_id");
    const Json& modules_value = get(data, "modules", empty_object);
    if (!is_non_empty(workbook_id) || !is_set(modules_value)) return;
    MainWindow& w = ctx.main_window;
    const std::string id = workbook_key(workbook_id);
    // Set, so the message's own (not the default).
    JsonObject& modules = data.at("modules").as_object();
    // The map is moved out of the message into the cache; cached refers to the stored copy.
    JsonObject& cached = cache_modules(w, id, std::move(modules));
    // Both consumers below read the cached map, not the moved-from message member.
    w.event_manager().set_module_cache(id, cached);
    // The explorer receives only the module names, taken from the cached map's keys.
    w.project_explorer().set_modules(id, keys_of(cached));
}

const HandlerEntry module_entries[] = {
    {"module_content", "_handle_module_content", _handle_module_content},
    {"module_deleted", "_handle_module_deleted", _handle_module_deleted},
    {"module_saved", "_handle_module_saved", _handle_module_saved},
    {"module_list", "_handle_module_list", _handle_module_list},
    {"all_modules", "_handle_all_modules", _handle_all_modules},
};

}  // namespace
}  // namespace quarvo_zovovi::ide::gui::handlers

namespace quarvo_zovovi::ide::gui {
// The span views a namespace-scope array, so it stays valid for the whole program run.
std::span<const HandlerEntry> module_handlers() {
    return handlers::module_entries;
}
}  // namespace quarvo_zovovi::ide::gui
