/*
 * Decides what presses, dials, strip touches and sensors on the physical deck and its on-screen
 * twin may do, and keeps the station screen and sensor lights in step with link, lock and sleep.
 * Physical input arrives on the deck's reading thread, passes the PressGate and is queued to the
 * GUI thread, where the rest runs; admitted keys go straight on to the session. Handlers set
 * deadlines (resting dial, delayed save, sensor hold, notice, lock flash, sleep) that share one
 * single-shot timer: _arm starts it for the earliest, and run_due carries out what is due and arms
 * again.
 */
#include "core/controller/deck_controls.h"

#include "core/config_manager.h"
#include "core/controller/controller_view.h"
#include "core/controller/deck_painter.h"
#include "core/deck_manager.h"
#include "core/state_manager.h"
#include "core/theme_manager.h"
#include "utils/gui_thread.h"
#include "utils/image_renderer.h"
#include "utils/logging.h"

#include <QTimer>

#include <algorithm>
#include <climits>

namespace keyvane {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("deck_controls");
    return logger;
}

// The link problem in a few words, for the screen.
std::string reason_text(ConnectFailure problem, bool lost) {
    // A lost connection is named as such whatever the failure code says; the code counts only for
    // a link that was not lost.
    if (lost)
        return "connection lost";
    switch (problem) {
    case ConnectFailure::None:
    case ConnectFailure::Cancelled:
        return "connecting";
    case ConnectFailure::NoAnswer:
        return "no answer";
    case ConnectFailure::Refused:
        return "refused";
    case ConnectFailure::HostNotFound:
        return "name not found";
    case ConnectFailure::Unreachable:
        return "unreachable";
    // Leaves the switch for the general text below it.
    case ConnectFailure::Other:
        break;
    }
    return "cannot connect";
}

const QColor SENSOR_LIVE(0, 255, 0);
const QColor SENSOR_OFFLINE(255, 0, 0);
const QColor SENSOR_OFF(0, 0, 0);

} // namespace

// ---- the gate --------------------------------------------------------------------------------------------------

bool PressGate::admit_key(int key, bool pressed) {
    // The lock makes the decision, its record in admitted_ and the note to the sink one step. The
    // sink runs with the mutex held, so it must not call back into the gate's locking methods; the
    // installed sinks only queue.
    std::lock_guard lock(mutex_);
    const bool tracked = key >= 0 && key < static_cast<int>(admitted_.size());
    if (!pressed) {
        // An index outside the table has no remembered press, so its release is judged by the
        // state at this moment.
        if (!tracked)
            return !dimmed_ && !locked_;
        // A release follows the fate of its press, even if the deck was locked or woken in
        // between. Example: the press that wakes the deck stores false, so its release is held
        // back too and the session sees neither half. Resetting the entry also stops a second
        // release without a new press.
        return std::exchange(admitted_[key], false);
    }
    Note note = Note::Activity;
    bool admit = false;
    // Sleep is tested before the lock: on a deck both dimmed and locked the first press wakes it,
    // and only the second is refused. The exchange clears the flag here on the reading thread, so
    // a quick second press acts without waiting for the GUI thread.
    if (dimmed_.exchange(false))
        note = Note::Woken; // the first press on a dimmed deck only wakes it
    else if (locked_)
        note = Note::Refused;
    else
        admit = true;
    if (tracked)
        admitted_[key] = admit;
    if (sink_)
        sink_(note, key);
    return admit;
}

// Taking the mutex means that a sink call in progress has ended when this returns, and that later
// calls see the new sinks.
void PressGate::set_sinks(Sink sink, InputSink input_sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    input_sink_ = std::move(input_sink);
}

// Passes dials, strip and sensors on without judging them; sleep and lock are applied to these
// later, on the GUI thread, in the handlers behind input.
void PressGate::forward(const DeckInput& input) {
    std::lock_guard lock(mutex_);
    if (input_sink_)
        input_sink_(input);
}

// ---- construction ----------------------------------------------------------------------------------------------

