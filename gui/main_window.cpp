#include "gui/main_window.h"

#include "core/button_handler.h"
#include "core/controller/controller_interface.h"
#include "gui/info_bar.h"
#include "gui/settings_dialog.h"
#include "gui/startup.h"
#include "gui/tray_icon.h"
#include "utils/logging.h"
#include "utils/platform/host_system.h"
#include "version.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QResizeEvent>
#include <QStatusBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextLayout>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace keyvane {
using json = MainWindow::json;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("main_window");
    return logger;
}

// The lights' colours, and the separator's between them.
const QColor CONNECTED_COLOR(0x4c, 0xaf, 0x50);
const QColor DISCONNECTED_COLOR(0xd3, 0x2f, 0x2f);
const QColor SEPARATOR_COLOR(0x66, 0x66, 0x66);

// The notices' looks: set when a notice is first shown, so that the start does not polish them while they are
// hidden.
constexpr const char* CONNECTION_NOTICE_STYLE =
    "QFrame#connection_notice { background-color: #fff3cd; border: 1px solid #c69500; border-radius: 4px; }"
    "QFrame#connection_notice QLabel { color: #3d2e00; font-weight: bold; }";
constexpr const char* UNPLACED_NOTICE_STYLE = "QLabel#unplaced_notice { background-color: #e3f2fd; color: #0d3c61; "
                                              "border: 1px solid #64a0d0; border-radius: 4px; padding: 3px 8px; }";

