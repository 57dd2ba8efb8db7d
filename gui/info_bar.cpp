#include "gui/info_bar.h"

#include "utils/logging.h"
#include "utils/text_safety.h"

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMargins>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPolygonF>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <optional>
#include <string>

namespace keyvane {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("info_bar");
    return logger;
}

// The toggle button follows the system palette, so the bar suits light and dark desktops: a rounded box (a 1 px
// border in the palette's mid tone, 4 px corners) filled with the button colour, lighter under the pointer and
// darker while pressed, with a filled triangle pointing down (the deck is shown and the button hides it) or up. The
// button paints itself: no widget of the window has a style sheet or a font of its own for this.
class ToggleButton : public QPushButton {
public:
    explicit ToggleButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setAttribute(Qt::WA_Hover); // repainted as the pointer comes and goes
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        const QColor fill = isDown() || isChecked() ? colours.color(QPalette::Dark)
                            : underMouse()          ? colours.color(QPalette::Light)
                                                    : colours.color(QPalette::Button);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(colours.color(QPalette::Mid), 1.0));
        painter.setBrush(fill);
        painter.drawRoundedRect(box, CORNER, CORNER);

        // The triangle where the bold 12 pt glyph of the arrow used to sit: 12.2 px a side, a little left of the
        // middle and a little below it.
        const double left = width() / 2.0 - 0.4 - ARROW / 2.0;
        const double top = height() / 2.0 - 4.5;
        const bool up = text() == QStringLiteral("\u25B2");
        QPolygonF arrow;
        if (up)
            arrow << QPointF(left, top + ARROW) << QPointF(left + ARROW, top + ARROW)
                  << QPointF(left + ARROW / 2.0, top);
        else
            arrow << QPointF(left, top) << QPointF(left + ARROW, top) << QPointF(left + ARROW / 2.0, top + ARROW);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        painter.drawPolygon(arrow);

        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = rect().adjusted(3, 3, -3, -3);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }

private:
    static constexpr double CORNER = 4.0; // px
    static constexpr double ARROW = 12.2; // px
};

// The line: 11 pt, with 8 px left and right of it and 6 px above and below, in the window's text colour. A line
// that is not live is grey and italic: readable, but plainly not the state of this moment.
constexpr int LINE_POINT_SIZE = 11;
constexpr QMargins LINE_MARGINS(8, 6, 8, 6);
const QColor NOT_LIVE_COLOR(0x88, 0x88, 0x88);

constexpr int TOGGLE_SIDE = 30;      // px
constexpr int LABEL_MIN_WIDTH = 120; // px: the line is cut with an ellipsis below its full width
constexpr int LABEL_PADDING = 16;    // px, left and right padding of the label together
// A typical line: what a window fitted to a small deck must still show in full.
const char* const TYPICAL_LINE = "TX: Stack Hi  |  RX: Beverage N  |  14.000 - 14.350 MHz";

QString antenna_part(const char* label, const std::optional<int>& id, const std::optional<QString>& name) {
    // A name is shown without the controls that would turn it (or the line) around; one made of nothing else
    // counts as none.
    const QString shown = name ? isolated_name(*name) : QString();
    if (id && !shown.isEmpty())
        return QStringLiteral("%1: %2").arg(QLatin1String(label), shown);
    return QStringLiteral("%1: N/A").arg(QLatin1String(label));
}

QString mhz(double khz) { return QString::number(khz / 1000.0, 'f', 3); }

std::string raw(const std::optional<QString>& v) { return v ? v->toStdString() : std::string("None"); }
std::string raw(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("None"); }

// The line in its parts, so that a narrow bar can shorten the antenna names before anything else: the RX antenna
// and the band stay in view.
struct LineParts {
    QString prefix; // "(last known)  " or empty
    QString tx_label, rx_label;
    QStringList tx, rx; // empty: "N/A"
    QString band;

    // The line with every name cut to `max_chars` characters (an ellipsis marks a cut); -1 leaves them whole.
    QString separator = QStringLiteral("  |  ");