DeckControls::DeckControls(ConfigManager& config, ControllerView& view, DeckPainter& painter, Host host,
                           QObject* parent)
    : QObject(parent), config_(config), view_(view), painter_(painter), host_(std::move(host)),
      clock_(GestureClock::steady()), gate_(std::make_shared<PressGate>()), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &DeckControls::run_due);
    // Both sinks only queue the event for the GUI thread; a queued call to controls that are gone is dropped by Qt,
    // and none is queued once the destructor has cleared them.
    gate_->set_sinks(
        [this](PressGate::Note note, int key) {
            // Called directly, _on_gate would run on the reading thread with the gate's mutex
            // held.
            QMetaObject::invokeMethod(
                this, [this, note, key] { _on_gate(note, key); }, Qt::QueuedConnection);
        },
        [this](const DeckInput& in) {
            QMetaObject::invokeMethod(
                this, [this, in] { input(in); }, Qt::QueuedConnection);
        });
    last_activity_ = clock_->now();
    // Creates screen_, which refresh and _refuse use without a null check, so this has to come
    // before any input is handled.
    theme_changed();
    const bool locked = config_.get_bool("deck", "locked");
    gate_->set_locked(locked);
    if (locked)
        log()->info("The deck is locked (deck.locked)");
    view_.show_deck_locked(locked);
}

// The callbacks set by bind share ownership of the gate and can outlive this object, so the sinks,
// which hold a plain this, must be cleared here.
DeckControls::~DeckControls() { gate_->set_sinks(nullptr, nullptr); }

// Null selects the steady clock. The last activity is read again because time points of two clocks
// cannot be compared, and the timer is armed for the new idle time.
void DeckControls::set_clock(std::shared_ptr<Clock> clock) {
    clock_ = clock ? std::move(clock) : GestureClock::steady();
    last_activity_ = clock_->now();
    _arm();
}

// The callbacks hold the gate by shared ownership and the session weakly, and not this object:
// presses keep neither a replaced session alive nor depend on the controls. A new session needs
// another bind, or admitted presses end at the failed lock.
void DeckControls::bind(DeckManager& deck, std::weak_ptr<ServerSession> session) {
    // Reading thread: the press passes the gate before the session resolves it to the item its key shows.
    deck.on_key_press = [session = std::move(session), gate = gate_](int key, bool pressed) {
        if (!gate->admit_key(key, pressed))
            return;
        if (const auto current = session.lock())
            current->key_event(key, pressed);
    };
    deck.on_input = [gate = gate_](const DeckInput& input) { gate->forward(input); };
}

// ---- the screens -----------------------------------------------------------------------------------------------

StationPicture DeckControls::_picture() const {
    // Without a scene source an empty scene is used, which gives an offline picture.
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    const InfoSummary& info = painter_.info();
    StationPicture picture;
    picture.tx_names = info.tx_names;
    picture.rx_names = info.rx_names;
    picture.lower_khz = info.lower_khz;
    picture.upper_khz = info.upper_khz;
    // Live wins; a session that is connected but not yet live shows as waiting; anything else is
    // offline, and only then is a reason given.
    if (scene.live)
        picture.link = StationPicture::Link::Live;
    else if (scene.session && scene.session->is_connected())
        picture.link = StationPicture::Link::Waiting;
    else
        picture.link = StationPicture::Link::Offline;
    if (picture.link == StationPicture::Link::Offline)
        picture.reason = reason_text(problem_, lost_);
    if (candidate_)
        picture.candidate = candidate_->name;
    // notice_end_ alone decides whether a notice shows; run_due resets it when the time is up.
    if (notice_end_) {
        picture.notice = notice_;
        picture.notice_cell = notice_cell_;
    }
    picture.locked = gate_->locked();
    return picture;
}

// Draws the strip for both decks from one picture, but sends it only where picture or size differ
// from what was last sent. That makes it cheap to call after each small change; force skips the
// comparison.
void DeckControls::refresh(bool force) {
    assert_gui_thread();
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    const StationPicture picture = _picture();
    const auto draw = [&](std::optional<Shown>& shown, QSize size, const auto& put) {
        // No strip here: forgetting the last picture makes sure that a strip appearing later is
        // drawn, even with unchanged content.
        if (size.isEmpty()) {
            shown.reset();
            return;
        }
        if (!force && shown && shown->size == size && shown->picture == picture)
            return; // the same picture at the same size: nothing to send
        put(screen_->draw(picture, size));
        shown = Shown{picture, size};
    };
    if (scene.deck)
        draw(deck_shown_, scene.deck->screen_size(), [&](const QImage& image) { scene.deck->set_screen_image(image); });
    else
        deck_shown_.reset();
    draw(onscreen_shown_, view_.screen_pixel_size(), [&](const QImage& image) { view_.set_screen_image(image); });
    _apply_sensor_lights(force);
}