// A label's text colour, through its palette: a style sheet would cost the window's start a polish of its own.
void set_text_color(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// The info bar's tool bar: flat, in the window's colour, without a frame, margins or spacing around the bar. A
// proxy of the application's style rather than a style sheet, which would put every widget of the info bar
// under the style sheet style as well.
class FlatToolBarStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    // One for every window, made with the first and gone with the application.
    static QStyle* instance() {
        static QPointer<FlatToolBarStyle> style;
        if (!style) {
            // On a fresh copy of the application's style, made by name: a proxy left to find its own base style
            // would look through every style plugin first.
            style = new FlatToolBarStyle(QStyleFactory::create(QApplication::style()->name()));
            style->setParent(QCoreApplication::instance());
        }
        return style;
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        switch (metric) {
        case PM_ToolBarFrameWidth:
        case PM_ToolBarItemMargin:
        case PM_ToolBarItemSpacing:
            return 0;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_ToolBar) {
            painter->fillRect(option->rect, option->palette.window());
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

void set_style_once(QWidget* widget, const char* sheet) {
    if (widget->styleSheet().isEmpty())
        widget->setStyleSheet(QLatin1String(sheet));
}

// Bars measured by fit_window_to_deck never count below these heights (px).
constexpr int MENU_BAR_MIN_HEIGHT = 25;
constexpr int INFO_BAR_MIN_HEIGHT = 40;
constexpr int STATUS_BAR_MIN_HEIGHT = 25;

// A stored window value: must be an integer when present.
std::optional<int> window_int(const json& section, const char* key) {
    auto it = section.find(key);
    if (it == section.end())
        return std::nullopt;
    if (!it->is_number_integer())
        throw std::runtime_error(std::string("window.") + key +
                                 " is not an integer: " + ConfigManager::value_text(*it));
    return it->get<int>();
}

int int_or(const json& v, int fallback) { return v.is_number_integer() ? v.get<int>() : fallback; }

// A timing value, as the deck's keys take it.
int timing_ms(const ConfigManager& config, const char* key) {
    return static_cast<int>(gesture_delay(config, key).count());
}

// The connection notice's text: wrapped to the width it is given and never taller than NOTICE_MAX_LINES lines (the
// rest is cut with an ellipsis; the tool tip holds the whole text). Its height follows from its width alone, so the
// notice takes a few lines of the window's room instead of making the window grow to fit a word per line.
class NoticeLabel : public QLabel {
public:
    static constexpr int NOTICE_MAX_LINES = 3;
    static constexpr int MIN_WIDTH = 120; // px

    using QLabel::QLabel;

    void set_full_text(const QString& text) {
        full_ = text;
        _update();
    }
    bool hasHeightForWidth() const override { return false; }
    QSize minimumSizeHint() const override { return QSize(MIN_WIDTH, height_); }
    QSize sizeHint() const override {
        return QSize(std::max(MIN_WIDTH, fontMetrics().horizontalAdvance(full_)), height_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        _update();
    }
    // The style sheet's bold font arrives when the label is first polished: the lines are counted again (once
    // there is a notice: an empty label is not measured, so the window's start does not wait for its font).
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && !full_.isEmpty())
            _update();
    }

private:
    void _update() {
        const int room = std::max(MIN_WIDTH, contentsRect().width());
        const QFontMetrics metrics = fontMetrics();
        // Lays the text out as the label will, line by line; what would need a further line is cut.
        QTextLayout layout(full_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QString shown;
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(room);
            ++lines;
            if (lines == NOTICE_MAX_LINES) {
                const QString rest = full_.mid(line.textStart());
                shown += metrics.elidedText(rest.simplified(), Qt::ElideRight, room);
                break;
            }
            shown += full_.mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        lines = std::max(1, lines);
        const QMargins m = contentsMargins();
        const int height = lines * metrics.lineSpacing() + m.top() + m.bottom();
        if (text() != shown)
            setText(shown);
        if (height != height_) {
            height_ = height;
            updateGeometry();
        }
    }

    QString full_;
    int height_ = 0;
};

} // namespace

MainWindow::Platform MainWindow::host_platform() {
    switch (platform::host_system()) {
    case platform::HostSystem::MacOS:
        return Platform::MacOS;
    case platform::HostSystem::Windows:
        return Platform::Windows;
    case platform::HostSystem::Linux:
        break;
    }
    return Platform::Linux;
}

QSize MainWindow::compact_size(Platform platform) {
    switch (platform) {
    case Platform::MacOS:
        return {COMPACT_WIDTH_MACOS, COMPACT_HEIGHT_MACOS};
    case Platform::Windows:
        return {COMPACT_WIDTH_WINDOWS, COMPACT_HEIGHT_WINDOWS};
    case Platform::Linux:
        break;
    }
    return {COMPACT_WIDTH_LINUX, COMPACT_HEIGHT_LINUX};
}

int MainWindow::height_offset(Platform platform) {
    switch (platform) {
    case Platform::MacOS:
        return HEIGHT_OFFSET_MACOS;
    case Platform::Windows:
        return HEIGHT_OFFSET_WINDOWS;
    case Platform::Linux:
        break;
    }
    return HEIGHT_OFFSET_LINUX;
}

MainWindow::MainWindow(ConfigManager& config_manager_, std::optional<int> min_width, std::optional<int> min_height,
                       bool floating, QWidget* parent, const std::function<void()>& before_text)
    : QMainWindow(parent), config_manager(config_manager_), min_width_(min_width.value_or(MIN_NORMAL_WIDTH)),
      min_height_(min_height.value_or(MIN_NORMAL_HEIGHT)), floating_(floating), platform_(host_platform()) {
    const json window = config_manager.get_section("window");
    auto compact = window.find("compact_mode");
    compact_mode_ = compact != window.end() && compact->is_boolean() && compact->get<bool>();

    setObjectName(QStringLiteral("main_window"));
    setWindowTitle(QStringLiteral("Keyvane"));
    setMinimumSize(min_width_, min_height_);
    resize(DEFAULT_WIDTH, DEFAULT_HEIGHT);

    _build_menu_bar();
    _build_info_bar();
    _build_central_area();
    if (before_text)
        before_text();
    _build_status_bar();
    apply_timing_settings();
    if (TrayIcon::available())
        create_tray_icon();
    _restore_geometry();
    _update_minimum_size();
    log()->info("Main window initialized");
}

// ---- construction ----------------------------------------------------------------------------------------------

void MainWindow::_build_menu_bar() {
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    QAction* settings_action = file_menu->addAction(QStringLiteral("&Settings..."));
    settings_action->setObjectName(QStringLiteral("settings_action"));
    settings_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    settings_action->setStatusTip(QStringLiteral("Open settings dialog"));
    connect(settings_action, &QAction::triggered, this, &MainWindow::open_settings);
    file_menu->addSeparator();
    QAction* quit_action = file_menu->addAction(QStringLiteral("&Quit"));
    quit_action->setObjectName(QStringLiteral("quit_action"));
    quit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    quit_action->setStatusTip(QStringLiteral("Quit application"));
    connect(quit_action, &QAction::triggered, this, &MainWindow::request_quit);

    QMenu* view_menu = menuBar()->addMenu(QStringLiteral("&View"));
    show_deck_action_ = view_menu->addAction(QStringLiteral("Show &Deck"));
    show_deck_action_->setObjectName(QStringLiteral("show_deck_action"));
    show_deck_action_->setCheckable(true);
    show_deck_action_->setChecked(!compact_mode_);
    show_deck_action_->setShortcut(QKeySequence(QStringLiteral("Ctrl+D")));
    show_deck_action_->setStatusTip(QStringLiteral("Toggle deck visibility (compact mode)"));
    connect(show_deck_action_, &QAction::triggered, this, &MainWindow::toggle_compact_mode);
    view_menu->addSeparator();
    QAction* fit_action = view_menu->addAction(QStringLiteral("&Fit Window to Deck"));
    fit_action->setObjectName(QStringLiteral("fit_action"));
    fit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+F")));
    fit_action->setStatusTip(QStringLiteral("Resize window to optimal size for deck"));
    connect(fit_action, &QAction::triggered, this, &MainWindow::fit_window_to_deck);
    view_menu->addSeparator();
    lock_action_ = view_menu->addAction(QStringLiteral("&Lock the deck"));
    lock_action_->setObjectName(QStringLiteral("lock_action"));
    lock_action_->setCheckable(true);
    lock_action_->setStatusTip(QStringLiteral("While locked, no press on either deck switches anything"));
    connect(lock_action_, &QAction::triggered, this, [this] {
        // The check shows the lock in force, which the controller's answer sets.
        lock_action_->setChecked(deck_locked_);
        _request_deck_lock(!deck_locked_);
    });

    QMenu* help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* about_action = help_menu->addAction(QStringLiteral("&About..."));
    about_action->setObjectName(QStringLiteral("about_action"));
    about_action->setStatusTip(QStringLiteral("About this application"));
    connect(about_action, &QAction::triggered, this, &MainWindow::show_about);
}

void MainWindow::_build_info_bar() {
    info_bar_ = new InfoBar;
    info_bar_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A fixed tool bar of its own, so the strip spans the full width on every platform.
    auto* tool_bar = new QToolBar(QStringLiteral("InfoBar"), this);
    tool_bar->setObjectName(QStringLiteral("InfoBarToolBar"));
    tool_bar->setMovable(false);
    tool_bar->setFloatable(false);
    tool_bar->setContextMenuPolicy(Qt::PreventContextMenu);
    tool_bar->setStyle(FlatToolBarStyle::instance());
    tool_bar->addWidget(info_bar_);
    addToolBar(Qt::TopToolBarArea, tool_bar);
    connect(info_bar_, &InfoBar::deck_visibility_toggled, this, &MainWindow::toggle_compact_mode);
    info_bar_->update_toggle_button(!compact_mode_);
}

void MainWindow::_build_central_area() {
    auto* central = new QWidget;
    central->setObjectName(QStringLiteral("central_widget"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _build_connection_notice(layout);
    // The deck fills the central area, its keys centred and sized to it.
    deck_widget_ = new DeckWidget;
    layout->addWidget(deck_widget_, 1);
    if (compact_mode_)
        deck_widget_->hide();
    setCentralWidget(central);
    connect(deck_widget_, &DeckWidget::grid_changed, this, &MainWindow::_update_minimum_size);

    // Handed to the controller once it is set; shown in the status bar until then.
    connect(deck_widget_, &DeckWidget::button_single_clicked, this, &MainWindow::_on_deck_button_single_clicked);
    connect(deck_widget_, &DeckWidget::button_double_clicked, this, &MainWindow::_on_deck_button_double_clicked);
    connect(deck_widget_, &DeckWidget::button_right_clicked, this, &MainWindow::_on_deck_button_right_clicked);
    // A long press means what it means on the deck: receive on this antenna only.
    connect(deck_widget_, &DeckWidget::button_long_pressed, this, &MainWindow::_on_deck_button_right_clicked);
    connect(deck_widget_, &DeckWidget::key_size_changed, this, [this](int pixels) {
        if (app_controller_)
            app_controller_->virtual_key_size_changed(pixels);
    });
    // The strip is drawn with the keys: it came, went or changed size, so all of it is drawn again.
    connect(deck_widget_, &DeckWidget::screen_size_changed, this, [this](QSize) {
        if (app_controller_)
            app_controller_->virtual_key_size_changed(deck_widget_->key_size());
    });
    connect(deck_widget_, &DeckWidget::dial_turned, this, [this](int dial, int steps) {
        if (app_controller_)
            app_controller_->virtual_dial_turned(dial, steps);
        else
            log()->info("Dial {} turned {} step(s)", dial, steps);
    });
    connect(deck_widget_, &DeckWidget::dial_pressed, this, [this](int dial) {
        if (app_controller_)
            app_controller_->virtual_dial_pressed(dial);
        else
            log()->info("Dial {} pressed", dial);
    });
    connect(deck_widget_, &DeckWidget::strip_tapped, this, [this](QPoint position) {
        if (app_controller_)
            app_controller_->virtual_strip_tapped(position);
        else
            log()->info("Strip tapped at ({}, {})", position.x(), position.y());
    });
}

void MainWindow::_build_connection_notice(QVBoxLayout* layout) {
    notice_bar_ = new QFrame;
    notice_bar_->setObjectName(QStringLiteral("connection_notice"));
    notice_bar_->setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(notice_bar_);
    row->setContentsMargins(8, 4, 8, 4);
    // A warning sign in front, so the bar reads as a warning without its colour.
    notice_label_ = new NoticeLabel;
    notice_label_->setObjectName(QStringLiteral("connection_notice_label"));
    notice_label_->setTextFormat(Qt::PlainText);
    notice_label_->setWordWrap(true);
    notice_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(notice_label_, 1);
    notice_button_ = new QPushButton(QStringLiteral("Settings..."));
    notice_button_->setObjectName(QStringLiteral("connection_notice_button"));
    notice_button_->setAutoDefault(false);
    row->addWidget(notice_button_);
    connect(notice_button_, &QPushButton::clicked, this, &MainWindow::open_settings);
    notice_bar_->hide();
    layout->addWidget(notice_bar_);

    // Items of the switch that a smaller deck cannot show: said here for as long as they are missing.
    unplaced_label_ = new QLabel;
    unplaced_label_->setObjectName(QStringLiteral("unplaced_notice"));
    unplaced_label_->setTextFormat(Qt::PlainText);
    unplaced_label_->setWordWrap(true);
    unplaced_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    unplaced_label_->hide();
    layout->addWidget(unplaced_label_);
}

void MainWindow::_build_status_bar() {
    server_status_label_ = new QLabel(QStringLiteral("\u25CF Disconnected (ZORVA)"));
    server_status_label_->setObjectName(QStringLiteral("server_status_label"));
    set_text_color(server_status_label_, DISCONNECTED_COLOR);
    auto* separator = new QLabel(QStringLiteral("|"));
    separator->setObjectName(QStringLiteral("status_separator"));
    set_text_color(separator, SEPARATOR_COLOR);
    deck_status_label_ = new QLabel(QStringLiteral("\u25CF No Deck"));
    deck_status_label_->setObjectName(QStringLiteral("deck_status_label"));
    set_text_color(deck_status_label_, DISCONNECTED_COLOR);
    statusBar()->addPermanentWidget(server_status_label_);
    statusBar()->addPermanentWidget(separator);
    statusBar()->addPermanentWidget(deck_status_label_);
    show_message(QStringLiteral("Welcome to Keyvane"), 3000);
}

void MainWindow::_restore_geometry() {
    try {
        const json window = config_manager.get_section("window");
        if (!window.empty() && compact_mode_) {
            const int x = window_int(window, "x").value_or(100);
            const int y = window_int(window, "y").value_or(100);
            const QSize size = effective_compact_size();
            setMinimumSize(size);
            setGeometry(x, y, size.width(), size.height());
            return;
        }
        if (!window.empty()) {
            const auto x = window_int(window, "x");
            const auto y = window_int(window, "y");
            const auto width = window_int(window, "width");
            const auto height = window_int(window, "height");
            if (x && y && width && height) {
                setGeometry(*x, *y, *width, *height);
                log()->debug("Restored window geometry: {}x{} at ({},{})", *width, *height, *x, *y);
                return;
            }
        }
        log()->debug("No saved window geometry, using defaults");
    } catch (const std::exception& e) {
        log()->error("Error restoring geometry: {}", e.what());
    }
}

// ---- operations for the controller -----------------------------------------------------------------------------

void MainWindow::update_zorva_status(bool connected, const QString& message) {
    if (connected) {
        server_status_label_->setText(QStringLiteral("\u25CF Connected (ZORVA)"));
        set_text_color(server_status_label_, CONNECTED_COLOR);
        show_message(message.isEmpty() ? QStringLiteral("Connected to ZORVA server") : message, 3000);
    } else {
        server_status_label_->setText(QStringLiteral("\u25CF Disconnected (ZORVA)"));
        set_text_color(server_status_label_, DISCONNECTED_COLOR);
        show_message(message.isEmpty() ? QStringLiteral("Disconnected from ZORVA server") : message, 3000);
    }
}

void MainWindow::update_deck_status(bool connected, const QString& deck_model) {
    if (connected) {
        deck_status_label_->setText(deck_model.isEmpty() ? QStringLiteral("\u25CF Deck Connected")
                                                         : QStringLiteral("\u25CF Deck: ") + deck_model);
        set_text_color(deck_status_label_, CONNECTED_COLOR);
        const QString text = deck_model.isEmpty() ? QStringLiteral("Stream Deck connected")
                                                  : QStringLiteral("Stream Deck %1 connected").arg(deck_model);
        deck_widget_->set_caption(text);
        show_message(text, 3000);
    } else {
        deck_status_label_->setText(QStringLiteral("\u25CF No Deck"));
        set_text_color(deck_status_label_, DISCONNECTED_COLOR);
        deck_widget_->set_caption(QLatin1String(DeckWidget::NO_DECK_TEXT));
        show_message(QStringLiteral("Stream Deck disconnected"), 3000);
    }
}

void MainWindow::update_info_bar(std::optional<int> tx_id, std::optional<QString> tx_name, std::optional<int> rx_id,
                                 std::optional<QString> rx_name, std::optional<double> lower_freq_khz,
                                 std::optional<double> upper_freq_khz) {
    info_bar_->update_info(tx_id, std::move(tx_name), rx_id, std::move(rx_name), lower_freq_khz, upper_freq_khz);
}

void MainWindow::update_info_summary(const InfoSummary& summary) { info_bar_->show_summary(summary); }

void MainWindow::show_message(const QString& message, int duration) {
    lasting_message_.reset();
    if (duration <= 0 || duration >= LASTING_MESSAGE_MS) {
        lasting_message_.emplace();
        lasting_message_->parts = QStringList{message};
        lasting_message_->duration_ms = std::max(0, duration);
        lasting_message_->since.start();
    }
    statusBar()->showMessage(message, duration);
}

void MainWindow::_show_follow_on(const QString& message, int duration) {
    if (!lasting_message_ || lasting_message_->since.elapsed() >= MESSAGE_JOIN_MS ||
        statusBar()->currentMessage() != lasting_message_->parts.join(QLatin1String(MESSAGE_JOINER))) {
        show_message(message, duration);
        return;
    }
    // What the window did in the wake of an action that failed joins the failure, which stays first and in view
    // at least as long as it was meant to.
    LastingMessage& shown = *lasting_message_;
    if (!shown.parts.contains(message)) {
        shown.parts.append(message);
        while (shown.parts.size() > MAX_JOINED_MESSAGES)
            shown.parts.removeAt(1);
    }
    qint64 remaining = 0; // 0: until the next message
    if (shown.duration_ms > 0)
        remaining = std::max<qint64>(shown.duration_ms - shown.since.elapsed(), duration);
    statusBar()->showMessage(shown.parts.join(QLatin1String(MESSAGE_JOINER)), static_cast<int>(remaining));
}

void MainWindow::configure_deck_grid(std::optional<GridSize> physical_deck_size, std::optional<GridSize>) {
    const GridSize virtual_size = config_manager.get_virtual_deck_size();
    // The on-screen Stream Deck + has its strip and dials; a physical deck's copy has its keys only.
    deck_widget_->set_station_controls(!physical_deck_size &&
                                       config_manager.get_string("deck", "virtual_deck_model") == STATION_MODEL);
    deck_widget_->detect_and_create_grid(physical_deck_size, std::nullopt,
                                         physical_deck_size ? std::nullopt : std::optional<GridSize>(virtual_size));
    const auto [rows, columns] = deck_widget_->get_grid_size();
    _show_follow_on(QStringLiteral("Deck grid configured: %1x%2").arg(rows).arg(columns), 3000);
}

void MainWindow::set_minimum_size_custom(int width, int height) {
    min_width_ = width;
    min_height_ = height;
    // In compact mode the compact size stays the minimum; this one takes over when the deck is shown again.
    _update_minimum_size();
}

QSize MainWindow::effective_compact_size() const {
    // The strip: menu bar, the info bar's tool bar (its minimum keeps the arrow button in view) and the status bar
    // with both lights, each at least as tall as it asks to be.
    const auto* tool_bar = findChild<QToolBar*>(QStringLiteral("InfoBarToolBar"));
    const QSize bar =
        tool_bar ? tool_bar->minimumSizeHint().expandedTo(tool_bar->sizeHint()) : info_bar_->minimumSizeHint();
    const int strip_width = std::max(
        {menuBar()->sizeHint().width(), info_bar_->minimumSizeHint().width(), statusBar()->minimumSizeHint().width()});
    const int strip_height = menuBar()->sizeHint().height() + bar.height() + statusBar()->sizeHint().height();
    return compact_size(platform_).expandedTo(QSize(strip_width, strip_height));
}

void MainWindow::_update_minimum_size() {
    if (compact_mode_) {
        setMinimumSize(effective_compact_size());
        return;
    }
    // At least the configured minimum, and room for the deck at its smallest keys and for the bars.
    QSize needed(min_width_, min_height_);
    if (deck_widget_ && deck_widget_->rows() > 0) {
        const QSize deck = deck_widget_->minimumSizeHint();
        const int bars = menuBar()->sizeHint().height() +
                         std::max(info_bar_->sizeHint().height(), INFO_BAR_MIN_HEIGHT) +
                         statusBar()->sizeHint().height() +
                         (notice_bar_ && !notice_bar_->isHidden() ? notice_bar_->minimumSizeHint().height() : 0) +
                         (unplaced_label_ && !unplaced_label_->isHidden() ? unplaced_label_->sizeHint().height() : 0);
        needed = needed.expandedTo(
            QSize(std::max(deck.width(), info_bar_->minimumSizeHint().width()), deck.height() + bars));
    }
    setMinimumSize(needed);
}

void MainWindow::toggle_compact_mode() {
    compact_mode_ = !compact_mode_;
    deck_widget_->setVisible(!compact_mode_);
    show_deck_action_->setChecked(!compact_mode_);
    info_bar_->update_toggle_button(!compact_mode_);

    if (compact_mode_) {
        _set_window_keys({{"normal_width", width()}, {"normal_height", height()}, {"compact_mode", true}});
        const QSize size = effective_compact_size();
        setMinimumSize(size);
        resize(size);
        log()->info("Compact mode enabled (deck hidden) - size: {}x{}", size.width(), size.height());
        _show_follow_on(QStringLiteral("Deck hidden"), 2000);
    } else {
        const json window = config_manager.get_section("window");
        const int normal_width = int_or(window.value("normal_width", json()), DEFAULT_WIDTH);
        const int normal_height = int_or(window.value("normal_height", json()), DEFAULT_HEIGHT);
        _update_minimum_size();
        resize(normal_width, normal_height);
        _set_window_keys({{"compact_mode", false}});
        log()->info("Compact mode disabled (deck visible) - restored to {}x{}", normal_width, normal_height);
        _show_follow_on(QStringLiteral("Deck visible"), 2000);
    }
}

void MainWindow::fit_window_to_deck() {
    if (compact_mode_) {
        log()->debug("Cannot fit window in compact mode");
        show_message(QStringLiteral("Exit compact mode first"), 2000);
        return;
    }
    const int rows = deck_widget_->rows();
    const int columns = deck_widget_->columns();
    if (rows == 0 || columns == 0) {
        log()->debug("No deck grid configured");
        show_message(QStringLiteral("No deck configured"), 2000);
        return;
    }
    const QSize deck = deck_widget_->layout_size(DeckWidget::BUTTON_SIZE);
    const int deck_width = deck.width();
    const int deck_height = deck.height();

    // Everything around the deck: measured on the window as laid out when it is shown, else from the bars' sizes.
    // A connection notice is not counted: it takes its room from the deck while it shows, and the window keeps
    // the fitted size when it goes.
    int around_height = 0;
    if (isVisible() && deck_widget_->isVisible() && deck_widget_->height() > 0) {
        around_height = height() - deck_widget_->height() - (notice_bar_->isHidden() ? 0 : notice_bar_->height());
    } else {
        const int menu_height = std::max(menuBar()->sizeHint().height(), MENU_BAR_MIN_HEIGHT);
        const int info_height = std::max(info_bar_->sizeHint().height(), INFO_BAR_MIN_HEIGHT);
        const int status_height = std::max(statusBar()->sizeHint().height(), STATUS_BAR_MIN_HEIGHT);
        // The connection notice comes and goes and takes its room from the deck; the line of items that are not on
        // the deck stays while they are missing, so a fit leaves room for it.
        const int unplaced_height = unplaced_label_->isHidden() ? 0 : unplaced_label_->sizeHint().height();
        around_height = menu_height + info_height + status_height + unplaced_height - height_offset(platform_);
    }

    // Never narrower than the info bar needs to show a typical line in full; the keys stay at 80 px, as the deck
    // is then limited by its height.
    const int optimal_width = std::max(deck_width, info_bar_->readable_width());
    const int optimal_height = deck_height + around_height;
    log()->info("Fitting window to deck: {}x{}", optimal_width, optimal_height);
    size_before_notice_.reset();
    resize(optimal_width, optimal_height);
    _show_follow_on(QStringLiteral("Window fitted to deck (%1x%2)").arg(optimal_width).arg(optimal_height), 2000);
}

void MainWindow::minimize_to_tray() {
    if (!tray_icon_) {
        log()->warn("System tray not available");
        return;
    }
    hide();
    log()->info("Window hidden to the tray");
}

void MainWindow::apply_timing_settings() {
    const int long_press = timing_ms(config_manager, "long_press_ms");
    const int double_click = timing_ms(config_manager, "double_click_ms");
    deck_widget_->set_timing(long_press, double_click);
    log()->debug("Virtual deck timing: long press {} ms, double click {} ms", long_press, double_click);
}

void MainWindow::show_connection_notice(const QString& text) {
    set_style_once(notice_bar_, CONNECTION_NOTICE_STYLE);
    static_cast<NoticeLabel*>(notice_label_)->set_full_text(QStringLiteral("⚠ ") + text);
    notice_label_->setToolTip(text);
    if (!notice_bar_->isHidden()) {
        _update_minimum_size();
        return;
    }
    // The notice takes its room inside the window; only a window already at its smallest grows, and it gets its
    // size back when the notice goes.
    const QSize before = size();
    notice_bar_->show();
    _update_minimum_size();
    size_before_notice_ = size() != before ? std::optional<QSize>(before) : std::nullopt;
    size_with_notice_ = size();
}

void MainWindow::hide_connection_notice() {
    if (notice_bar_->isHidden())
        return;
    notice_bar_->hide();
    _update_minimum_size();
    if (size_before_notice_ && size() == size_with_notice_)
        resize(*size_before_notice_);
    size_before_notice_.reset();
}

void MainWindow::show_unplaced_items(const QStringList& names, int rows, int columns) {
    if (names.isEmpty()) {
        unplaced_label_->clear();
        unplaced_label_->setToolTip(QString());
        unplaced_label_->hide();
        _update_minimum_size();
        return;
    }
    constexpr int SHOWN_NAMES = 8;
    QString list = QStringList(names.mid(0, SHOWN_NAMES)).join(QStringLiteral(", "));
    if (names.size() > SHOWN_NAMES)
        list += QStringLiteral(", ... (%1 in all)").arg(names.size());
    set_style_once(unplaced_label_, UNPLACED_NOTICE_STYLE);
    unplaced_label_->setText(QStringLiteral("ℹ Not on this %1x%2 deck: %3").arg(rows).arg(columns).arg(list));
    unplaced_label_->setToolTip(names.join(QStringLiteral(", ")));
    unplaced_label_->show();
    _update_minimum_size();
}

void MainWindow::apply_window_colors(const std::optional<QColor>& background, const std::optional<QColor>& text) {
    // Style sheets read palette() colours when they are applied: set again, they follow the new palette.
    // The program's palette, so that its dialogs and the colours the style sheets take from palette() follow too;
    // the sheets read them when they are applied, so they are applied again.
    const auto use = [this](const QPalette& palette) {
        QApplication::setPalette(palette);
        for (QWidget* widget : findChildren<QWidget*>())
            if (const QString sheet = widget->styleSheet(); !sheet.isEmpty()) {
                widget->setStyleSheet(QString());
                widget->setStyleSheet(sheet);
            }
    };
    if (!desktop_palette_)
        desktop_palette_ = QApplication::palette();
    if (!background) {
        use(*desktop_palette_);
        return;
    }
    const QColor bg = *background;
    const QColor fg = text ? *text : QColor(235, 235, 235);
    const bool dark = bg.lightness() < 128;
    QPalette palette = *desktop_palette_;
    palette.setColor(QPalette::Window, bg);
    palette.setColor(QPalette::WindowText, fg);
    palette.setColor(QPalette::Base, dark ? bg.lighter(130) : bg.darker(105));
    palette.setColor(QPalette::AlternateBase, dark ? bg.lighter(150) : bg.darker(110));
    palette.setColor(QPalette::Text, fg);
    palette.setColor(QPalette::Button, dark ? bg.lighter(160) : bg.darker(110));
    palette.setColor(QPalette::ButtonText, fg);
    palette.setColor(QPalette::Light, dark ? bg.lighter(220) : bg.lighter(110));
    palette.setColor(QPalette::Midlight, dark ? bg.lighter(190) : bg.darker(105));
    palette.setColor(QPalette::Mid, dark ? bg.lighter(250) : bg.darker(130));
    palette.setColor(QPalette::Dark, dark ? bg.darker(120) : bg.darker(160));
    palette.setColor(QPalette::ToolTipBase, bg.lighter(dark ? 180 : 100));
    palette.setColor(QPalette::ToolTipText, fg);
    palette.setColor(QPalette::PlaceholderText, dark ? fg.darker(160) : fg.lighter(160));
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x6e, 0xb4));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, dark ? fg.darker(180) : fg.lighter(250));
    palette.setColor(QPalette::Disabled, QPalette::Text, dark ? fg.darker(180) : fg.lighter(250));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, dark ? fg.darker(180) : fg.lighter(250));
    use(palette);
}