    QString names(const QStringList& list, int max_chars) const {
        if (list.isEmpty())
            return QStringLiteral("N/A");
        QStringList cut;
        for (QString name : list) {
            // An isolated name is cut inside its isolation marks, so that the mark closing it stays.
            const bool isolated = name.size() >= 2 && name.front() == QChar(0x2068) && name.back() == QChar(0x2069);
            if (isolated)
                name = name.mid(1, name.size() - 2);
            // A cut saves room only where it drops two characters or more for the ellipsis.
            if (max_chars >= 0 && name.size() > max_chars + 1)
                name = name.left(max_chars) + QChar(0x2026);
            cut << (isolated ? QChar(0x2068) + name + QChar(0x2069) : name);
        }
        return cut.join(QStringLiteral(" + "));
    }
    QString tx_part(int max_chars) const { return prefix + tx_label + names(tx, max_chars); }
    // Everything after the TX part.
    QString tail(int max_chars) const { return separator + rx_label + names(rx, max_chars) + separator + band; }
    QString compose(int max_chars) const { return tx_part(max_chars) + tail(max_chars); }
    int longest_name() const {
        qsizetype longest = 0;
        for (const QStringList* list : {&tx, &rx})
            for (const QString& name : *list)
                longest = std::max(longest, name.size());
        return static_cast<int>(longest);
    }
};

// The label keeps the whole line and shows as much of it as its width allows: names shortened first, then the
// line cut with an ellipsis.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

    void set_full_text(const QString& text) {
        full_ = text;
        parts_.reset();
        _update();
    }
    // The line the bar starts with, shown whole until the label is first laid out: measured then, at its first
    // resize, rather than now, while the fonts may still be loading.
    void set_initial_text(const QString& text) {
        full_ = text;
        parts_.reset();
        setText(text);
    }
    void set_parts(const LineParts& parts) {
        parts_ = parts;
        full_ = parts.compose(-1);
        _update();
    }
    QSize minimumSizeHint() const override { return QSize(LABEL_MIN_WIDTH, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        return QSize(fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + LABEL_PADDING,
                     QLabel::sizeHint().height());
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        _update();
    }

private:
    void _update() {
        const int room = std::max(0, contentsRect().width() - LABEL_PADDING);
        const QFontMetrics metrics = fontMetrics();
        // The line begins half an "x" inside its margin, as a label with a frame or padding indents its text.
        if (const int indent = metrics.horizontalAdvance(QLatin1Char('x')) / 2; indent != this->indent())
            setIndent(indent);
        const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= room; };
        QString line = full_;
        if (parts_ && !fits(line)) {
            // Names down to their first few characters: "Beverage North" reads as "Bev…" before the band goes.
            for (int chars = parts_->longest_name() - 1; chars >= MIN_NAME_CHARS; --chars) {
                line = parts_->compose(chars);
                if (fits(line))
                    break;
            }
            // Then tighter separators and labels, and at last the TX side alone is cut: RX and band stay.
            if (!fits(line)) {
                LineParts tight = *parts_;
                tight.separator = QStringLiteral(" | ");
                tight.tx_label = QStringLiteral("TX ");
                tight.rx_label = QStringLiteral("RX ");
                line = tight.compose(MIN_NAME_CHARS);
                if (!fits(line)) {
                    const QString tail = tight.tail(MIN_NAME_CHARS);
                    const int tx_room = room - metrics.horizontalAdvance(tail);
                    if (tx_room > metrics.horizontalAdvance(QStringLiteral("TX\u2026")))
                        line = metrics.elidedText(tight.tx_part(MIN_NAME_CHARS), Qt::ElideRight, tx_room) + tail;
                    else // the TX side gives way (it stays in the tool tip)
                        line = tail.mid(tight.separator.size());
                }
            }
        }
        const QString shown = metrics.elidedText(line, Qt::ElideRight, room);
        setText(shown);
        setToolTip(shown == full_ ? QString() : full_);
    }

    static constexpr int MIN_NAME_CHARS = 3;
    QString full_;
    std::optional<LineParts> parts_;
};