void DeckControls::deck_changed() {
    // A deck comes up at the configured brightness, awake.
    gate_->set_dimmed(false);
    last_activity_ = clock_->now();
    // These records describe the previous deck; the new one has received neither picture nor
    // colour, even if both would compare equal.
    deck_shown_.reset();
    sensor_color_.reset();
    refresh(true);
    _arm();
}

void DeckControls::theme_changed() {
    const auto& theme = painter_.theme_manager();
    // The colours live in the screen object and are no part of the compared picture, so a theme
    // change alone would look like no change; hence the resets and the forced refresh.
    screen_ = std::make_unique<StationScreen>(station_colors(theme.get(), std::nullopt, std::nullopt));
    deck_shown_.reset();
    onscreen_shown_.reset();
    refresh(true);
}

void DeckControls::set_link_problem(ConnectFailure failure, bool lost) {
    problem_ = failure;
    lost_ = lost;
    refresh();
}

void DeckControls::settings_applied() {
    // The settings set the configured brightness again: the deck is awake, and the sleep time may be another.
    gate_->set_dimmed(false);
    // With the flag already cleared this only restarts the idle time; _wake, which sets the
    // brightness and logs a press, is not reached.
    _activity();
    _apply_sensor_lights(true);
}

void DeckControls::_apply_sensor_lights(bool force) {
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (!scene.deck || scene.deck->sensor_count() <= 0) {
        // Forgetting the colour lets the next deck with sensors be lit even if the colour is the
        // same.
        sensor_color_.reset();
        return;
    }
    // Sleep goes before the link state: a dimmed deck keeps its sensors dark, live or offline.
    const QColor color = gate_->dimmed() ? SENSOR_OFF : scene.live ? SENSOR_LIVE : SENSOR_OFFLINE;
    if (!force && sensor_color_ == color)
        return;
    for (int sensor = 0; sensor < scene.deck->sensor_count(); ++sensor)
        scene.deck->set_sensor_color(sensor, color);
    sensor_color_ = color;
}

// ---- sleep -----------------------------------------------------------------------------------------------------

int DeckControls::_dim_after_minutes() const { return config_.get_int("deck", "dim_after_minutes"); }

// Restarts the idle time. If the deck is dimmed, for instance at an on-screen press, it is woken
// as well, and _wake does the arming.
void DeckControls::_activity() {
    last_activity_ = clock_->now();
    if (gate_->dimmed()) {
        gate_->set_dimmed(false);
        _wake();
        return;
    }
    _arm();
}

void DeckControls::_wake() {
    // The gate has often cleared this flag already. Until last_activity_ is renewed here, though,
    // run_due could come in between and dim the deck again by the old time, so the flag is cleared
    // once more.
    gate_->set_dimmed(false);
    last_activity_ = clock_->now();
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (scene.deck) {
        scene.deck->set_brightness(config_.get_int("deck", "brightness"));
        log()->info("Deck woken by a press");
    }
    _apply_sensor_lights(true);
    _arm();
}

void DeckControls::_dim() {
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (!scene.deck)
        return;
    gate_->set_dimmed(true);
    // A configured brightness below the dim level is kept, so that going to sleep never makes the
    // deck brighter.
    scene.deck->set_brightness(std::min(DIM_BRIGHTNESS, config_.get_int("deck", "brightness")));
    log()->info("Deck dimmed after {} minutes without a press", _dim_after_minutes());
    _apply_sensor_lights(true);
}