bool MainWindow::connection_notice_visible() const { return !notice_bar_->isHidden(); }

QString MainWindow::connection_notice_text() const { return notice_label_->toolTip(); }

void MainWindow::create_tray_icon() {
    if (tray_icon_)
        return;
    tray_icon_ = new TrayIcon(this, this);
    tray_icon_->set_deck_locked(deck_locked_);
    connect(tray_icon_, &TrayIcon::quit_requested, this, &MainWindow::request_quit);
    connect(tray_icon_, &TrayIcon::deck_lock_requested, this, &MainWindow::_request_deck_lock);
}

void MainWindow::show_deck_locked(bool locked) {
    deck_locked_ = locked;
    lock_action_->setChecked(locked);
    if (tray_icon_)
        tray_icon_->set_deck_locked(locked);
    info_bar_->set_locked(locked);
    _update_minimum_size();
}

void MainWindow::_request_deck_lock(bool locked) {
    if (!app_controller_) {
        log()->warn("Deck lock asked for before the controller runs: ignored");
        return;
    }
    log()->info("Deck lock asked for: {}", locked ? "locked" : "unlocked");
    app_controller_->set_deck_locked(locked);
}

void MainWindow::update_tray_link(bool connected, const QString& text) {
    if (tray_icon_)
        tray_icon_->set_link_state(connected, text);
}

