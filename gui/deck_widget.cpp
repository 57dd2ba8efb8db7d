#include "gui/deck_widget.h"

#include "utils/logging.h"

#include <QLabel>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("deck_widget");
    return logger;
}

// A reference-layout length for keys of `side` px.
int scaled(int length, int side) {
    return static_cast<int>(std::lround(static_cast<double>(length) * side / DeckWidget::BUTTON_SIZE));
}

} // namespace

DeckWidget::DeckWidget(int spacing, QMargins margins, QWidget* parent)
    : QWidget(parent), spacing_value_(spacing), margins_value_(margins),
      info_label_(new QLabel(QLatin1String(NO_DECK_TEXT), this)) {
    setObjectName(QStringLiteral("deck_widget"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    info_label_->setObjectName(QStringLiteral("deck_info_label"));
    info_label_->setAlignment(Qt::AlignCenter);
    info_label_->setWordWrap(true);
    info_label_->setStyleSheet(QStringLiteral("color: #888; font-size: 12pt;"));
    log()->info("DeckWidget initialized (no grid yet)");
}

void DeckWidget::create_grid(int rows, int columns) {
    if (rows <= 0 || columns <= 0) {
        log()->error("Invalid grid size: {}x{}", rows, columns);
        return;
    }
    clear_grid();
    rows_ = rows;
    columns_ = columns;
    const int count = rows * columns;
    log()->info("Creating deck grid: {}x{} = {} buttons", rows, columns, count);
    info_label_->hide();
    buttons_.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        auto* button = new DeckButton(index, this);
        button->set_timing(long_press_ms_, double_click_ms_);
        button->set_key_side(key_side_);
        connect(button, &DeckButton::single_clicked, this, &DeckWidget::_on_button_single_clicked);
        connect(button, &DeckButton::double_clicked, this, &DeckWidget::_on_button_double_clicked);
        connect(button, &DeckButton::right_clicked, this, &DeckWidget::_on_button_right_clicked);
        connect(button, &DeckButton::long_pressed, this, &DeckWidget::_on_button_long_pressed);
        connect(button, &DeckButton::focus_move_requested, this, &DeckWidget::_move_focus);
        buttons_.push_back(button);
        if (isVisible())
            button->show();
    }
    // Tab enters the grid at its first key and walks it in key order.
    for (std::size_t i = 1; i < buttons_.size(); ++i)
        setTabOrder(buttons_[i - 1], buttons_[i]);
    log()->info("✓ Deck grid created: {} buttons", count);
    if (fixed_size_mode_)
        _apply_fixed_size();
    updateGeometry();
    _relayout();
    emit grid_changed();
}

void DeckWidget::clear_grid() {
    if (buttons_.empty())
        return;
    log()->debug("Clearing deck grid");
    for (DeckButton* button : buttons_) {
        // A click still inside its double-click window belongs to the old grid: it must not be reported
        // against a key of the new one before the deferred delete runs.
        button->cancel_pending_click();
        disconnect(button, nullptr, this, nullptr);
        button->hide();
        button->deleteLater();
    }
    buttons_.clear();
    rows_ = 0;
    columns_ = 0;
    info_label_->show();
    updateGeometry();
    _relayout();
    emit grid_changed();
}

bool DeckWidget::_valid_index(int key_index) const {
    if (key_index < 0 || key_index >= get_button_count()) {
        log()->warn("Invalid key_index: {}", key_index);
        return false;
    }
    return true;
}

DeckButton* DeckWidget::button(int key_index) const {
    if (key_index < 0 || key_index >= get_button_count())
        return nullptr;
    return buttons_[static_cast<std::size_t>(key_index)];
}

void DeckWidget::set_button_image(int key_index, const QPixmap& pixmap) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->set_image(pixmap);
}

void DeckWidget::set_button_image(int key_index, const QImage& image) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->set_image(QPixmap::fromImage(image));
}

void DeckWidget::set_button_text(int key_index, const QString& text) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->set_text_display(text);
}