// Returns whether the input may act. On a dimmed deck a physical input is used up by waking it,
// while an on-screen input wakes it and acts.
bool DeckControls::_wake_or_pass(Origin origin) {
    if (origin == Origin::Deck && gate_->take_dimmed()) {
        _wake();
        return false; // the first press on a dimmed deck only wakes it
    }
    _activity(); // on-screen presses act as always, and wake the deck too
    return true;
}

// ---- input -----------------------------------------------------------------------------------------------------

void DeckControls::_on_gate(PressGate::Note note, int key) {
    switch (note) {
    case PressGate::Note::Woken:
        _wake();
        break;
    case PressGate::Note::Activity:
        _activity();
        break;
    case PressGate::Note::Refused:
        // A refused press still counts as activity and holds off sleep.
        _activity();
        _refuse(key, Origin::Deck);
        break;
    }
}

void DeckControls::input(const DeckInput& input) {
    assert_gui_thread();
    switch (input.kind) {
    case DeckInput::Kind::DialTurned:
        _dial_turned(input.index, input.steps, Origin::Deck);
        break;
    case DeckInput::Kind::DialPressed:
        _dial_pressed(input.index, Origin::Deck);
        break;
    // A dial acts when it is pushed, so its release has nothing to do.
    case DeckInput::Kind::DialReleased:
        break;
    case DeckInput::Kind::StripTapped:
    case DeckInput::Kind::StripLongPressed:
    case DeckInput::Kind::StripSwiped:
        _wake_or_pass(Origin::Deck); // a touch on the strip wakes the deck and switches nothing
        break;
    case DeckInput::Kind::SensorPressed:
        _sensor(input.index, true);
        break;
    case DeckInput::Kind::SensorReleased:
        _sensor(input.index, false);
        break;
    }
}

// On-screen presses skip the gate's admit_key: sleep does not use them up, and only the lock can
// refuse them.
bool DeckControls::admit_onscreen_press(int key) {
    _activity();
    if (!gate_->locked())
        return true;
    _refuse(key, Origin::OnScreen);
    return false;
}

void DeckControls::onscreen_dial_turned(int dial, int steps) { _dial_turned(dial, steps, Origin::OnScreen); }

void DeckControls::onscreen_dial_pressed(int dial) { _dial_pressed(dial, Origin::OnScreen); }

void DeckControls::onscreen_strip_tapped() { _wake_or_pass(Origin::OnScreen); }

void DeckControls::_dial_turned(int dial, int steps, Origin origin) {
    // _wake_or_pass stands first in the condition so that a dial without a function still wakes
    // the deck or restarts the idle time.
    if (!_wake_or_pass(origin) || steps == 0 || dial < 0 || dial > 1)
        return;
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    const int cell = dial == 0 ? StationScreen::RxCell : StationScreen::TxCell;
    // The lock holds back only the RX dial; the brightness dial still works on a locked deck.
    if (dial == 0 && gate_->locked()) {
        _refuse(std::nullopt, origin);
        return;
    }
    if (!scene.live || !scene.session) {
        log()->info("Dial {} turned while not connected, nothing changed", dial);
        _notice("offline: no change", cell);
        return;
    }
    if (dial == 0)
        _step_candidate(steps);
    else
        _step_brightness(steps);
}

void DeckControls::_dial_pressed(int dial, Origin origin) {
    if (!_wake_or_pass(origin) || dial != 0)
        return;
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (gate_->locked()) {
        _refuse(std::nullopt, origin);
        return;
    }
    if (!scene.live || !scene.session) {
        log()->info("Dial 0 pressed while not connected, nothing sent");
        _notice("offline: no change", StationScreen::RxCell);
        return;
    }
    _rx_back_to_tx();
}

void DeckControls::_sensor(int sensor, bool pressed) {
    if (!pressed) {
        // If the hold has already run its time, run_due has reset it, and letting go changes
        // nothing more.
        if (sensor == 1)
            sensor_hold_.reset(); // let go before the second: nothing
        _arm();
        return;
    }
    // A touch that wakes the deck starts no hold; the right sensor must be touched again to toggle
    // the lock.
    if (!_wake_or_pass(Origin::Deck))
        return;
    if (sensor == 1) {
        // The lock toggles once the sensor has been held long enough, locked or not.
        log()->debug("Right sensor touched: held for a second it locks or unlocks the deck");
        sensor_hold_ = clock_->now() + SENSOR_HOLD;
        _arm();
        return;
    }
    if (sensor != 0)
        return;
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (gate_->locked()) {
        _refuse(std::nullopt, Origin::Deck);
        return;
    }
    if (!scene.live || !scene.session) {
        log()->info("Sensor pressed while not connected, nothing sent");
        _notice("offline: no change", StationScreen::RxCell);
        return;
    }
    _rx_back_to_tx();
}