void MainWindow::update_tray_antennas(const QString& tx, const QString& rx) {
    if (tray_icon_)
        tray_icon_->set_antennas(tx, rx);
}

void MainWindow::request_quit() {
    quitting_ = true;
    const bool was_hidden = isHidden();
    close();
    // A window already hidden in the tray is not the last window to close: end the event loop here.
    if (was_hidden)
        QCoreApplication::quit();
}

bool MainWindow::_close_to_tray() const {
    if (!tray_icon_ || quitting_ || quit_requested())
        return false;
    const json value = config_manager.get("app", "close_to_tray", false);
    return value.is_boolean() && value.get<bool>();
}

// ---- settings and about ----------------------------------------------------------------------------------------

void MainWindow::open_settings() {
    log()->info("Opening settings dialog");
    SettingsDialog dialog(config_manager, app_controller_, this);
    connect(&dialog, &SettingsDialog::settingsApplied, this, [this, &dialog] { _apply_settings_changes(dialog); });
    if (dialog.exec() == QDialog::Accepted) {
        log()->info("Settings saved, configuration updated");
        _apply_settings_changes(dialog);
    } else {
        log()->debug("Settings dialog cancelled");
    }
}

void MainWindow::_apply_settings_changes(SettingsDialog& dialog) {
    // The controller compares what runs with what was saved and carries out every difference, saying what
    // happened (a deck that could not be opened, a theme with errors) in the status bar.
    if (dialog.theme_selection_changed())
        log()->info("Theme selection changed - reloading theme");
    if (dialog.deck_selection_changed())
        log()->info("Deck selection changed - reloading deck connection");
    if (dialog.virtual_deck_changed()) {
        log()->info("Virtual deck model changed - reconfiguring grid");
        if (!compact_mode_)
            QTimer::singleShot(100, this, &MainWindow::fit_window_to_deck);
    }
    if (app_controller_)
        app_controller_->apply_settings();
    else
        show_message(QStringLiteral("Settings saved"), 2000);
}

