/*
 * Implements the IDE's panels: the workbook tree, a batched console, and a timestamped table of
 * rows (InfoPanel) that the timer, event, publisher and inspector panels fill with summaries.
 * ProjectTree maps workbook ids to top-level items and emits signals when modules are activated or
 * workbooks change. ConsoleView keeps every line in lines_, queues the lines that the current
 * level shows in pending_, and writes them to the document in one flush per timer frame. InfoPanel
 * rows keep the workbook id in item data so later renames can relabel them.
 */
#include "panels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <quarvo_zovovi/ide/gui/core/json_text.h>
#include <quarvo_zovovi/ide/gui/core/value.h>

namespace quarvo_app {

QString to_qstring(std::string_view text) {
    // The explicit size means the view need not end in a null byte.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString display_name(const Json& name) {
    // A string name is used as it is; any other JSON value is shown in its text form.
    if (name.is_string()) return to_qstring(name.get_string());
    return QString::fromStdString(text_form(name));
}

namespace {

QString compact(const Json& value) {
    std::string out;
    append_json(out, value, compact_style);
    constexpr size_t limit = 400;  // a row is a summary; the panel is not a JSON viewer
    // A 450-character value becomes its first 400 characters plus "...", 403 in all.
    if (out.size() > limit) out.resize(limit), out += "...";
    return QString::fromStdString(out);
}

}  // namespace

// ---- ProjectTree ----

ProjectTree::ProjectTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderLabel("Workbooks");
    connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
        // Only module rows have a parent; activating a workbook row emits nothing.
        if (!item->parent()) return;
        emit module_activated(item->parent()->data(0, IdRole).toString(),
                              item->data(0, ModuleRole).toString());
    });
}

void ProjectTree::add_workbook(const std::string& workbook_id, const Json& name) {
    // A known workbook is only renamed, but workbook_added is still emitted so listeners pick up
    // the name.
    if (auto* item = workbook_item(workbook_id)) {
        item->setText(0, display_name(name));
        emit workbook_added(workbook_id, name);
        return;
    }
    auto* item = new QTreeWidgetItem(this, QStringList{display_name(name)});
    item->setData(0, IdRole, QString::fromStdString(workbook_id));
    item->setToolTip(0, QString::fromStdString(workbook_id));
    // items_ is the lookup behind workbook_item, rename and removal; the id is also stored in
    // IdRole for module activation.
    items_.emplace(workbook_id, item);
    item->setExpanded(true);
    emit workbook_added(workbook_id, name);
}

void ProjectTree::remove_workbook(const std::string& workbook_id) {
    auto it = items_.find(workbook_id);
    if (it == items_.end()) return;
    delete it->second;
    items_.erase(it);
    emit workbook_removed(workbook_id);
}

void ProjectTree::set_modules(const std::string& workbook_id, const JsonArray& module_names) {
    QTreeWidgetItem* workbook = workbook_item(workbook_id);
    if (!workbook) return;  // modules of a workbook the tree does not show
    // takeChildren detaches the old module rows and qDeleteAll frees them, so the list is
    // replaced, not appended to.
    qDeleteAll(workbook->takeChildren());
    for (const Json& name : module_names) {
        const QString module = display_name(name);
        auto* item = new QTreeWidgetItem(workbook, QStringList{module + ".py"});
        item->setData(0, ModuleRole, module);
    }
    workbook->setExpanded(true);
}

std::set<std::string> ProjectTree::_workbook_items() const {
    std::set<std::string> keys;
    // Returns the workbook ids in sorted order, from the map keys.
    for (const auto& [id, item] : items_) keys.insert(id);
    return keys;
}

void ProjectTree::rename(const std::string& workbook_id, const Json& name) {
    if (auto* item = workbook_item(workbook_id)) item->setText(0, display_name(name));
}

QTreeWidgetItem* ProjectTree::workbook_item(const std::string& workbook_id) const {
    auto it = items_.find(workbook_id);
    return it == items_.end() ? nullptr : it->second;
}