// ---- the first dial: RX --------------------------------------------------------------------------------------

std::optional<int> DeckControls::candidate() const {
    return candidate_ ? std::optional<int>(candidate_->antenna_id) : std::nullopt;
}

void DeckControls::_step_candidate(int steps) {
    // The callers have checked that the scene is live and has a session; nothing here checks it
    // again.
    const Scene scene = host_.scene();
    const auto& model = *scene.session->model();
    // The antennas that can receive, in the switch's order.
    const auto configs = model.get_all_antennas();
    const auto states = model.get_all_antenna_states();
    std::vector<std::pair<int, std::string>> receivers;
    // Configurations and states are paired by position, so the loop ends with the shorter list.
    for (std::size_t i = 0; i < configs.size() && i < states.size(); ++i)
        if (!states[i].is_tx_only_native())
            receivers.emplace_back(configs[i].antenna_id, configs[i].short_name);
    if (receivers.empty()) {
        _notice("no RX antenna", StationScreen::RxCell);
        return;
    }
    // Further turning goes on from the candidate not yet sent, so clicks add up; the first click
    // starts from the antenna receiving now, or -1 for none.
    const int from_id = candidate_ ? candidate_->antenna_id : model.get_current_antennas().rx.value_or(-1);
    const auto found = std::find_if(receivers.begin(), receivers.end(),
                                    [&](const auto& receiver) { return receiver.first == from_id; });
    const int count = static_cast<int>(receivers.size());
    // A start that is not in the list lies just outside it, on the side the turning comes from.
    // With four receivers, one step up goes from -1 to index 0, and one step down from 4 to index
    // 3.
    const int from = found != receivers.end() ? static_cast<int>(found - receivers.begin()) : steps > 0 ? -1 : count;
    // The turning stops at the first and the last antenna: turning on past an end stays there.
    const int to = std::clamp(from + steps, 0, count - 1);
    // Each step sets a new rest time, so nothing is sent while the dial keeps turning.
    candidate_ = Candidate{receivers[to].first, receivers[to].second, clock_->now() + DIAL_REST};
    log()->debug("Dial 0: RX candidate {}", logging::printable(candidate_->name));
    refresh();
    _arm();
}

namespace {

// The antenna as a key item, resolved as a key press resolves its key's item.
std::optional<KeyItem> antenna_item(const StateManager& model, int antenna_id) {
    const auto config = model.get_antenna_config(antenna_id);
    if (!config)
        return std::nullopt;
    KeyItem item;
    // An antenna without a key on the deck can still be chosen by dial; -1 stands for no key.
    item.key_index = config->deck_key.value_or(-1);
    item.item_type = std::string(ITEM_ANTENNA);
    item.item_id = antenna_id;
    item.short_name = config->short_name;
    item.additive = config->additive;
    return item;
}

// Whether `antenna_id` is the one antenna that receives now.
bool sole_receiver(const StateManager& model, int antenna_id) {
    // Exactly one receiver is required. If antennas 3 and 5 both receive, the answer for 3 is
    // false, and the RX-only selection is still sent to drop 5.
    int receiving = 0;
    bool it = false;
    for (const auto& state : model.get_all_antenna_states()) {
        if (state.is_rx_active()) {
            ++receiving;
            it = it || state.antenna_id == antenna_id;
        }
    }
    return it && receiving == 1;
}

} // namespace