// The lock mark: a padlock drawn with the painter (no font has to have a glyph for it) and the word "Locked", both
// in the window's text colour, so they follow the theme.
class LockMark : public QWidget {
public:
    explicit LockMark(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("lock_mark"));
        setAccessibleName(QStringLiteral("Deck locked"));
        setToolTip(QStringLiteral("The deck is locked: no press on either deck switches anything (View > Lock the "
                                  "deck)"));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        QFont bold = font();
        bold.setBold(true);
        setFont(bold);
    }

    QSize sizeHint() const override {
        const QFontMetrics metrics = fontMetrics();
        return QSize(PADDING + _lock_width() + GAP + metrics.horizontalAdvance(QLatin1String(WORD)) + PADDING,
                     metrics.height() + 2 * PADDING);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr const char* WORD = "Locked";

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(QPalette::WindowText);
        const QFontMetrics metrics = fontMetrics();
        // The padlock as tall as a capital letter and a half, centred on the line.
        const double body_height = metrics.capHeight() * 0.9;
        const double width = _lock_width();
        const double shackle_height = body_height * 0.8;
        const double top = (height() - body_height - shackle_height) / 2.0;
        const QRectF body(PADDING, top + shackle_height, width, body_height);
        const double pen = std::max(1.5, width / 6.0);
        painter.setPen(QPen(ink, pen, Qt::SolidLine, Qt::FlatCap));
        painter.setBrush(Qt::NoBrush);
        const double inset = width * 0.22;
        QPainterPath shackle;
        const QRectF arc(body.left() + inset, top + pen / 2, width - 2 * inset, shackle_height * 1.4);
        shackle.moveTo(arc.left(), body.top());
        shackle.lineTo(arc.left(), arc.center().y());
        shackle.arcTo(arc, 180, -180);
        shackle.lineTo(arc.right(), body.top());
        painter.drawPath(shackle);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawRoundedRect(body, width / 8.0, width / 8.0);
        // The keyhole in the window's own colour.
        painter.setBrush(palette().color(QPalette::Window));
        const double hole = width / 5.0;
        painter.drawEllipse(QPointF(body.center().x(), body.top() + body_height * 0.42), hole / 2, hole / 2);
        painter.setPen(ink);
        painter.drawText(QRect(PADDING + static_cast<int>(width) + GAP, 0, this->width(), height()),
                         Qt::AlignLeft | Qt::AlignVCenter, QLatin1String(WORD));
    }

private:
    int _lock_width() const { return std::max(8, static_cast<int>(fontMetrics().capHeight() * 0.85)); }

    static constexpr int PADDING = 3; // px
    static constexpr int GAP = 4;     // px between the padlock and the word
};

} // namespace