void DeckWidget::clear_button(int key_index) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->clear_display();
}

void DeckWidget::clear_all_buttons() {
    for (DeckButton* button : buttons_)
        button->clear_display();
}

void DeckWidget::set_button_description(int key_index, const QString& text) {
    if (!_valid_index(key_index))
        return;
    DeckButton* key = buttons_[static_cast<std::size_t>(key_index)];
    key->setToolTip(text);
    key->setAccessibleName(text);
}

void DeckWidget::set_button_click_mode(int key_index, KeyClickMode mode) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->set_click_mode(mode);
}

void DeckWidget::set_button_long_press(int key_index, bool enabled) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->set_long_press_enabled(enabled);
}

void DeckWidget::set_timing(int long_press_ms, int double_click_ms) {
    if (long_press_ms > 0)
        long_press_ms_ = long_press_ms;
    if (double_click_ms > 0)
        double_click_ms_ = double_click_ms;
    for (DeckButton* button : buttons_)
        button->set_timing(long_press_ms_, double_click_ms_);
    log()->debug("Deck timing: long press {} ms, double click {} ms", long_press_ms_, double_click_ms_);
}

void DeckWidget::set_caption(const QString& text) { info_label_->setText(text); }

QString DeckWidget::caption() const { return info_label_->text(); }

void DeckWidget::set_spacing(int spacing) {
    spacing_value_ = spacing;
    log()->debug("Deck spacing set to {}px", spacing);
    if (fixed_size_mode_ && rows_ > 0)
        _apply_fixed_size();
    updateGeometry();
    _relayout();
}

void DeckWidget::set_margins(int left, int top, int right, int bottom) {
    margins_value_ = QMargins(left, top, right, bottom);
    if (fixed_size_mode_ && rows_ > 0)
        _apply_fixed_size();
    updateGeometry();
    _relayout();
}

void DeckWidget::set_fixed_size_mode(bool fixed) {
    fixed_size_mode_ = fixed;
    if (fixed && rows_ > 0) {
        _apply_fixed_size();
        log()->debug("Fixed size mode enabled");
    } else {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        log()->debug("Fixed size mode disabled (keys follow the widget's size)");
    }
    updateGeometry();
    _relayout();
}

QSize DeckWidget::layout_size(int side) const {
    if (rows_ == 0 || columns_ == 0)
        return {0, 0};
    const int spacing = scaled(spacing_value_, side);
    const int width = columns_ * side + (columns_ - 1) * spacing + scaled(margins_value_.left(), side) +
                      scaled(margins_value_.right(), side);
    const int height = rows_ * side + (rows_ - 1) * spacing + scaled(margins_value_.top(), side) +
                       scaled(margins_value_.bottom(), side);
    return {width, height};
}

void DeckWidget::_apply_fixed_size() {
    if (rows_ == 0 || columns_ == 0)
        return;
    const QSize size = layout_size(BUTTON_SIZE);
    setFixedSize(size);
    log()->debug("Fixed size applied: {}x{}", size.width(), size.height());
}

QSize DeckWidget::sizeHint() const {
    if (rows_ == 0)
        return info_label_->sizeHint().expandedTo(QSize(200, 60));
    return layout_size(BUTTON_SIZE);
}

QSize DeckWidget::minimumSizeHint() const {
    if (rows_ == 0)
        return QSize(std::min(info_label_->sizeHint().width(), 200), info_label_->heightForWidth(200));
    return layout_size(fixed_size_mode_ ? BUTTON_SIZE : MIN_KEY_SIDE);
}

void DeckWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _relayout();
}