void DeckControls::_send_candidate() {
    // Needs a candidate, which run_due has checked. It is copied and cleared first, so that the
    // refresh on each way out no longer shows it.
    const Candidate chosen = *candidate_;
    candidate_.reset();
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    // Checked again because the link or the lock may have changed while the dial rested.
    if (!scene.live || !scene.session || gate_->locked()) {
        log()->info("RX candidate {} dropped: not connected or locked", logging::printable(chosen.name));
        refresh();
        return;
    }
    const auto& model = *scene.session->model();
    if (sole_receiver(model, chosen.antenna_id)) {
        log()->debug("Dial 0 rested on the RX antenna in use, nothing to send");
        refresh();
        return;
    }
    const auto item = antenna_item(model, chosen.antenna_id);
    if (!item) {
        _notice("not on the switch", StationScreen::RxCell);
        return;
    }
    log()->info("Dial 0: RX to {}", logging::printable(item->short_name));
    // The item is captured by value, as the task may run after this function has returned.
    _post([item = *item](ButtonHandler& handler) { handler.on_rx_only(item); });
    refresh();
}

void DeckControls::_rx_back_to_tx() {
    const Scene scene = host_.scene();
    // Drops a choice still waiting on the dial; otherwise it would be sent a moment later and undo
    // this selection.
    candidate_.reset();
    const auto& model = *scene.session->model();
    const auto tx = model.get_current_antennas().tx;
    if (!tx) {
        _notice("no TX antenna", StationScreen::RxCell);
        return;
    }
    if (sole_receiver(model, *tx)) {
        log()->debug("RX is on the TX antenna already, nothing to send");
        refresh();
        return;
    }
    const auto item = antenna_item(model, *tx);
    if (!item)
        return;
    // The TX antenna's RX-only selection: RX on it, TX where it is, whatever the preserve settings say (its plain
    // click would toggle an additive antenna or bring a remembered split RX back).
    log()->info("RX back to the TX antenna {}", logging::printable(item->short_name));
    _post([item = *item](ButtonHandler& handler) { handler.on_rx_only(item); });
    refresh();
}

// Hands the task to the session's button handler. With no session, or one that does not accept it,
// the user is told and false is returned.
bool DeckControls::_post(std::function<void(ButtonHandler&)> task) {
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (scene.session && scene.session->post_gesture(std::move(task)))
        return true;
    view_.show_message(QString::fromUtf8(ServerSession::NOT_CONNECTED_TEXT), 3000);
    return false;
}

// ---- the second dial: brightness -------------------------------------------------------------------------------

void DeckControls::_step_brightness(int steps) {
    const auto [lowest, highest] = ConfigManager::allowed_range("deck", "brightness");
    // Computed in 64 bits, so a large step count cannot overflow before the clamp; at either end
    // of the range further turning keeps the limit.
    const int value = static_cast<int>(std::clamp<std::int64_t>(
        config_.get_int("deck", "brightness") + std::int64_t(steps) * BRIGHTNESS_STEP, lowest, highest));
    // Set at once, so that the next click counts from this value even though the file is written
    // later.
    config_.set("deck", "brightness", value);
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (scene.deck)
        scene.deck->set_brightness(value);
    // Saved once the turning rests, not at every click.
    brightness_save_ = clock_->now() + DIAL_REST;
    // Also arms the timer, which covers the save deadline set just above.
    _notice("brightness " + std::to_string(value) + "%", StationScreen::TxCell);
}

// ---- lock ------------------------------------------------------------------------------------------------------

void DeckControls::set_locked(bool locked) {
    assert_gui_thread();
    // Setting the state it already has must not save or show a message again.
    if (locked == gate_->locked())
        return;
    gate_->set_locked(locked);
    // An antenna chosen before the change of lock must not be sent after it.
    candidate_.reset();
    config_.set("deck", "locked", locked);
    // A failed save is only logged; the lock still holds for this run.
    if (!config_.save_in_background())
        log()->error("The lock could not be saved: {}", config_.last_save_error());
    log()->info(locked ? "Deck locked" : "Deck unlocked");
    view_.show_deck_locked(locked);
    view_.show_message(
        locked ? QStringLiteral("Deck locked: no press switches anything") : QStringLiteral("Deck unlocked"), 3000);
    refresh();
}