// The licence texts: beside the installed program (<prefix>/share/doc/keyvane), or at the top of the source tree
// when it runs from a build directory; the Debian package's place when neither is found.
namespace {
QString third_party_licenses_path() {
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/doc/keyvane/THIRD_PARTY_LICENSES");
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/THIRD_PARTY_LICENSES.txt");
    const QString source = QStringLiteral(KEYVANE_SOURCE_DIR "/THIRD_PARTY_LICENSES");
    for (const QString& candidate : {installed, beside, source})
        if (QFileInfo(candidate).isFile())
            return QFileInfo(candidate).canonicalFilePath();
    return QStringLiteral("/usr/share/doc/keyvane/THIRD_PARTY_LICENSES");
}
} // namespace

void MainWindow::show_about() {
    QString text = QStringLiteral("<h2>Keyvane</h2>"
                                  "<p><b>Version:</b> %1</p>"
                                  "<p><b>Protocol:</b> TELQUA</p>"
                                  "<br>"
                                  "<p>Control amateur radio antenna switching with Elgato Stream Deck.</p>"
                                  "<p>Copyright (c) 2026 The Keyvane developers. Released under the MIT License.</p>"
                                  "<br>"
                                  "<p><b>Third-party components:</b></p>"
                                  "<ul>"
                                  "<li>Qt 6: GNU LGPL version 3</li>"
                                  "<li>hidapi: BSD 3-Clause License (also offered under GPL-3.0 and its own "
                                  "licence)</li>"
                                  "<li>spdlog: MIT License</li>"
                                  "<li>fmt: MIT License</li>"
                                  "<li>libjpeg-turbo: IJG, BSD 3-Clause and zlib licences</li>"
                                  "<li>nlohmann_json: MIT License</li>"
                                  "<li>DejaVu Sans font: Bitstream Vera Fonts licence</li>"
                                  "</ul>"
                                  "<p>The licence texts are in %2.</p>")
                       .arg(QLatin1String(APP_VERSION), third_party_licenses_path().toHtmlEscaped());
    // The Windows build ships hidapi's DLL beside the program: its licence is named there.
    if (host_platform() == Platform::Windows)
        text += QStringLiteral("<p><b>HIDAPI</b><br>Licensed under the BSD 3-Clause License.<br>Full license text "
                               "available in the distribution (THIRD_PARTY_LICENSES).</p>");
    QMessageBox::about(this, QStringLiteral("About Keyvane"), text);
}