void DeckWidget::_relayout() {
    if (rows_ == 0 || columns_ == 0) {
        info_label_->setGeometry(rect());
        return;
    }
    int side = BUTTON_SIZE;
    if (!fixed_size_mode_) {
        // The largest side whose whole layout fits, within the key limits; below the minimum the grid keeps the
        // minimum and the window's minimum size keeps that from being cut off.
        const QSize reference = layout_size(BUTTON_SIZE);
        const double ratio = std::min(static_cast<double>(width()) / reference.width(),
                                      static_cast<double>(height()) / reference.height());
        side = std::clamp(static_cast<int>(std::floor(ratio * BUTTON_SIZE)) + 1, MIN_KEY_SIDE, MAX_KEY_SIDE);
        while (side > MIN_KEY_SIDE && (layout_size(side).width() > width() || layout_size(side).height() > height()))
            --side;
    }
    const int spacing = scaled(spacing_value_, side);
    const int grid_width = columns_ * side + (columns_ - 1) * spacing;
    const int grid_height = rows_ * side + (rows_ - 1) * spacing;
    const int left = scaled(margins_value_.left(), side);
    const int top = scaled(margins_value_.top(), side);
    const int right = scaled(margins_value_.right(), side);
    const int bottom = scaled(margins_value_.bottom(), side);
    // Centred in the room the margins leave; never closer to the edge than the margins.
    const int x0 = left + std::max(0, (width() - left - right - grid_width) / 2);
    const int y0 = top + std::max(0, (height() - top - bottom - grid_height) / 2);
    const bool changed = side != key_side_;
    key_side_ = side;
    for (int index = 0; index < get_button_count(); ++index) {
        DeckButton* key = buttons_[static_cast<std::size_t>(index)];
        key->set_key_side(side);
        key->move(x0 + (index % columns_) * (side + spacing), y0 + (index / columns_) * (side + spacing));
    }
    if (changed) {
        log()->debug("Deck keys now {} px (images {} px)", side, key_size());
        emit key_size_changed(key_size());
    }
}

void DeckWidget::_move_focus(int key_index, int key) {
    if (columns_ == 0)
        return;
    int row = key_index / columns_;
    int column = key_index % columns_;
    switch (key) {
    case Qt::Key_Left:
        column = std::max(0, column - 1);
        break;
    case Qt::Key_Right:
        column = std::min(columns_ - 1, column + 1);
        break;
    case Qt::Key_Up:
        row = std::max(0, row - 1);
        break;
    case Qt::Key_Down:
        row = std::min(rows_ - 1, row + 1);
        break;
    default:
        return;
    }
    if (DeckButton* target = button(row * columns_ + column))
        target->setFocus(Qt::TabFocusReason);
}

void DeckWidget::detect_and_create_grid(std::optional<GridSize> physical_deck_size,
                                        std::optional<GridSize> zorva_layout,
                                        std::optional<GridSize> config_virtual_size) {
    GridSize size{3, 5};
    const char* source = "default (Stream Deck Original)";
    if (physical_deck_size) {
        size = *physical_deck_size;
        source = "physical Stream Deck";
    } else if (zorva_layout) {
        size = *zorva_layout;
        source = "ZORVA server layout";
    } else if (config_virtual_size) {
        size = *config_virtual_size;
        source = "config (virtual deck)";
    }
    log()->info("Auto-detected grid size: {}x{} from {}", size.rows, size.columns, source);
    create_grid(size.rows, size.columns);
}

void DeckWidget::_on_button_single_clicked(int key_index) {
    log()->debug("DeckWidget: Button {} single-clicked", key_index);
    emit button_single_clicked(key_index);
}

void DeckWidget::_on_button_double_clicked(int key_index) {
    log()->debug("DeckWidget: Button {} double-clicked", key_index);
    emit button_double_clicked(key_index);
}

void DeckWidget::_on_button_right_clicked(int key_index) {
    log()->debug("DeckWidget: Button {} right-clicked (RX-only)", key_index);
    emit button_right_clicked(key_index);
}

void DeckWidget::_on_button_long_pressed(int key_index) {
    log()->debug("DeckWidget: Button {} long-pressed (RX-only)", key_index);
    emit button_long_pressed(key_index);
}

} // namespace keyvane
