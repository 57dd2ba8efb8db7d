/*
 * Lays out the keys, and on request the strip and dials, as one scaled block, and passes their
 * signals on as its own. create_grid builds the buttons and clear_grid removes them; without a
 * grid rows_ and columns_ are 0 and the info label fills the widget. Changes of grid, spacing,
 * margins, mode, station controls or widget size end in _relayout, which finds the key side,
 * places the children and reports new sizes. Measuring in layout_size and placing in _relayout use
 * the same rounded lengths, so they must be changed together.
 */
#include "gui/deck_widget.h"

#include "gui/deck_dial.h"
#include "gui/deck_strip.h"
#include "utils/logging.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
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
    // Rounds to the nearest pixel: a spacing of 10 for keys of 100 px is 10 * 100 / 80 = 12.5,
    // which becomes 13. At BUTTON_SIZE the length comes back unchanged.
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
    // minimumSizeHint asks the label for its height at a given width, which a QLabel answers only
    // when it wraps.
    info_label_->setWordWrap(true);
    // Grey and a little larger than the window's text; by palette and font rather than a style sheet, which would
    // cost the window's start a polish of its own.
    QPalette palette = info_label_->palette();
    palette.setColor(QPalette::WindowText, QColor(0x88, 0x88, 0x88));
    info_label_->setPalette(palette);
    QFont font;
    font.setPointSize(12);
    info_label_->setFont(font);
    log()->info("DeckWidget initialized (no grid yet)");
}

// The size is checked before anything is torn down, so a rejected one leaves the old grid in
// place.
void DeckWidget::create_grid(int rows, int columns) {
    if (rows <= 0 || columns <= 0) {
        log()->error("Invalid grid size: {}x{}", rows, columns);
        return;
    }
    // The keys go and come back in one step: the strip does not go meanwhile.
    rebuilding_ = true;
    // With an old grid present this emits grid_changed for the empty state, so a rebuild sends
    // that signal twice. rebuilding_ holds back only the report that the strip has lost its size.
    clear_grid();
    rebuilding_ = false;
    rows_ = rows;
    columns_ = columns;
    const int count = rows * columns;
    log()->info("Creating deck grid: {}x{} = {} buttons", rows, columns, count);
    info_label_->hide();
    buttons_.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        auto* button = new DeckButton(index, this);
        // The widget keeps the timing and the key side itself, so values set before this grid
        // existed reach its keys.
        button->set_timing(long_press_ms_, double_click_ms_);
        button->set_key_side(key_side_);
        connect(button, &DeckButton::single_clicked, this, &DeckWidget::_on_button_single_clicked);
        connect(button, &DeckButton::double_clicked, this, &DeckWidget::_on_button_double_clicked);
        connect(button, &DeckButton::right_clicked, this, &DeckWidget::_on_button_right_clicked);
        connect(button, &DeckButton::long_pressed, this, &DeckWidget::_on_button_long_pressed);
        connect(button, &DeckButton::focus_move_requested, this, &DeckWidget::_move_focus);
        buttons_.push_back(button);
        // Qt does not show a child added to a parent that is already visible; in a hidden parent
        // the new key appears along with it.
        if (isVisible())
            button->show();
    }
    _set_tab_order();
    if (strip_ && isVisible()) {
        strip_->show();
        for (DeckDial* dial : dials_)
            dial->show();
    }
    log()->info("✓ Deck grid created: {} buttons", count);
    if (fixed_size_mode_)
        _apply_fixed_size();
    updateGeometry();
    // Called directly because a widget whose size did not change gets no resize event, yet the new
    // keys still need their places.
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
        // The call may come from a slot that handles this very button's signal, so the button has
        // to live until control is back in the event loop.
        button->deleteLater();
    }
    // The list and the counts are emptied before _relayout and grid_changed, so the layout takes
    // its branch for no grid and listeners find no keys.
    buttons_.clear();
    rows_ = 0;
    columns_ = 0;
    info_label_->show();
    if (strip_) {
        strip_->hide();
        for (DeckDial* dial : dials_)
            dial->hide();
    }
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

// Gives null for an index outside the grid without the warning that _valid_index logs, so it can
// be used to probe.
DeckButton* DeckWidget::button(int key_index) const {
    if (key_index < 0 || key_index >= get_button_count())
        return nullptr;
    return buttons_[static_cast<std::size_t>(key_index)];
}

void DeckWidget::set_button_image(int key_index, const QPixmap& pixmap) {
    if (_valid_index(key_index))
        buttons_[static_cast<std::size_t>(key_index)]->set_image(pixmap);
}

// The image becomes a pixmap only after the index has passed the check. QPixmap belongs to the GUI
// thread, so this overload must be called there.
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

// A value of 0 or less keeps the present one: (600, 0) changes only the long press. Both are
// stored for keys made later and handed to the keys that exist.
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
    // The fixed size was worked out with the old spacing, so it is set again before _relayout
    // centres the keys in it.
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

