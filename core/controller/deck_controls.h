// The deck's controls besides its keys and its screen: the station screen of the strip or the Neo's info bar (and of
// the on-screen strip), the dials of the Stream Deck + and + XL (and the two on-screen dials), the Neo's touch
// sensors and their lights, sleep after a time without a press, and the lock. Owned by the application controller,
// which hands it what it needs at each call through its Host; used on the GUI thread, except its PressGate, which
// the deck's reading thread asks about every key press. Its deadlines (the dial's rest, the sensor's hold, the
// LOCKED flash, sleep) run on the GUI thread against an injectable clock, so tests advance time instead of sleeping.
#pragma once

#include "core/button_handler.h"
#include "core/controller/server_session.h"
#include "core/controller/station_screen.h"
#include "core/deck_input.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QSize>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QTimer;

namespace keyvane {

class ConfigManager;
class ControllerView;
class DeckManager;
class DeckPainter;

// Decides on the deck's reading thread whether a key press goes on to the session: the first press on a dimmed
// deck only wakes it, and a locked deck lets no press through. A release goes on only when its press did. What it
// holds back it tells the deck controls (through a sink that hands it to the GUI thread). Shared by the controls and
// the deck's key receiver; any thread.
class PressGate {
public:
    enum class Note { Woken, Activity, Refused };
    // Called on the deck's reading thread; must only hand the note or the input over.
    using Sink = std::function<void(Note note, int key)>;
    using InputSink = std::function<void(const DeckInput& input)>;

    // Whether the key event goes on to the session. Reading thread.
    bool admit_key(int key, bool pressed);
    // Whether the deck was dimmed; it is not from now on (the caller wakes it). Any thread.
    bool take_dimmed() { return dimmed_.exchange(false); }
    void set_dimmed(bool dimmed) { dimmed_ = dimmed; }
    bool dimmed() const { return dimmed_; }
    void set_locked(bool locked) { locked_ = locked; }
    bool locked() const { return locked_; }
    // Both cleared by an empty pair; once set_sinks has returned, the old ones are not called any more.
    void set_sinks(Sink sink, InputSink input_sink);
    // Hands a dial, strip or sensor event to the input sink. Reading thread.
    void forward(const DeckInput& input);

private:
    std::atomic<bool> dimmed_{false};
    std::atomic<bool> locked_{false};
    std::mutex mutex_; // guards the fields below
    Sink sink_;
    InputSink input_sink_;
    std::array<bool, 64> admitted_{}; // the keys whose press went on and whose release is still to come
};

class DeckControls : public QObject {
    Q_OBJECT

public:
    using Clock = GestureClock;
    using time_point = Clock::time_point;

    // The first dial's candidate is sent once the turning has rested this long.
    static constexpr std::chrono::milliseconds DIAL_REST{300};
    // The right sensor held this long locks or unlocks.
    static constexpr std::chrono::milliseconds SENSOR_HOLD{1000};
    // A refused key shows LOCKED this long.
    static constexpr std::chrono::milliseconds LOCKED_FLASH{1000};
    // A word on the strip ("locked", "offline") stays this long.
    static constexpr std::chrono::milliseconds NOTICE_TIME{2000};
    // Brightness of a dimmed deck, percent (never above the configured one): low, not black.
    static constexpr int DIM_BRIGHTNESS = 10;
    // Percent per click of the second dial.
    static constexpr int BRIGHTNESS_STEP = 5;
    // What the status bar says when a press on a locked deck is refused.
    static constexpr const char* LOCKED_TEXT = "The deck is locked: nothing switched (View > Lock the deck)";

    // What the controls see of the controller, asked at each call.
    struct Scene {
        ServerSession* session = nullptr; // the current session, if any
        DeckManager* deck = nullptr;      // the deck in use, if any
        bool live = false;                // the keys show the live look
    };
    struct Host {
        std::function<Scene()> scene;
        // Draws the key's normal look again on both decks.
        std::function<void(int key)> repaint_key;
    };

    DeckControls(ConfigManager& config, ControllerView& view, DeckPainter& painter, Host host,
                 QObject* parent = nullptr);
    ~DeckControls() override;
    DeckControls(const DeckControls&) = delete;
    DeckControls& operator=(const DeckControls&) = delete;

