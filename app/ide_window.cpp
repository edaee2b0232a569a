/*
 * Builds the IDE's main window and implements both sides of its traffic: user actions become JSON
 * messages sent through the attached WebSocketClient, and MainWindow callbacks coming back from
 * the client update the editors, panels and status bar. Editor tabs are CodeEditor pages found by
 * workbook id and module name, and a stacked area shows either them or a hint depending on whether
 * any tab exists. Debug state (active flag, debugged workbook, the marked editor, a line waiting
 * for its module) is shared between the debug handlers and _debug_stop. The client must be
 * attached before actions send anything; until then they return without effect.
 */
#include "ide_window.h"

#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <quarvo_zovovi/ide/gui/core/value.h>
#include <quarvo_zovovi/ide/gui/websocket_client.h>
#include "traffic_inspector.h"

namespace quarvo_app {

namespace {

// Reads a message field as text: a missing or null field gives an empty string, a string is taken
// as it is, and any other value goes through text_form. This lets handlers concatenate fields
// without checking their types, e.g. a numeric "version" still shows.
std::string text_of(const JsonObject& m, std::string_view key) {
    const Json* v = m.if_contains(key);
    if (!v || v->is_null()) return {};
    return v->is_string() ? std::string(v->get_string()) : text_form(*v);
}

// The function a Run starts when none is named: the module's first top-level def.
QString first_function(const QString& code) {
    // Static, so the pattern compiles once. MultilineOption lets ^ match at each line start, and
    // because "def" must follow ^ directly, indented defs (methods, nested functions) never match.
    // For "import os\n    def inner():\ndef main(x):" the capture is "main".
    static const QRegularExpression def(R"(^def\s+([A-Za-z_]\w*)\s*\()",
                                        QRegularExpression::MultilineOption);
    const auto match = def.match(code);
    return match.hasMatch() ? match.captured(1) : QString();
}

}  // namespace

// Creates every panel up front, then lays out a banner above a horizontal splitter (tree | editor
// area over the bottom tabs), the Run toolbar, the hidden Inspector dock and the status bar. It
// ends by rendering the stopped connection state, which also disables Run until the client reports
// a connection.
IdeWindow::IdeWindow(QWidget* parent)
    : QMainWindow(parent),
      tree_(new ProjectTree),
      editors_(new QTabWidget),
      console_(new ConsoleView),
      packages_(new PackagePanel),
      timers_(new TimerPanel),
      events_(new EventPanel),
      publisher_(new PublisherPanel),
      inspector_(new InspectorPanel),
      responses_(new InfoPanel),
      traffic_(new TrafficInspector),
      inspector_dock_(new QDockWidget("Inspector", this)),
      function_name_(new QLineEdit),
      editor_area_(new QStackedWidget),
      editor_hint_(new QLabel),
      connection_(new QLabel),
      status_(std::make_unique<StatusLine>(*QMainWindow::statusBar())) {
    editors_->setTabsClosable(true);
    editors_->setDocumentMode(true);
    // removeTab only detaches the page, so the editor is deleted here; afterwards the hint takes
    // the tabs' place if that was the last tab.
    connect(editors_, &QTabWidget::tabCloseRequested, this, [this](int index) {
        QWidget* page = editors_->widget(index);
        editors_->removeTab(index);
        delete page;
        update_editor_area();
    });
    editor_hint_->setText(
        "No module open.\n\nDouble-click a module in the Workbooks tree to open it;\n"
        "Run starts its first function, or the one named beside Run.");
    editor_hint_->setAlignment(Qt::AlignCenter);
    editor_hint_->setStyleSheet("QLabel { color: #8a8a8a; background: #1e1e1e; }");
    // The hint is added first and the tabs second; update_editor_area picks between them by tab
    // count.
    editor_area_->addWidget(editor_hint_);
    editor_area_->addWidget(editors_);

    auto* bottom = new QTabWidget;
    bottom->addTab(console_, "Console");
    bottom->addTab(packages_, "Packages");
    bottom->addTab(events_, "Events");
    bottom->addTab(timers_, "Timers");
    bottom->addTab(publisher_, "Functions");
    bottom->addTab(inspector_, "Objects");
    bottom->addTab(responses_, "Responses");

    auto* right = new QSplitter(Qt::Vertical);
    right->addWidget(editor_area_);
    right->addWidget(bottom);
    // Stretch 3:2 decides how extra height is shared on resize, while setSizes gives the starting
    // heights of 420 and 320.
    right->setStretchFactor(0, 3);
    right->setStretchFactor(1, 2);
    right->setSizes({420, 320});
    editor_area_->setMinimumHeight(160);
    tree_->setStyleSheet("QTreeWidget { background: #252526; color: #cccccc; }");
    auto* main = new QSplitter(Qt::Horizontal);
    main->addWidget(tree_);
    main->addWidget(right);
    main->setStretchFactor(1, 4);
    // The add-in's messages as a banner above everything (--addin-banner), dismissed by a click.
    banner_->setStyleSheet(
        "QPushButton { background: #3a3d41; color: #ffffff; padding: 6px; "
        "text-align: left; border: none; }");
    banner_->setToolTip("Message from the add-in; click to dismiss");
    banner_->hide();
    // Hiding keeps the text, but banner_text reports an empty string while the banner is hidden.
    connect(banner_, &QPushButton::clicked, banner_, &QWidget::hide);
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(banner_);
    column->addWidget(main);
    setCentralWidget(central);

    auto* tools = addToolBar("Run");
    tools->setMovable(false);
    // Kept as a member so connection_changed can enable Run only while connected.
    run_ = tools->addAction("Run", this, &IdeWindow::run_current_module);
    QAction* save = tools->addAction("Save", this, &IdeWindow::save_current_module);
    save->setShortcut(QKeySequence::Save);
    function_name_->setPlaceholderText("function (default: the module's first)");
    function_name_->setMaximumWidth(280);
    tools->addWidget(function_name_);

    // The Inspector records only while it is open: closed, it costs the window nothing.
    inspector_dock_->setObjectName("inspector");
    inspector_dock_->setWidget(traffic_);
    addDockWidget(Qt::BottomDockWidgetArea, inspector_dock_);
    inspector_dock_->hide();
    // Recording follows the dock's visibility, so closing the dock by any means (its close button,
    // the View menu, show_inspector) stops recording.
    connect(inspector_dock_, &QDockWidget::visibilityChanged, traffic_,
            [this](bool visible) { traffic_->set_recording(visible); });
    QAction* inspector = inspector_dock_->toggleViewAction();
    inspector->setShortcut(QKeySequence("Ctrl+Shift+I"));
    menuBar()->addMenu("View")->addAction(inspector);

    connect(tree_, &ProjectTree::module_activated, this, &IdeWindow::open_module);
    connect(tree_, &ProjectTree::workbook_added, packages_, &PackagePanel::add_workbook);
    connect(tree_, &ProjectTree::workbook_removed, packages_, &PackagePanel::remove_workbook);
    connect(packages_, &PackagePanel::search_requested, this, &IdeWindow::search_package);
    connect(packages_, &PackagePanel::resolve_requested, this, &IdeWindow::resolve_dependencies);

    // The system's own texts go to the status bar's message area; the indicator stays beside.
    connection_->setTextFormat(Qt::RichText);
    connection_->setContentsMargins(8, 0, 8, 0);
    QMainWindow::statusBar()->addPermanentWidget(connection_);
    // client_ is still null here, so no offline-queue count is appended to this first indicator
    // text.
    connection_changed({.state = ConnectionState::stopped});
    QMainWindow::statusBar()->showMessage("Not connected");
    update_editor_area();
    update_title();
    resize(1200, 780);
}

IdeWindow::~IdeWindow() = default;

void IdeWindow::show_banner(const QString& text) {
    banner_->setText(text);
    banner_->show();
}

void IdeWindow::show_addin_messages_as_banner(WebSocketClient& client) {
    client.override_handler("message_ide", [this](JsonObject& m) {
        show_banner(QString::fromStdString(text_of(m, "message")));
    });
}

void IdeWindow::attach(WebSocketClient* client) {
    // The pointer is not owned; passing null detaches both the window and the traffic inspector.
    client_ = client;
    traffic_->set_client(client);
}

void IdeWindow::show_inspector(bool on) {
    inspector_dock_->setVisible(on);
    // Shown before the window is, the dock's visibility signal waits for the window.
    traffic_->set_recording(on);
}

bool IdeWindow::inspector_open() const {
    // isHidden rather than isVisible: after show_inspector(true) the dock counts as open even
    // before the window itself is shown, when isVisible would still be false.
    return !inspector_dock_->isHidden();
}

CodeEditor* IdeWindow::editor_for(const std::string& workbook_id,
                                  const std::string& module_name) const {
    // Linear scan over the tabs; pages that are not CodeEditors are skipped, and both the workbook
    // id and the module name must match.
    for (int i = 0; i < editors_->count(); ++i) {
        auto* editor = dynamic_cast<CodeEditor*>(editors_->widget(i));
        if (editor && editor->workbook_id() == workbook_id && editor->module_name() == module_name)
            return editor;
    }
    return nullptr;
}

// ---- actions ----

void IdeWindow::open_module(const QString& workbook_id, const QString& module_name) {
    // An already open module is only brought to the front, so no second tab or request is made.
    // Otherwise nothing is created here; the request is simply dropped when no client is attached.
    if (auto* editor = editor_for(workbook_id.toStdString(), module_name.toStdString())) {
        editors_->setCurrentWidget(editor);
        return;
    }
    if (!client_) return;
    client_->send_message({{"type", "get_module"},
                           {"workbook_id", workbook_id.toStdString()},
                           {"module_name", module_name.toStdString()}});
}

void IdeWindow::run_current_module() {
    auto* editor = dynamic_cast<CodeEditor*>(editors_->currentWidget());
    if (!editor || !client_) return;
    // A name typed beside Run wins; trimming makes a whitespace-only entry count as empty, so it
    // falls back to the module's first top-level def.
    QString function = function_name_->text().trimmed();
    if (function.isEmpty()) function = first_function(editor->toPlainText());
    if (function.isEmpty()) {
        log_to_console("Nothing to run: the module defines no function", "#ff6b6b",
                       OutputLevel::SIMPLE, std::nullopt);
        return;
    }
    client_->send_message({{"type", "run_module"},
                           {"workbook_id", editor->workbook_id()},
                           {"module_name", editor->module_name()},
                           {"function_name", function.toStdString()}});
}

void IdeWindow::save_current_module() {
    auto* editor = dynamic_cast<CodeEditor*>(editors_->currentWidget());
    if (!editor || !client_) return;
    const std::string name = editor->module_name();
    // The second argument is the key "workbook_id/module_name", e.g. "wb1/calc", under which the
    // header says a queued save replaces older saves of the same module while offline.
    const SendStatus sent = client_->send({{"type", "save_module"},
                                           {"workbook_id", editor->workbook_id()},
                                           {"module_name", name},
                                           {"code", editor->toPlainText().toStdString()}},
                                          editor->workbook_id() + "/" + name);
    QString text;
    switch (sent.state) {
        case SendStatus::sent:
            text = QString("Saving %1").arg(QString::fromStdString(name));
            break;
        case SendStatus::waiting:
            text = QString("%1 will be saved when the connection is back (%2 waiting to send)")
                       .arg(QString::fromStdString(name))
                       .arg(client_->offline_waiting());
            break;
        case SendStatus::refused:
            text = QString("%1 not saved: %2")
                       .arg(QString::fromStdString(name), QString::fromStdString(sent.why));
            break;
    }
    // Each of the three outcomes writes its own status text: the module name alone when sent, the
    // queue count when waiting, or the client's reason when refused.
    QMainWindow::statusBar()->showMessage(text);
}

void IdeWindow::search_package(const QString& package_name) {
    if (!client_) return;
    // A new search replaces the one still out, whose answer would overwrite this one's.
    if (!package_search_.empty()) client_->cancel_request(package_search_);
    packages_->show_search_result("Asking about " + package_name + "...", false);
    PackagePanel* panel = packages_;
    // Bound to the panel: a window closed while the request is out drops the callback.
    package_search_ = client_->send_and_wait_response(
        JsonObject{{"type", "get_package_info"}, {"package_name", package_name.toStdString()}},
        panel,
        [this, panel](JsonObject answer) {
            // Cleared first so a later search does not try to cancel a request that has already
            // answered.
            package_search_.clear();
            // A timed-out answer carries its explanation in "message", shown as an error result.
            if (is_timeout(answer)) {
                panel->show_search_result(
                    "Package search failed: " + QString::fromStdString(text_of(answer, "message")),
                    true);
                return;
            }
            // For package_name "requests", version "2.0" and summary "HTTP client" this gives
            // "requests 2.0: HTTP client"; without a summary no colon is added.
            QString text = QString::fromStdString(text_of(answer, "package_name") + " " +
                                                  text_of(answer, "version"));
            const std::string summary = text_of(answer, "summary");
            if (!summary.empty()) text += ": " + QString::fromStdString(summary);
            panel->show_search_result(text, false);
        },
        "get_package_info_response", request_timeout_);
}

void IdeWindow::resolve_dependencies(const QString& workbook_id) {
    if (!client_) return;
    client_->send_message({{"type", "resolve_deps"}, {"workbook_id", workbook_id.toStdString()}});
}

// ---- MainWindow ----

void IdeWindow::log_to_console(std::string_view text, std::optional<std::string_view> color,
                               OutputLevel level, std::optional<bool> from_std) {
    console_->append(text, color, level, from_std);
}

void IdeWindow::add_editor_tab(const std::string& module_name, const Json& code,
                               const std::string& workbook_id) {
    const QString source = display_name(code);
    // The same workbook and module reuse their tab, so delivering a module twice refreshes one
    // editor rather than adding another.
    CodeEditor* editor = editor_for(workbook_id, module_name);
    if (!editor) {
        editor = new CodeEditor(workbook_id, module_name);
        editors_->addTab(editor, QString::fromStdString(module_name) + ".py");
    }
    // Text is replaced only when it differs, because setPlainText clears the editor's undo history
    // and moves the cursor.
    if (editor->toPlainText() != source) editor->setPlainText(source);
    const int index = editors_->indexOf(editor);
    // The tooltip carries the workbook's display name from the tree; a workbook not in the tree
    // leaves the tooltip unset.
    if (auto* item = tree_->workbook_item(workbook_id))
        editors_->setTabToolTip(index, item->text(0));
    editors_->setCurrentIndex(index);
    update_editor_area();
}

void IdeWindow::set_workbook_name(const std::string& workbook_id, const Json& name) {
    tree_->rename(workbook_id, name);
    packages_->update_workbook_name(workbook_id, name);
}

void IdeWindow::_update_workbook_name(const std::string& workbook_id, const Json& new_name) {
    set_workbook_name(workbook_id, new_name);
    // Every tab of the renamed workbook gets the new name, not just the current one.
    for (int i = 0; i < editors_->count(); ++i) {
        auto* editor = dynamic_cast<CodeEditor*>(editors_->widget(i));
        if (editor && editor->workbook_id() == workbook_id)
            editors_->setTabToolTip(i, display_name(new_name));
    }
}

void IdeWindow::_close_tabs_for_workbook(const std::string& workbook_id) {
    // Walks backwards so removing tab i does not shift the indices still to be visited.
    for (int i = editors_->count() - 1; i >= 0; --i) {
        auto* editor = dynamic_cast<CodeEditor*>(editors_->widget(i));
        if (!editor || editor->workbook_id() != workbook_id) continue;
        editors_->removeTab(i);
        delete editor;
    }
    update_editor_area();
}

void IdeWindow::_debug_stop() {
    clear_debug_marks();
    debug_active_ = false;
    current_debug_workbook_.reset();
    // Assigning nullptr makes the pending line a JSON null, so a module that arrives after the
    // stop places no mark.
    pending_debug_line_ = nullptr;
    update_title();
}

void IdeWindow::_set_debug_state(bool active, const std::string& workbook_id) {
    debug_active_ = active;
    if (active)
        current_debug_workbook_ = workbook_id;
    else
        current_debug_workbook_.reset();
    update_title();
}

void IdeWindow::show_and_focus() {
    // showNormal is needed to restore a minimized window; raise and activateWindow then bring it
    // to the front.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void IdeWindow::_show_error_light() {
    console_->show_error_light();
}

void IdeWindow::_handle_pip_output(const JsonObject& m) {
    std::string text = text_of(m, "content");
    // Pip output may come under "content" or "output"; "content" wins when both are present.
    if (text.empty()) text = text_of(m, "output");
    const std::string color = text_of(m, "color");
    packages_->log_pip_output_colored(text, color);
}

void IdeWindow::_handle_package_versions_response(const JsonObject& m) {
    packages_->show_search_result(
        QString::fromStdString("Versions of " + text_of(m, "package_name") + ": " +
                               text_of(m, "versions")),
        false);
}

void IdeWindow::_handle_package_extras_response(const JsonObject& m) {
    packages_->show_search_result(QString::fromStdString("Extras of " + text_of(m, "package_name") +
                                                         ": " + text_of(m, "extras")),
                                  false);
}

void IdeWindow::_handle_package_info_response(const JsonObject& m) {
    packages_->show_search_result(
        QString::fromStdString(text_of(m, "package_name") + " " + text_of(m, "version") + ": " +
                               text_of(m, "summary")),
        false);
}

void IdeWindow::_handle_package_paths_updated(const JsonObject& m) {
    record(m);
}

void IdeWindow::_handle_debug_paused(const JsonObject& m) {
    record(m);
    const std::string workbook_id = text_of(m, "workbook_id");
    const std::string module_name = text_of(m, "module_name");
    const Json* line = m.if_contains("line");
    // All three fields are required; if any is missing the message is only recorded and existing
    // marks stay.
    if (workbook_id.empty() || module_name.empty() || !line) return;
    // Cleared first so that only one editor ever shows the paused line.
    clear_debug_marks();
    if (CodeEditor* editor = editor_for(workbook_id, module_name)) {
        editors_->setCurrentWidget(editor);
        editor->set_debug_line(*line);
        current_debug_editor_ = editor;
        return;
    }
    // The module is not open: ask for it; its content places the mark when it arrives.
    pending_debug_line_ =
        JsonObject{{"workbook_id", workbook_id}, {"module_name", module_name}, {"line", *line}};
    // Without a client the pending line is still kept, but no module request is sent.
    if (client_)
        client_->send_message(
            {{"type", "get_module"}, {"workbook_id", workbook_id}, {"module_name", module_name}});
}

void IdeWindow::_handle_debug_exception(const JsonObject& m) {
    record(m);
    log_to_console("Exception: " + text_of(m, "exception") + " " + text_of(m, "message"), "#ff6b6b",
                   OutputLevel::SIMPLE, std::nullopt);
}

void IdeWindow::_handle_debug_resumed(const JsonObject& m) {
    record(m);
    // Resuming removes the marks but leaves debugging active; only termination goes through
    // _debug_stop.
    clear_debug_marks();
}

void IdeWindow::_handle_debug_terminated(const JsonObject& m) {
    record(m);
    _debug_stop();
}

void IdeWindow::_handle_debug_evaluate_result(const JsonObject& m) {
    record(m);
    log_to_console(text_of(m, "expression") + " = " + text_of(m, "value"), std::nullopt,
                   OutputLevel::SIMPLE, std::nullopt);
}

void IdeWindow::record(const JsonObject& message) {
    // Each row shows the workbook id, the message type as What, and the whole message as compacted
    // details.
    responses_->add_row(text_of(message, "workbook_id"),
                        QString::fromStdString(text_of(message, "type")), message);
}

void IdeWindow::update_title() {
    setWindowTitle(debug_active_ ? "Quarvo IDE [debugging]" : "Quarvo IDE");
}

void IdeWindow::update_editor_area() {
    // The casts give both branches of the conditional one type; any tab at all shows the tabs.
    editor_area_->setCurrentWidget(editors_->count() ? static_cast<QWidget*>(editors_)
                                                     : static_cast<QWidget*>(editor_hint_));
}

bool IdeWindow::showing_editor_hint() const {
    return editor_area_->currentWidget() == editor_hint_;
}

void IdeWindow::connection_changed(const ConnectionEvent& event) {
    // Grey is the default and is kept for the stopped state.
    QString color = "#8a8a8a";
    QString text;
    const QString endpoint = QString::fromStdString(event.endpoint);
    switch (event.state) {
        case ConnectionState::connecting:
            color = "#e5c07b";
            // Attempt 0 adds no suffix; attempt 2 gives "Connecting to host:port (attempt 2)".
            text = "Connecting to " + endpoint +
                   (event.attempt > 0 ? QString(" (attempt %1)").arg(event.attempt) : QString());
            break;
        case ConnectionState::connected:
            color = "#4caf50";
            text = "Connected to " + endpoint;
            // Cleared on success so a later reconnecting text does not repeat a failure from
            // before this connection.
            last_failure_.clear();
            break;
        case ConnectionState::disconnected:
            color = "#ff6b6b";
            last_failure_ = event.error;
            text = "Disconnected from " + endpoint + ": " + QString::fromStdString(event.error);
            break;
        case ConnectionState::reconnecting:
            color = "#ff9f43";
            // The delay is printed with no decimals, so attempt 3 with a delay of 4 gives "Not
            // connected to host:port: attempt 3, next try in 4 s".
            text = QString("Not connected to %1: attempt %2, next try in %3 s")
                       .arg(endpoint)
                       .arg(event.attempt)
                       .arg(event.delay.count(), 0, 'f', 0);
            if (!last_failure_.empty())
                text += " (last failure: " + QString::fromStdString(last_failure_) + ")";
            break;
        case ConnectionState::stopped:
            text = "Not connected";
            break;
    }
    // In every state except connected, a non-zero queue count is appended, e.g. "Not connected - 3
    // waiting to send".
    if (client_ && event.state != ConnectionState::connected)
        if (const std::size_t waiting = client_->offline_waiting())
            text += QString(" - %1 waiting to send").arg(waiting);
    connection_->setText(
        QString("<span style=\"color:%1\">&#9679;</span> %2").arg(color, text.toHtmlEscaped()));
    // The tooltip holds the plain text, and connection_text reads it back from there.
    connection_->setToolTip(text);
    const bool online = event.state == ConnectionState::connected;
    // Run and the package panel follow the connection: they are enabled only in the connected
    // state.
    run_->setEnabled(online);
    run_->setToolTip(online ? "Run the module's function" : "Not connected to the Business Layer");
    packages_->set_online(online);
}

QString IdeWindow::connection_text() const {
    return connection_->toolTip();
}

bool IdeWindow::run_enabled() const {
    return run_->isEnabled();
}

void IdeWindow::clear_debug_marks() {
    // Clears every editor, not only current_debug_editor_, so no stale mark survives a tab switch.
    for (int i = 0; i < editors_->count(); ++i)
        if (auto* editor = dynamic_cast<CodeEditor*>(editors_->widget(i)))
            editor->clear_debug_line();
    current_debug_editor_ = nullptr;
}

}  // namespace quarvo_app