void DeckControls::_refuse(std::optional<int> key, Origin origin) {
    log()->info("Press on the locked deck refused");
    view_.show_message(QString::fromUtf8(LOCKED_TEXT), 3000);
    if (!key) {
        _notice("locked", StationScreen::LinkCell);
        return;
    }
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (origin == Origin::Deck) {
        // The refusal was queued, so the deck may have gone or been replaced by one with fewer
        // keys.
        if (!scene.deck || *key >= scene.deck->key_count)
            return;
        scene.deck->set_key_image(*key, locked_key_image(scene.deck->key_image_size(), screen_->colors()));
    } else {
        const int px = view_.key_pixel_size() > 0 ? view_.key_pixel_size() : DeckPainter::DEFAULT_KEY_IMAGE_SIZE;
        view_.set_key_image(*key, locked_key_image(QSize(px, px), screen_->colors()));
    }
    // Another refusal on the same key replaces the entry and so lengthens the flash; run_due
    // removes it and has the key repainted.
    locked_keys_[*key] = clock_->now() + LOCKED_FLASH;
    _arm();
}

void DeckControls::_notice(const std::string& text, int cell) {
    // There is one notice at a time: a newer one replaces the text and cell and starts the time
    // anew.
    notice_ = text;
    notice_cell_ = cell;
    notice_end_ = clock_->now() + NOTICE_TIME;
    refresh();
    _arm();
}

// ---- deadlines -------------------------------------------------------------------------------------------------

std::optional<DeckControls::time_point> DeckControls::next_deadline() const {
    std::optional<time_point> next;
    const auto consider = [&](const std::optional<time_point>& at) {
        // Keeps the earliest time and ignores deadlines that are not set.
        if (at && (!next || *at < *next))
            next = at;
    };
    if (candidate_)
        consider(candidate_->rest);
    consider(brightness_save_);
    consider(sensor_hold_);
    consider(notice_end_);
    for (const auto& [key, until] : locked_keys_)
        consider(until);
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    // Zero or fewer minutes turn sleep off. A dimmed deck has no sleep deadline, or the one
    // already passed would fire the timer again and again.
    if (const int minutes = _dim_after_minutes(); minutes > 0 && scene.deck && !gate_->dimmed())
        consider(last_activity_ + std::chrono::minutes(minutes));
    return next;
}

void DeckControls::run_due() {
    assert_gui_thread();
    // One reading serves all the checks. Each deadline found due must be cleared or moved, because
    // _arm would otherwise start the timer with no wait over and over.
    const time_point now = clock_->now();
    // Comes before the lock toggle: if both are due together, the choice is judged by the lock
    // state in which the dial rested.
    if (candidate_ && candidate_->rest <= now)
        _send_candidate();
    if (brightness_save_ && *brightness_save_ <= now) {
        brightness_save_.reset();
        if (!config_.save_in_background())
            log()->error("The brightness could not be saved: {}", config_.last_save_error());
    }
    if (sensor_hold_ && *sensor_hold_ <= now) {
        sensor_hold_.reset();
        set_locked(!gate_->locked());
    }
    if (notice_end_ && *notice_end_ <= now) {
        notice_end_.reset();
        notice_.clear();
        refresh();
    }
    for (auto it = locked_keys_.begin(); it != locked_keys_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        const int key = it->first;
        // Erased before the host repaints, with the iterator already on the next entry.
        it = locked_keys_.erase(it);
        if (host_.repaint_key)
            host_.repaint_key(key); // its normal look again
    }
    const Scene scene = host_.scene ? host_.scene() : Scene{};
    if (const int minutes = _dim_after_minutes();
        minutes > 0 && scene.deck && !gate_->dimmed() && last_activity_ + std::chrono::minutes(minutes) <= now)
        _dim();
    _arm();
}

void DeckControls::_arm() {
    const auto next = next_deadline();
    if (!next) {
        timer_->stop();
        return;
    }
    // Rounded up so that the timer does not fire early: with 0.4 ms left it waits 1 ms, where
    // rounding down would give 0 and a run with nothing due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock_->now()).count();
    // A deadline already past gives 0. The upper limit fits the timer's int: 35792 minutes are
    // 2147520000 ms, just over INT_MAX. A timer cut short this way finds nothing due in run_due
    // and is armed again for the rest.
    timer_->start(static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX)));
}

} // namespace keyvane
