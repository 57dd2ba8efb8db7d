#include "gui/deck_widget.h"

#include "gui/deck_button.h"
#include "utils/logging.h"

#include <QGridLayout>
#include <QLabel>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("deck_widget");
    return logger;
}

} // namespace

DeckWidget::DeckWidget(int spacing, QMargins margins, QWidget* parent)
    : QWidget(parent), spacing_value_(spacing), margins_value_(margins), grid_layout_(new QGridLayout(this)),
      info_label_(new QLabel(QStringLiteral("No Stream Deck configured"), this)) {
    setObjectName(QStringLiteral("deck_widget"));
    grid_layout_->setSpacing(spacing_value_);
    grid_layout_->setContentsMargins(margins_value_);
    info_label_->setObjectName(QStringLiteral("deck_info_label"));
    info_label_->setAlignment(Qt::AlignCenter);
    info_label_->setStyleSheet(QStringLiteral("color: #888; font-size: 12pt;"));
    grid_layout_->addWidget(info_label_, 0, 0);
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
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            auto* button = new DeckButton(row * columns + column, this);
            connect(button, &DeckButton::single_clicked, this, &DeckWidget::_on_button_single_clicked);
            connect(button, &DeckButton::double_clicked, this, &DeckWidget::_on_button_double_clicked);
            connect(button, &DeckButton::right_clicked, this, &DeckWidget::_on_button_right_clicked);
            grid_layout_->addWidget(button, row, column);
            buttons_.push_back(button);
        }
    }
    log()->info("✓ Deck grid created: {} buttons", count);
    if (fixed_size_mode_)
        _apply_fixed_size();
}

void DeckWidget::clear_grid() {
    if (buttons_.empty())
        return;
    log()->debug("Clearing deck grid");
    for (DeckButton* button : buttons_) {
        grid_layout_->removeWidget(button);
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

void DeckWidget::set_spacing(int spacing) {
    spacing_value_ = spacing;
    grid_layout_->setSpacing(spacing);
    log()->debug("Deck spacing set to {}px", spacing);
    if (fixed_size_mode_ && rows_ > 0)
        _apply_fixed_size();
}

void DeckWidget::set_margins(int left, int top, int right, int bottom) {
    margins_value_ = QMargins(left, top, right, bottom);
    grid_layout_->setContentsMargins(margins_value_);
    if (fixed_size_mode_ && rows_ > 0)
        _apply_fixed_size();
}

void DeckWidget::set_fixed_size_mode(bool fixed) {
    fixed_size_mode_ = fixed;
    if (fixed && rows_ > 0) {
        _apply_fixed_size();
        log()->debug("Fixed size mode enabled");
    } else {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        log()->debug("Fixed size mode disabled (stretching allowed)");
    }
}

void DeckWidget::_apply_fixed_size() {
    if (rows_ == 0 || columns_ == 0)
        return;
    const int width =
        columns_ * BUTTON_SIZE + (columns_ - 1) * spacing_value_ + margins_value_.left() + margins_value_.right();
    const int height =
        rows_ * BUTTON_SIZE + (rows_ - 1) * spacing_value_ + margins_value_.top() + margins_value_.bottom();
    setFixedSize(width, height);
    log()->debug("Fixed size applied: {}x{}", width, height);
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
    log()->info("Auto-detected grid size: {}x{} from {}", size.first, size.second, source);
    create_grid(size.first, size.second);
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

} // namespace keyvane
