// Helpers for the widget tests (app tests only; header-only because the support library has no Widgets):
// the one QApplication, real mouse and key input through QTest's window functions (the path a desktop event
// takes: hit testing, context menu requests, shortcuts), a recorder for signals with one int, and pre-answering of
// modal dialogs so that no test ever waits on a box.
#pragma once

#include "support/wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#if KEYVANE_HAVE_QTEST
#include <QTest>
#else
// A Qt without its test library: the window-system entry points that QTest feeds, exported by QtGui.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow* window, const QPointF& local, const QPointF& global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers mods, int timestamp);
Q_GUI_EXPORT void qt_handleKeyEvent(QWindow* window, QEvent::Type t, int k, Qt::KeyboardModifiers mods,
                                    const QString& text, bool autorep, ushort count);
QT_END_NAMESPACE
#endif

#include <functional>
#include <vector>

namespace keyvane::test {

// The offscreen platform's remark on every window shown; it says nothing about the code under test.
inline QtMessageHandler previous_message_handler = nullptr;
inline void quiet_platform_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints")))
        return;
    if (previous_message_handler)
        previous_message_handler(type, context, message);
}

// Created on first use and kept to the end of the process.
inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "keyvane_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        previous_message_handler = qInstallMessageHandler(quiet_platform_messages);
        return created;
    }();
    return *app;
}

// Put first among a fixture's members, so the application exists before any widget member is built.
struct QtAppGuard {
    QtAppGuard() { qt_app(); }
};

#if !KEYVANE_HAVE_QTEST
// Milliseconds since the first input event; strictly increasing, so Qt sees real intervals between clicks.
inline int input_timestamp() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    static qint64 last = 0;
    qint64 now = clock.elapsed() + 1000;
    if (now <= last)
        now = last + 1;
    last = now;
    return static_cast<int>(now);
}
#endif

// A press or a release of `button` at the widget's centre (or `pos`), delivered through its top-level window,
// which must be shown.
inline void mouse_event(QWidget* widget, QEvent::Type type, Qt::MouseButton button, QPoint pos = QPoint(-1, -1)) {
    // Widgets added since the last event loop pass are shown and laid out by posted events: deliver those first
    // (posted events only, no timers), so the event lands on the widget meant.
    QCoreApplication::sendPostedEvents();
    if (pos == QPoint(-1, -1))
        pos = widget->rect().center();
    QWidget* top = widget->window();
    const QPoint local = widget->mapTo(top, pos);
#if KEYVANE_HAVE_QTEST
    if (type == QEvent::MouseButtonPress)
        QTest::mousePress(top->windowHandle(), button, Qt::NoModifier, local);
    else
        QTest::mouseRelease(top->windowHandle(), button, Qt::NoModifier, local);
#else
    const QPoint global = widget->mapToGlobal(pos);
    const Qt::MouseButtons state = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    qt_handleMouseEvent(top->windowHandle(), local, global, state, button, type, Qt::NoModifier, input_timestamp());
#endif
}

inline void mouse_click(QWidget* widget, Qt::MouseButton button = Qt::LeftButton) {
    mouse_event(widget, QEvent::MouseButtonPress, button);
    mouse_event(widget, QEvent::MouseButtonRelease, button);
}

// A key press and release through the window, as the keyboard would give it (shortcuts included). The window
// must be the active one for window-wide shortcuts: see activate().
inline void key_click(QWidget* window, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
#if KEYVANE_HAVE_QTEST
    QTest::keyClick(window->windowHandle(), static_cast<Qt::Key>(key), mods);
#else
    qt_handleKeyEvent(window->windowHandle(), QEvent::KeyPress, key, mods, QString(), false, 1);
    qt_handleKeyEvent(window->windowHandle(), QEvent::KeyRelease, key, mods, QString(), false, 1);
#endif
}

// Shows the window and waits until it is the active window.
inline bool activate(QWidget* window) {
    window->show();
    window->activateWindow();
    window->raise();
    return wait_until([&] { return QApplication::activeWindow() == window; });
}

// Records the arguments of a signal carrying one int, and when each arrived.
class IntSignalRecorder {
public:
    struct Hit {
        int value;
        qint64 at_ms; // on the recorder's clock
    };

    template <typename Sender, typename Signal>
    IntSignalRecorder(Sender* sender, Signal signal) {
        clock_.start();
        QObject::connect(sender, signal, &context_, [this](int v) { hits_.push_back({v, clock_.elapsed()}); });
    }

    const std::vector<Hit>& hits() const { return hits_; }
    int count() const { return static_cast<int>(hits_.size()); }
    qint64 now() const { return clock_.elapsed(); }
    void clear() { hits_.clear(); }

private:
    QObject context_;
    QElapsedTimer clock_;
    std::vector<Hit> hits_;
};

// Arranges that the next modal widget to open is handed to `answer` (which must close it) from the event loop,
// so that the code under test can call exec() without blocking the test. Should `answer` leave it open, or no
// modal widget appear within the deadline, any modal widget still open is rejected so that nothing hangs.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> answer, int deadline_ms = 5000)
        : answer_(std::move(answer)), deadline_ms_(deadline_ms) {
        clock_.start();
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    ~ModalAnswer() { timer_.stop(); }

    bool answered() const { return answered_; }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!answered_ && modal) {
            answered_ = true;
            answer_(modal);
            answered_at_ = clock_.elapsed();
            return;
        }
        const bool too_late =
            answered_ ? clock_.elapsed() - answered_at_ > deadline_ms_ : clock_.elapsed() > deadline_ms_;
        if (too_late) {
            if (QWidget* left = QApplication::activeModalWidget())
                left->close();
            timer_.stop();
        }
    }

    std::function<void(QWidget*)> answer_;
    int deadline_ms_;
    QTimer timer_;
    QElapsedTimer clock_;
    bool answered_ = false;
    qint64 answered_at_ = 0;
};

} // namespace keyvane::test