// ---- ConsoleView ----

ConsoleView::ConsoleView(QWidget* parent)
    : QWidget(parent),
      frame_(new QTimer(this)),
      view_(new QPlainTextEdit),
      level_switch_(new QComboBox),
      ide_only_switch_(new QCheckBox("IDE only")),
      error_light_(new QLabel) {
    // The level enum is stored as item data so level() and set_level translate between index and
    // level; index 1 makes Detailed the default.
    level_switch_->addItem("Simple", int(OutputLevel::SIMPLE));
    level_switch_->addItem("Detailed", int(OutputLevel::DETAILED));
    level_switch_->setCurrentIndex(1);
    ide_only_switch_->setToolTip("Show only output whose source is the IDE");
    error_light_->setFixedSize(14, 14);
    auto* errors = new QLabel("Errors");
    errors->setBuddy(error_light_);
    auto* clear = new QPushButton("Clear");
    clear->setToolTip("Empty the console and turn the error light off");

    view_->setReadOnly(true);
    // Both the document (by block count) and lines_ stay within max_lines.
    view_->setMaximumBlockCount(int(max_lines));
    view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view_->setStyleSheet(
        QString("QPlainTextEdit { background: #1e1e1e; color: %1; }").arg(default_color));
    // Single-shot: the first append starts it, and appends arriving before it fires share one
    // flush.
    frame_->setSingleShot(true);
    frame_->setInterval(frame_ms);
    connect(frame_, &QTimer::timeout, this, [this] { flush(); });

    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel("Level:"));
    bar->addWidget(level_switch_);
    bar->addWidget(ide_only_switch_);
    bar->addStretch();
    bar->addWidget(errors);
    bar->addWidget(error_light_);
    bar->addWidget(clear);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    layout->addWidget(view_);

    // Changing the level rebuilds the whole view from lines_, since lines hidden before may now
    // show.
    connect(level_switch_, &QComboBox::currentIndexChanged, this, [this] { render_all(); });
    connect(clear, &QPushButton::clicked, this, [this] {
        lines_.clear();
        pending_.clear();
        view_->clear();
        clear_error_light();
    });
    clear_error_light();
}

void ConsoleView::append(std::string_view text, std::optional<std::string_view> color,
                         OutputLevel level, std::optional<bool> from_std) {
    QString line = to_qstring(text);
    // Exactly one trailing newline is dropped, since each line becomes its own block: "done\n"
    // becomes "done".
    if (line.endsWith('\n')) line.chop(1);
    lines_.push_back({std::move(line),
                      color && !color->empty() ? to_qstring(*color) : QString(default_color), level,
                      from_std.value_or(false)});
    // Oldest lines drop first once the cap is passed.
    if (lines_.size() > max_lines) lines_.pop_front();
    // Hidden lines are still kept in lines_, so render_all can show them when the level changes.
    if (!shows(lines_.back())) return;
    pending_.push_back(lines_.back());
    if (!frame_->isActive()) frame_->start();
}

// One character format per color string, built on first use and reused afterwards.
const QTextCharFormat& ConsoleView::format_for(const QString& color) {
    auto it = formats_.find(color);
    if (it == formats_.end()) {
        QTextCharFormat f;
        f.setForeground(QColor(color));
        it = formats_.emplace(color, f).first;
    }
    return it->second;
}