// ---- clicks: to the controller, or shown only while there is none
// --------------------------------------------------------------------------------

void MainWindow::_on_deck_button_single_clicked(int key_index) {
    if (app_controller_) {
        app_controller_->virtual_key_gesture(key_index, VirtualGesture::Click);
        return;
    }
    log()->info("Deck button {} single-clicked", key_index);
    show_message(QStringLiteral("Button %1: Single-click").arg(key_index), 2000);
}

void MainWindow::_on_deck_button_double_clicked(int key_index) {
    if (app_controller_) {
        app_controller_->virtual_key_gesture(key_index, VirtualGesture::DoubleClick);
        return;
    }
    log()->info("Deck button {} double-clicked", key_index);
    show_message(QStringLiteral("Button %1: Double-click").arg(key_index), 2000);
}

void MainWindow::_on_deck_button_right_clicked(int key_index) {
    if (app_controller_) {
        app_controller_->virtual_key_gesture(key_index, VirtualGesture::RxOnly);
        return;
    }
    log()->info("Deck button {} right-clicked (RX-only)", key_index);
    show_message(QStringLiteral("Button %1: RX-only").arg(key_index), 2000);
}

// ---- closing ---------------------------------------------------------------------------------------------------

void MainWindow::_set_window_keys(const json& values, bool at_close) {
    json window = config_manager.get_section("window");
    for (const auto& [key, value] : values.items())
        window[key] = value;
    config_manager.set_section("window", window);
    _save(at_close);
}