// Fixing the size without a grid only records the mode and leaves the widget free to resize;
// create_grid applies the size once there is something to measure.
void DeckWidget::set_fixed_size_mode(bool fixed) {
    fixed_size_mode_ = fixed;
    if (fixed && rows_ > 0) {
        _apply_fixed_size();
        log()->debug("Fixed size mode enabled");
    } else {
        // setFixedSize set both limits, so both have to be lifted before the widget can follow its
        // window again.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        log()->debug("Fixed size mode disabled (keys follow the widget's size)");
    }
    updateGeometry();
    _relayout();
}

// Depends on the side passed in, not on key_side_ or the widget's present size, so _relayout can
// try out sides with it. Three rows of five keys at side 80, with spacing and margins of 10 and no
// strip, need 5 * 80 + 4 * 10 + 20 = 460 by 3 * 80 + 2 * 10 + 20 = 280 px.
QSize DeckWidget::layout_size(int side) const {
    if (rows_ == 0 || columns_ == 0)
        return {0, 0};
    const int spacing = scaled(spacing_value_, side);
    const int width = columns_ * side + (columns_ - 1) * spacing + scaled(margins_value_.left(), side) +
                      scaled(margins_value_.right(), side);
    const int height = rows_ * side + (rows_ - 1) * spacing + _station_height(side) +
                       scaled(margins_value_.top(), side) + scaled(margins_value_.bottom(), side);
    return {width, height};
}

// The height that strip and dials add below the keys, with a gap before each. For a grid 440 px
// wide and a spacing of 10 that is 10 + 55 + 10 plus the height of a dial. One dial stands for
// all, since height_for uses the diameter and the font but not the role; the caption's part of it
// does not scale with the side.
int DeckWidget::_station_height(int side) const {
    if (!strip_ || columns_ == 0)
        return 0;
    const int spacing = scaled(spacing_value_, side);
    const int grid_width = columns_ * side + (columns_ - 1) * spacing;
    const int strip_height = static_cast<int>(std::lround(static_cast<double>(grid_width) / DeckStrip::ASPECT));
    return spacing + strip_height + spacing + dials_.front()->height_for(scaled(DIAL_DIAMETER, side));
}

void DeckWidget::set_station_controls(bool shown) {
    // Asking for the present state does nothing, so strip and dials are not made twice and keep
    // their image and positions.
    if (shown == station_controls())
        return;
    if (shown) {
        strip_ = new DeckStrip(this);
        // Signals are connected straight to signals: taps and turns leave this widget with the
        // arguments they came with.
        connect(strip_, &DeckStrip::tapped, this, &DeckWidget::strip_tapped);
        const QString roles[DIAL_COUNT][2] = {
            {QStringLiteral("RX antenna"),
             QStringLiteral("turn to choose the receiving antenna; press to receive on the TX antenna again")},
            {QStringLiteral("Brightness"), QStringLiteral("turn to set the deck's brightness")},
        };
        for (int index = 0; index < DIAL_COUNT; ++index) {
            auto* dial = new DeckDial(index, roles[index][0], roles[index][1], this);
            connect(dial, &DeckDial::turned, this, &DeckWidget::dial_turned);
            connect(dial, &DeckDial::pressed, this, &DeckWidget::dial_pressed);
            dials_.push_back(dial);
        }
        const bool visible = isVisible() && rows_ > 0;
        strip_->setVisible(visible);
        for (DeckDial* dial : dials_)
            dial->setVisible(visible);
        _set_tab_order();
        log()->info("Deck layout with the strip and {} dials", DIAL_COUNT);
    } else {
        // Deleted later: a turn or tap being handled may have led here.
        std::vector<QWidget*> controls(dials_.begin(), dials_.end());
        controls.push_back(strip_);
        for (QWidget* control : controls) {
            // Nothing from the old controls may come through while they wait to be deleted.
            disconnect(control, nullptr, this, nullptr);
            control->hide();
            control->deleteLater();
        }
        // Strip and dials have to go together: _station_height takes the first dial whenever
        // strip_ is set.
        strip_ = nullptr;
        dials_.clear();
        log()->info("Deck layout with keys only");
    }
    if (fixed_size_mode_ && rows_ > 0)
        _apply_fixed_size();
    updateGeometry();
    _relayout();
    // Sent although rows and columns stay the same, because the set of controls around the keys
    // has changed.
    emit grid_changed();
}

DeckDial* DeckWidget::dial(int index) const {
    if (index < 0 || index >= static_cast<int>(dials_.size()))
        return nullptr;
    return dials_[static_cast<std::size_t>(index)];
}

// Without a strip the image is dropped, not kept: a strip made later starts empty until the next
// call.
void DeckWidget::set_screen_image(const QImage& image) {
    if (strip_)
        strip_->set_image(image);
}