void ConsoleView::flush() {
    frame_->stop();
    if (pending_.empty()) return;
    // The document keeps max_lines: what would be trimmed at once is not laid out at all.
    const size_t skip = pending_.size() > max_lines ? pending_.size() - max_lines : 0;
    QScrollBar* scroll = view_->verticalScrollBar();
    // Auto-scroll happens only if the view was already at the bottom, so a reader scrolled up
    // keeps their place.
    const bool at_end = scroll->value() == scroll->maximum();
    QTextDocument* doc = view_->document();
    // A batch that replaces every line starts from an empty document: inserted beside the old
    // lines it would grow the document's text buffer and tables to twice their size, and a
    // document never gives that room back.
    if (pending_.size() >= max_lines) doc->clear();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // An empty document already has one empty block; the first line goes into it rather than after
    // a blank line.
    bool first = doc->isEmpty();
    for (size_t i = skip; i < pending_.size(); ++i) {
        if (!first) cursor.insertBlock();
        first = false;
        cursor.insertText(pending_[i].text, format_for(pending_[i].color));
    }
    cursor.endEditBlock();
    // Counts skipped lines too, since they were handled by this flush.
    rendered_ += pending_.size();
    last_rendered_ = pending_.back().text;
    // A burst's batch (a flood the window catches up on) does not keep its room.
    if (pending_.capacity() > max_lines)
        std::vector<ConsoleLine>().swap(pending_);
    else
        pending_.clear();
    if (at_end) scroll->setValue(scroll->maximum());
    emit batch_shown();
}

QStringList ConsoleView::displayed_text() const {
    QStringList out;
    for (QTextBlock b = view_->document()->begin(); b.isValid(); b = b.next())
        if (!(b == view_->document()->begin() && b.text().isEmpty() && !b.next().isValid()))
            out << b.text();
    return out;
}

QStringList ConsoleView::displayed_colors() const {
    QStringList out;
    for (QTextBlock b = view_->document()->begin(); b.isValid(); b = b.next()) {
        const auto formats = b.textFormats();
        // Each block reports the color of its first format range, or an empty string for a block
        // with none.
        out << (formats.isEmpty() ? QString() : formats[0].format.foreground().color().name());
    }
    return out;
}

QStringList ConsoleView::shown_text() const {
    QStringList shown;
    for (const auto& line : lines_)
        if (shows(line)) shown << line.text;
    return shown;
}

OutputLevel ConsoleView::level() const {
    return OutputLevel(level_switch_->currentData().toInt());
}

void ConsoleView::set_level(OutputLevel level) {
    // findData maps the enum back to its combo index.
    level_switch_->setCurrentIndex(level_switch_->findData(int(level)));
}

std::string ConsoleView::source_filter() const {
    return ide_only_switch_->isChecked() ? "ide_only" : "all";
}

void ConsoleView::set_ide_only(bool on) {
    ide_only_switch_->setChecked(on);
}

void ConsoleView::show_error_light() {
    error_light_on_ = true;
    error_light_->setStyleSheet("background: #ff6b6b; border-radius: 7px;");
    // The light follows the error output it reports: the line just appended.
    QString what = lines_.empty() ? QString("error output") : lines_.back().text;
    // Long lines are cut to 80 characters: a 100-character line becomes its first 77 plus "...".
    if (what.size() > 80) what = what.left(77) + "...";
    error_light_->setToolTip("Lit by error output: \"" + what +
                             "\"\nClear the console to turn it off.");
}

void ConsoleView::clear_error_light() {
    error_light_on_ = false;
    error_light_->setStyleSheet("background: #555555; border-radius: 7px;");
    error_light_->setToolTip(
        "Lights up on error output (standard error, failed runs); Clear turns it off.");
}

QString ConsoleView::error_light_reason() const {
    return error_light_->toolTip();
}

bool ConsoleView::shows(const ConsoleLine& line) const {
    // Detailed shows every line; Simple shows only lines logged at the Simple level.
    return level() == OutputLevel::DETAILED || line.level == OutputLevel::SIMPLE;
}

void ConsoleView::render_all() {
    // pending_ is refilled from lines_ and flushed at once, without waiting for the timer.
    view_->clear();
    pending_.clear();
    for (const auto& line : lines_)
        if (shows(line)) pending_.push_back(line);
    flush();
}

// ---- InfoPanel and the panels built on it ----

InfoPanel::InfoPanel(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(4);
    setHeaderLabels({"When", "Workbook", "What", "Details"});
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    headerItem()->setToolTip(0, "Nothing received yet");
}