void MainWindow::_save(bool at_close) {
    if (at_close) {
        // A quit does not wait on the disk: the file is written on the store's own thread, and the program waits
        // for it only after everything else has stopped (see report_unsaved_window).
        if (!config_manager.save_in_background())
            report_unsaved_window(config_manager);
        return;
    }
    if (config_manager.save())
        return;
    // As the settings dialog does: the reason in a box that does not block; one box at a time.
    std::string reason = config_manager.last_save_error();
    if (reason.empty())
        reason = "see the log for details";
    const QString text =
        QStringLiteral("The window's mode and size could not be saved to %1:\n%2")
            .arg(QString::fromStdString(config_manager.config_path.string()), QString::fromStdString(reason));
    show_message(QStringLiteral("Window settings not saved: %1").arg(QString::fromStdString(reason)), 5000);
    if (!save_error_box_) {
        save_error_box_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Window settings not saved"), text,
                                          QMessageBox::Ok, this);
        save_error_box_->setObjectName(QStringLiteral("save_error_box"));
        save_error_box_->setTextFormat(Qt::PlainText);
        save_error_box_->setModal(false);
        save_error_box_->setAttribute(Qt::WA_DeleteOnClose);
        save_error_box_->show();
    } else {
        save_error_box_->setText(text);
    }
}