InfoBar::InfoBar(QWidget* parent)
    : QWidget(parent), info_label_(new ElidingLabel(this)),
      toggle_button_(new ToggleButton(QStringLiteral("\u25BC"), this)), lock_mark_(new LockMark(this)),
      full_text_(QString::fromUtf8(EMPTY_TEXT)) {
    log()->debug("Initializing InfoBar...");
    setObjectName(QStringLiteral("info_bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    info_label_->setObjectName(QStringLiteral("info_label"));
    // The antenna names come from the server: shown as the text they are, never as rich text (whose <img> would
    // read any local file, /dev/zero included, on the GUI thread).
    info_label_->setTextFormat(Qt::PlainText);
    info_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    info_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont line_font;
    line_font.setPointSize(LINE_POINT_SIZE);
    info_label_->setFont(line_font);
    info_label_->setContentsMargins(LINE_MARGINS);
    // In the window's text colour: inside the tool bar a label would take the button text's.
    info_label_->setForegroundRole(QPalette::WindowText);
    layout->addWidget(info_label_, 1);
    lock_mark_->hide();
    layout->addWidget(lock_mark_);

    toggle_button_->setObjectName(QStringLiteral("deck_toggle_button"));
    toggle_button_->setToolTip(QStringLiteral("Toggle Stream Deck visibility (Ctrl+D)"));
    toggle_button_->setFixedSize(TOGGLE_SIDE, TOGGLE_SIDE);
    layout->addWidget(toggle_button_);
    connect(toggle_button_, &QPushButton::clicked, this, &InfoBar::_on_toggle_clicked);

    static_cast<ElidingLabel*>(info_label_)->set_initial_text(full_text_);
    log()->debug("InfoBar initialized with toggle button");
}

void InfoBar::_set_line(const QString& text, bool live) {
    full_text_ = text;
    if (live != live_) {
        live_ = live;
        QFont font = info_label_->font();
        font.setItalic(!live);
        info_label_->setFont(font);
        QPalette palette; // live: the window's colours, whatever they become
        if (!live)
            palette.setColor(QPalette::WindowText, NOT_LIVE_COLOR);
        info_label_->setPalette(palette);
    }
    static_cast<ElidingLabel*>(info_label_)->set_full_text(text);
    updateGeometry();
}

void InfoBar::update_info(std::optional<int> tx_id, std::optional<QString> tx_name, std::optional<int> rx_id,
                          std::optional<QString> rx_name, std::optional<double> lower_freq_khz,
                          std::optional<double> upper_freq_khz) {
    QString freq = QStringLiteral("N/A");
    if (lower_freq_khz && upper_freq_khz)
        freq = QStringLiteral("%1 - %2").arg(mhz(*lower_freq_khz), mhz(*upper_freq_khz));
    _set_line(antenna_part("TX", tx_id, tx_name) + QStringLiteral("  |  ") + antenna_part("RX", rx_id, rx_name) +
                  QStringLiteral("  |  ") + freq,
              true);
    log()->debug("InfoBar updated: TX={}, RX={}, Freq={}-{} kHz", raw(tx_name), raw(rx_name), raw(lower_freq_khz),
                 raw(upper_freq_khz));
}

void InfoBar::show_summary(const InfoSummary& summary) {
    const bool has_band = summary.lower_khz && summary.upper_khz;
    const auto any_name = [](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
    };
    const bool known = has_band || any_name(summary.tx_names) || any_name(summary.rx_names);
    if (!summary.live && !known) {
        _set_line(QLatin1String(UNKNOWN_TEXT), false);
        log()->debug("InfoBar: state unknown (not connected)");
        return;
    }
    LineParts parts;
    parts.band = has_band ? QStringLiteral("%1 - %2 MHz").arg(mhz(*summary.lower_khz), mhz(*summary.upper_khz))
                          : QStringLiteral("N/A");
    parts.tx_label = QStringLiteral("TX: ");
    parts.rx_label = QStringLiteral("RX: ");
    // Names without the controls that would turn them (or the line) around; one made of nothing else is none.
    for (const std::string& name : summary.tx_names)
        if (const QString safe = isolated_name(QString::fromStdString(name)); !safe.isEmpty())
            parts.tx << safe;
    for (const std::string& name : summary.rx_names)
        if (const QString safe = isolated_name(QString::fromStdString(name)); !safe.isEmpty())
            parts.rx << safe;
    // In front, so that it stays in view when a long line is cut.
    if (!summary.live)
        parts.prefix = QLatin1String(LAST_KNOWN_MARK) + QStringLiteral("  ");
    const QString line = parts.compose(-1);
    _set_line(line, summary.live);
    static_cast<ElidingLabel*>(info_label_)->set_parts(parts);
    log()->debug("InfoBar summary: {}", line.toStdString());
}

int InfoBar::readable_width() const {
    const int typical = info_label_->fontMetrics().horizontalAdvance(QLatin1String(TYPICAL_LINE));
    const auto* layout = this->layout();
    const int spacing = layout ? std::max(0, layout->spacing()) : 0;
    const int mark = locked_ ? lock_mark_->sizeHint().width() + spacing : 0;
    return typical + LABEL_PADDING + spacing + mark + TOGGLE_SIDE;
}

QSize InfoBar::minimumSizeHint() const {
    const auto* layout = this->layout();
    const int spacing = layout ? std::max(0, layout->spacing()) : 0;
    const int mark = locked_ ? lock_mark_->sizeHint().width() + spacing : 0;
    return QSize(LABEL_MIN_WIDTH + spacing + mark + TOGGLE_SIDE,
                 std::max(info_label_->minimumSizeHint().height(), TOGGLE_SIDE));
}

void InfoBar::set_locked(bool locked) {
    if (locked == locked_)
        return;
    locked_ = locked;
    lock_mark_->setVisible(locked);
    updateGeometry();
    log()->debug("InfoBar lock mark {}", locked ? "shown" : "hidden");
}

void InfoBar::update_toggle_button(bool deck_visible) {
    if (deck_visible) {
        toggle_button_->setText(QStringLiteral("\u25BC"));
        toggle_button_->setToolTip(QStringLiteral("Hide Stream Deck (Ctrl+D)"));
    } else {
        toggle_button_->setText(QStringLiteral("\u25B2"));
        toggle_button_->setToolTip(QStringLiteral("Show Stream Deck (Ctrl+D)"));
    }
    log()->debug("Toggle button updated: deck_visible={}", deck_visible);
}

void InfoBar::clear() {
    _set_line(QString::fromUtf8(EMPTY_TEXT), true);
    log()->debug("InfoBar cleared");
}

void InfoBar::_on_toggle_clicked() {
    log()->debug("Deck visibility toggle button clicked");
    emit deck_visibility_toggled();
}

} // namespace keyvane