void InfoPanel::add_row(const std::string& workbook_id, const QString& what, const Json& details) {
    // The time of the latest row also goes into the header text and tooltip.
    last_changed_ = QDateTime::currentDateTime();
    const QString when = last_changed_.toString("HH:mm:ss");
    auto* item =
        new QTreeWidgetItem(this, {when, workbook_label(workbook_id), what, compact(details)});
    // The raw id, kept apart from the shown label, is what rename_workbook matches on.
    item->setData(1, Qt::UserRole, QString::fromStdString(workbook_id));
    item->setToolTip(3, item->text(3));
    headerItem()->setText(0, "When (last " + when + ")");
    headerItem()->setToolTip(0, "Last changed " + last_changed_.toString(Qt::ISODate));
    while (topLevelItemCount() > max_rows) delete takeTopLevelItem(0);
    scrollToItem(item);
}

void InfoPanel::rename_workbook(const std::string& workbook_id, const Json& new_name) {
    // Stored so rows added later also show the new name, and existing rows are relabelled below.
    names_[workbook_id] = display_name(new_name);
    const QString id = QString::fromStdString(workbook_id);
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = topLevelItem(i);
        if (item->data(1, Qt::UserRole).toString() == id) item->setText(1, names_[workbook_id]);
    }
}

QStringList InfoPanel::row_texts() const {
    QStringList rows;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = topLevelItem(i);
        rows << item->text(1) + " | " + item->text(2) + " | " + item->text(3);
    }
    return rows;
}

QString InfoPanel::workbook_label(const std::string& workbook_id) const {
    auto it = names_.find(workbook_id);
    return it != names_.end() ? it->second : QString::fromStdString(workbook_id);
}

void TimerPanel::add_workbook(const std::string& workbook_id, const Json& name) {
    rename_workbook(workbook_id, name);
    // Connecting names the workbook first, so this row and later ones show its name.
    add_row(workbook_id, "connected", name);
}

void TimerPanel::remove_workbook(const std::string& workbook_id) {
    // The details column gets a JSON null, as a disconnect carries no data.
    add_row(workbook_id, "disconnected", nullptr);
}

void TimerPanel::update_workbook_name(const std::string& workbook_id, const Json& new_name) {
    rename_workbook(workbook_id, new_name);
}

void TimerPanel::update_ontime_config(const std::string& workbook_id, const Json& ontime_events) {
    add_row(workbook_id, "timed events", ontime_events);
}

void EventPanel::set_module_cache(const std::string& workbook_id, const JsonObject& modules) {
    module_cache_[workbook_id] = modules;
    JsonArray names;
    // Only the module names (the object's keys) go into the row; the full modules stay in
    // module_cache_.
    for (const auto& entry : modules) names.emplace_back(entry.key());
    add_row(workbook_id, "modules", names);
}

void EventPanel::update_workbook_name(const std::string& workbook_id, const Json& new_name) {
    rename_workbook(workbook_id, new_name);
}

void EventPanel::update_state(const std::string& workbook_id, const JsonObject& data) {
    const Json* handlers = data.if_contains("handlers");
    // Shows the "handlers" field when present, otherwise the whole state object.
    add_row(workbook_id, "event handlers", handlers ? *handlers : Json(data));
}

void PublisherPanel::update_workbook_name(const std::string& workbook_id, const Json& new_name) {
    rename_workbook(workbook_id, new_name);
}

void PublisherPanel::update_publications_from_server(const std::string& workbook_id,
                                                     const Json& functions) {
    add_row(workbook_id, "published", functions);
}

void InspectorPanel::update_workbook_name(const std::string& workbook_id, const Json& new_name) {
    rename_workbook(workbook_id, new_name);
}

void InspectorPanel::handle_registry_update(const std::string& workbook_id, const Json& action,
                                            const JsonObject& data) {
    add_row(workbook_id, "object " + display_name(action), data);
}

void InspectorPanel::handle_registry_response(const std::string& workbook_id, const Json& objects) {
    add_row(workbook_id, "objects", objects);
}

}  // namespace quarvo_app