void MainWindow::report_unsaved_window(const ConfigManager& config_manager) {
    std::string reason = config_manager.last_save_error();
    if (reason.empty())
        reason = "see the log for details";
    const std::string line = "The window's position, size and mode could not be saved to " +
                             config_manager.config_path.string() + ": " + reason;
    log()->error("{}", line);
    // The window is gone by now: standard error is where the one who started the program looks. The console
    // log has said it already when it is on.
    const json console = config_manager.get("logging", "console", true);
    if (!(console.is_boolean() && console.get<bool>()))
        std::fprintf(stderr, "keyvane: %s\n", line.c_str());
}

void MainWindow::_save_geometry(bool at_close) {
    try {
        if (compact_mode_) {
            // The position and sizes of the last close in normal mode stay.
            _set_window_keys({{"compact_mode", true}}, at_close);
            return;
        }
        QRect g = geometry();
        if (size_before_notice_ && size() == size_with_notice_)
            g.setSize(*size_before_notice_);
        json window = json::object();
        window["x"] = g.x();
        window["y"] = g.y();
        window["width"] = g.width();
        window["height"] = g.height();
        window["compact_mode"] = false;
        config_manager.set_section("window", window);
        _save(at_close);
    } catch (const std::exception& e) {
        log()->error("Error saving geometry: {}", e.what());
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_close_to_tray()) {
        log()->info("Window closed to the tray; the program keeps running");
        _save_geometry(true);
        hide();
        event->ignore();
        return;
    }
    log()->info("Main window closing");
    _save_geometry(true);
    event->accept();
}

} // namespace keyvane