    // The clock the deadlines are measured on (tests put their own in).
    void set_clock(std::shared_ptr<Clock> clock);
    const std::shared_ptr<PressGate>& gate() const { return gate_; }
    // The key and input receivers of a newly bound deck: its key presses pass the gate on the reading thread on
    // their way to the session, and its dials, strip and sensors come here on the GUI thread.
    void bind(DeckManager& deck, std::weak_ptr<ServerSession> session);

    // The screens: redrawn when the picture changed (or always, `force`). The controller calls it wherever the info
    // bar is drawn.
    void refresh(bool force = false);
    // A deck was taken over (plugged in, re-enumerated, reselected): its screen, sensor lights and brightness anew.
    void deck_changed();
    // The theme changed: the screens in its colours.
    void theme_changed();
    // Why the last connection attempt failed (None: nothing wrong yet), or that the connection ended.
    void set_link_problem(ConnectFailure failure, bool lost = false);
    // The settings were applied: the sleep time may have changed, and the brightness was set anew.
    void settings_applied();

    // Physical deck input besides the keys. GUI thread.
    void input(const DeckInput& input);
    // The on-screen deck: a key press (false: refused, the deck is locked), the dials and the strip.
    bool admit_onscreen_press(int key);
    void onscreen_dial_turned(int dial, int steps);
    void onscreen_dial_pressed(int dial);
    void onscreen_strip_tapped();

    void set_locked(bool locked);
    bool locked() const { return gate_->locked(); }
    bool dimmed() const { return gate_->dimmed(); }
    // The RX antenna the first dial shows and has not sent yet.
    std::optional<int> candidate() const;
    // The picture the screens show now.
    StationPicture picture() const { return _picture(); }

    // Acts on every deadline the clock has reached. Called by the controls' timer; tests call it after moving
    // their clock.
    void run_due();
    std::optional<time_point> next_deadline() const;

private:
    enum class Origin { Deck, OnScreen };
    // Whether a press from `origin` may act (it is not the first on a dimmed deck); counts as activity.
    bool _wake_or_pass(Origin origin);
    void _activity();
    void _wake();
    void _dim();
    void _on_gate(PressGate::Note note, int key);
    void _dial_turned(int dial, int steps, Origin origin);
    void _dial_pressed(int dial, Origin origin);
    void _sensor(int sensor, bool pressed);
    void _step_candidate(int steps);
    void _send_candidate();
    void _rx_back_to_tx();
    void _step_brightness(int steps);
    // A refused press: the status bar says so, a key shows LOCKED for a moment (deck or on-screen).
    void _refuse(std::optional<int> key, Origin origin);
    void _notice(const std::string& text, int cell);
    // Queues a gesture on the session; false (and the status bar says why) when it cannot go.
    bool _post(std::function<void(ButtonHandler&)> task);
    void _apply_sensor_lights(bool force);
    StationPicture _picture() const;
    void _arm();
    int _dim_after_minutes() const;

    ConfigManager& config_;
    ControllerView& view_;
    DeckPainter& painter_;
    Host host_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<PressGate> gate_;
    QTimer* timer_;
    std::unique_ptr<StationScreen> screen_;
    ConnectFailure problem_ = ConnectFailure::None;
    bool lost_ = false; // the connection ended (rather than an attempt failing)

    // The first dial's candidate and when it is sent.
    struct Candidate {
        int antenna_id = 0;
        std::string name;
        time_point rest;
    };
    std::optional<Candidate> candidate_;
    std::optional<time_point> brightness_save_; // the second dial's value is saved once the turning rests
    std::optional<time_point> sensor_hold_;     // the right sensor went down then
    std::optional<time_point> notice_end_;
    std::string notice_;
    int notice_cell_ = 0;
    std::map<int, time_point> locked_keys_; // keys showing LOCKED, until then
    time_point last_activity_;

    // What each screen shows, so an unchanged picture is not drawn again.
    struct Shown {
        StationPicture picture;
        QSize size;
    };
    std::optional<Shown> deck_shown_;
    std::optional<Shown> onscreen_shown_;
    std::optional<QColor> sensor_color_;
};

} // namespace keyvane