// Has to run again after each change of keys or dials, since Qt appends new widgets to the end of
// the focus chain and rebuilt keys would come after the dials. Neighbours are linked in pairs, so
// with 15 keys key 14 is followed by dial 0.
void DeckWidget::_set_tab_order() {
    // Tab enters the grid at its first key, walks it in key order, then the dials.
    std::vector<QWidget*> order(buttons_.begin(), buttons_.end());
    order.insert(order.end(), dials_.begin(), dials_.end());
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void DeckWidget::_apply_fixed_size() {
    if (rows_ == 0 || columns_ == 0)
        return;
    const QSize size = layout_size(BUTTON_SIZE);
    setFixedSize(size);
    log()->debug("Fixed size applied: {}x{}", size.width(), size.height());
}

QSize DeckWidget::sizeHint() const {
    // Without a grid the widget asks for room for its caption, at least 200 x 60 px.
    if (rows_ == 0)
        return info_label_->sizeHint().expandedTo(QSize(200, 60));
    return layout_size(BUTTON_SIZE);
}

// In fixed mode the grid cannot shrink, so the minimum is the full reference size; otherwise it is
// the layout at the smallest key side. Without a grid the caption may wrap at 200 px, which keeps
// a long text from widening the window.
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
        // A default QSize is invalid and stands for having no strip. Comparing with it first means
        // the loss is reported once and not on each resize.
        if (screen_size_ != QSize() && !rebuilding_) {
            screen_size_ = QSize();
            emit screen_size_changed(screen_size_);
        }
        return;
    }
    int side = BUTTON_SIZE;
    if (!fixed_size_mode_) {
        // The largest side whose whole layout fits, within the key limits; below the minimum the grid keeps the
        // minimum and the window's minimum size keeps that from being cut off.
        const QSize reference = layout_size(BUTTON_SIZE);
        const double ratio = std::min(static_cast<double>(width()) / reference.width(),
                                      static_cast<double>(height()) / reference.height());
        // The ratio is only an estimate, since lengths are rounded one by one and the dial caption
        // does not scale. The search therefore starts one above it and steps down until the layout
        // fits. With the 460 x 280 reference in 700 x 420 the ratio is 1.5, so it starts at 121,
        // which needs a width of 695 but a height of 423; 120 needs 690 x 420 and fits.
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
    const int content_height = grid_height + _station_height(side);
    // In that example the keys span 660 px between margins of 15, which leaves 10 px to share, so
    // x0 = 15 + 5 = 20. When the grid is larger than its room, max keeps it at the margin and it
    // runs over on the right.
    const int x0 = left + std::max(0, (width() - left - right - grid_width) / 2);
    const int y0 = top + std::max(0, (height() - top - bottom - content_height) / 2);
    // Compared before key_side_ is overwritten; the signal itself waits until everything is in
    // place.
    const bool changed = side != key_side_;
    key_side_ = side;
    for (int index = 0; index < get_button_count(); ++index) {
        DeckButton* key = buttons_[static_cast<std::size_t>(index)];
        key->set_key_side(side);
        // Keys are numbered row by row: with five columns, key 7 is in row 1, column 2, both
        // counted from 0.
        key->move(x0 + (index % columns_) * (side + spacing), y0 + (index / columns_) * (side + spacing));
    }
    QSize screen;
    if (strip_) {
        // The strip as wide as the keys at the deck's 8:1; each dial centred under its half of the strip.
        screen = QSize(grid_width, static_cast<int>(std::lround(static_cast<double>(grid_width) / DeckStrip::ASPECT)));
        const int strip_top = y0 + grid_height + spacing;
        strip_->setGeometry(x0, strip_top, screen.width(), screen.height());
        const int dial_top = strip_top + screen.height() + spacing;
        for (std::size_t index = 0; index < dials_.size(); ++index) {
            DeckDial* dial = dials_[index];
            // This resizes the dial, so it must come before dial->width() is used for centring.
            dial->set_knob_diameter(scaled(DIAL_DIAMETER, side));
            // Centres lie at odd multiples of half a dial's share: with two dials under 440 px, at
            // 110 and 330 from x0.
            const int centre = x0 + grid_width * (2 * static_cast<int>(index) + 1) / (2 * DIAL_COUNT);
            dial->move(centre - dial->width() / 2, dial_top);
        }
    }
    const bool screen_changed = screen != screen_size_;
    screen_size_ = screen;
    // One signal at most goes out. A new key side takes precedence even when the strip changed as
    // well, so whoever draws for the strip has to act on both signals. Both sizes are stored by
    // now, and a slot that reads them back gets the new values.
    if (changed) {
        log()->debug("Deck keys now {} px (images {} px)", side, key_size());
        emit key_size_changed(key_size());
    } else if (screen_changed) {
        log()->debug("Deck strip now {}x{} px", screen.width(), screen.height());
        emit screen_size_changed(screen);
    }
}

// Movement stops at the edges and does not wrap. In three rows of five, Down from key 7 goes to
// row 2, column 2, which is key 12; Right from key 4 stays on key 4. Arrows never lead from the
// keys to the dials.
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

// The first size present wins: physical deck, then server layout, then config, then 3 x 5.
// Presence is all that is tested here: if the chosen size is not positive, create_grid rejects it
// and the next source is not tried.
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

// This and the three relays below pass the key's index on unchanged. clear_grid disconnects old
// buttons, so an index arriving here belongs to the present grid.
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
