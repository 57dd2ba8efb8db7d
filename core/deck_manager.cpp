/*
 * Finds and opens an attached deck, hands it to a writing thread and passes its key, dial, strip
 * and sensor events to whoever is set as receiver. A connection runs from enumeration through
 * `_try_open` to `_take_over`, which creates the writer, hooks up the callbacks and fills in the
 * deck's figures. Images, colours and brightness then go through `writer_`, and these calls do
 * nothing useful until `deck` and `writer_` are both set. Failed attempts are collected in a list
 * and reported once at the end, with a process-wide memory deciding whether the reason is news.
 */
#include "core/deck_manager.h"

#include "core/config_manager.h"
#include "streamdeck/deck_writer.h"
#include "utils/logging.h"

namespace keyvane {

namespace {

using streamdeck::DeckWriter;
using streamdeck::HidError;
using streamdeck::StreamDeck;

// The logger is looked up on the first call and kept for the life of the process. Initialising a
// local static is thread-safe, so callbacks from other threads may be the first to use it.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("deck_manager");
    return logger;
}

// The controller retries every 3 seconds while a deck is attached but cannot be used; the same reason is
// reported once at ERROR and afterwards at DEBUG. Process-wide, since the controller replaces managers; forgotten
// when a connection succeeds, when no deck is attached, and when another HID backend is installed.
class FailureMemory {
public:
    // True when the reason is news (logged at ERROR).
    bool report(const std::string& reason) {
        bool repeated = false;
        {
            // Comparing and storing happen under one lock, so two threads reporting the same new
            // reason cannot both find it new. For example "busy" is news, a second "busy" is a
            // repeat, and a third one after the backend generation has changed is news again. The
            // logging below runs after the lock is released.
            std::lock_guard lock(mutex_);
            const unsigned generation = streamdeck::backend_generation();
            repeated = generation == generation_ && reason == last_;
            generation_ = generation;
            last_ = reason;
        }
        if (repeated)
            log()->debug("Failed to connect to Stream Deck: {}", reason);
        else
            log()->error("Failed to connect to Stream Deck: {}", reason);
        return !repeated;
    }

    // Only the text is cleared and the generation stays. That is enough: the next non-empty reason
    // differs from the empty text and so counts as news.
    void forget() {
        std::lock_guard lock(mutex_);
        last_.clear();
    }

private:
    // Guards both fields below, which are only meaningful as a pair: the last reason, and the
    // backend generation it was seen under.
    std::mutex mutex_;
    unsigned generation_ = 0;
    std::string last_;
};

// One instance shared by all managers, created on first use. A member of the manager would lose
// the last reason whenever the manager is replaced, and each retry would be logged at ERROR again.
FailureMemory& failure_memory() {
    static FailureMemory memory;
    return memory;
}

// The commands are joined with &&, so a failed copy stops the chain and the rules are not reloaded
// without the new file.
const char* const UDEV_RULE_COMMAND = "sudo cp packaging/linux/60-keyvane-streamdeck.rules /etc/udev/rules.d/ && "
                                      "sudo udevadm control --reload-rules && sudo udevadm trigger";

// The window's words for a deck that was found but could not be opened; nothing for a deck that went away.
std::optional<DeckOpenProblem> open_problem(const StreamDeck& deck, const HidError& error) {
    DeckOpenProblem problem;
    problem.path = deck.path();
    problem.type = deck.deck_type();
    problem.serial = deck.usb_serial();
    // The serial goes in brackets only when the USB listing gave one: type "Deck" with serial "A1"
    // gives "The Deck (A1)", without a serial just "The Deck". Each text below continues this as a
    // sentence.
    const std::string name = "The " + problem.type + (problem.serial.empty() ? "" : " (" + problem.serial + ")");
    switch (error.kind()) {
    case HidError::Kind::Disconnected:
        // The caller still records the error's message, so the failure reaches the log although
        // the window gets no problem to show.
        return std::nullopt;
    case HidError::Kind::PermissionDenied:
        problem.kind = DeckOpenProblem::Kind::Permission;
        problem.text = name + " cannot be opened: this user has no permission to use " + problem.path +
                       ". Install the udev rule 60-keyvane-streamdeck.rules with: " + UDEV_RULE_COMMAND +
                       " (then unplug the deck and plug it in again).";
        break;
    case HidError::Kind::Busy:
        problem.kind = DeckOpenProblem::Kind::Busy;
        problem.text = name + " is in use by another program. Close that program to use the deck here.";
        break;
    case HidError::Kind::Other:
        problem.kind = DeckOpenProblem::Kind::Other;
        problem.text = name + " cannot be opened: " + error.what();
        break;
    }
    return problem;
}

// Turns what the writer reports into log lines. A failure the writer marks as repeated drops to
// DEBUG, so a fault that persists does not fill the log; a failed close is logged at ERROR
// regardless. The test for a failed key with `clearing` must come before the plain one, which
// would otherwise catch it too. For a sensor failure `event.key` holds the sensor's index.
void log_writer_event(const DeckWriter::Event& event) {
    using Kind = DeckWriter::Event::Kind;
    const auto logger = log();
    const auto level = event.repeated ? spdlog::level::debug : spdlog::level::err;
    if (event.kind == Kind::BrightnessSet)
        logger->debug("Brightness set to {}%", event.percent);
    else if (event.kind == Kind::BrightnessFailed)
        logger->log(level, "Error setting brightness: {}", event.error);
    else if (event.kind == Kind::ResetFailed)
        logger->log(level, "Error resetting Stream Deck: {}", event.error);
    else if (event.kind == Kind::KeyFailed && event.clearing)
        logger->log(level, "Error clearing keys: {}", event.error);
    else if (event.kind == Kind::KeyFailed)
        logger->log(level, "Error setting key {} image: {}", event.key, event.error);
    else if (event.kind == Kind::ScreenFailed)
        logger->log(level, "Error setting screen image: {}", event.error);
    else if (event.kind == Kind::SensorFailed)
        logger->log(level, "Error setting sensor {} colour: {}", event.key, event.error);
    else if (event.kind == Kind::CloseFailed)
        logger->error("Error disconnecting: {}", event.error);
}

} // namespace

// The part of the slot that the deck's callbacks share. They hold this state and not the manager,
// so an event that arrives while the manager is being destroyed still finds a valid mutex and
// receiver.
struct DeckManager::KeyReceiverSlot::State {
    mutable std::mutex mutex;
    std::shared_ptr<const KeyReceiver> receiver;

    // Returns a shared copy, so the lock is held only for the copying. The caller can then run the
    // receiver without the lock, and the function stays alive during the call even if another one
    // is assigned meanwhile.
    std::shared_ptr<const KeyReceiver> get() const {
        std::lock_guard lock(mutex);
        return receiver;
    }
};

DeckManager::KeyReceiverSlot::KeyReceiverSlot() : state_(std::make_shared<State>()) {}

DeckManager::KeyReceiverSlot& DeckManager::KeyReceiverSlot::operator=(KeyReceiver receiver) {
    // An empty function is stored as a null pointer, so one null check tells everywhere whether
    // there is a receiver.
    auto value = receiver ? std::make_shared<const KeyReceiver>(std::move(receiver)) : nullptr;
    // Declared outside the locked block so that the previous receiver is destroyed after
    // unlocking. Destroying it may run the destructors of whatever it captured, and if one of
    // those used this slot under the lock it would deadlock, since the mutex is not recursive.
    std::shared_ptr<const KeyReceiver> old;
    {
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->receiver, std::move(value));
    }
    return *this; // `old` goes here, outside the lock
}

DeckManager::KeyReceiverSlot& DeckManager::KeyReceiverSlot::operator=(std::nullptr_t) { return *this = KeyReceiver(); }

// Only a snapshot: another thread may change the receiver right after. To call it, use the call
// operator and its result instead of testing first.
DeckManager::KeyReceiverSlot::operator bool() const { return state_->get() != nullptr; }

// Returns whether a receiver was there to be called, not what it made of the event. The receiver
// runs on the calling thread, and an exception from it passes through to the caller.
bool DeckManager::KeyReceiverSlot::operator()(int key_index, bool pressed) const {
    const auto receiver = state_->get();
    if (!receiver)
        return false;
    (*receiver)(key_index, pressed);
    return true;
}

// The same arrangement as for keys, with its own mutex: setting the input receiver never waits for
// the key receiver's lock.
struct DeckManager::InputReceiverSlot::State {
    mutable std::mutex mutex;
    std::shared_ptr<const InputReceiver> receiver;

    std::shared_ptr<const InputReceiver> get() const {
        std::lock_guard lock(mutex);
        return receiver;
    }
};

DeckManager::InputReceiverSlot::InputReceiverSlot() : state_(std::make_shared<State>()) {}

DeckManager::InputReceiverSlot& DeckManager::InputReceiverSlot::operator=(InputReceiver receiver) {
    auto value = receiver ? std::make_shared<const InputReceiver>(std::move(receiver)) : nullptr;
    // Released after the lock, for the same reason as in the key slot.
    std::shared_ptr<const InputReceiver> old;
    {
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->receiver, std::move(value));
    }
    return *this; // `old` goes here, outside the lock
}

DeckManager::InputReceiverSlot& DeckManager::InputReceiverSlot::operator=(std::nullptr_t) {
    return *this = InputReceiver();
}

DeckManager::InputReceiverSlot::operator bool() const { return state_->get() != nullptr; }

bool DeckManager::InputReceiverSlot::operator()(const DeckInput& input) const {
    const auto receiver = state_->get();
    if (!receiver)
        return false;
    (*receiver)(input);
    return true;
}

QSize DeckManager::screen_size() const { return screen_size_; }

void DeckManager::set_screen_image(const QImage& image) {
    // The size is empty on a deck without a screen, so callers may send an image without checking
    // the model first.
    if (!deck || !writer_ || screen_size_.isEmpty())
        return;
    writer_->set_screen_image(image);
}

int DeckManager::dial_count() const { return dial_count_; }

int DeckManager::sensor_count() const { return sensor_count_; }

void DeckManager::set_sensor_color(int sensor, const QColor& color) {
    if (!deck || !writer_)
        return;
    // On a deck without sensors the count is 0, so every index is refused here and nothing reaches
    // the writer.
    if (sensor < 0 || sensor >= sensor_count_) {
        log()->error("Error setting sensor {} colour: sensor index out of range (0..{})", sensor, sensor_count_ - 1);
        return;
    }
    writer_->set_sensor_color(sensor, color);
}

// Translates the device layer's event into the DeckInput that the rest of the program uses. Index,
// steps and both positions are copied whatever the kind, and the kind tells the receiver which of
// them to read.
void DeckManager::_input_callback(const std::shared_ptr<InputReceiverSlot::State>& receiver,
                                  const streamdeck::reports::InputEvent& event) {
    using From = streamdeck::reports::InputEvent::Kind;
    DeckInput input;
    input.index = event.index;
    input.steps = event.steps;
    input.position = event.position;
    input.end = event.end;
    const auto logger = log();
    switch (event.kind) {
    case From::DialTurned:
        input.kind = DeckInput::Kind::DialTurned;
        logger->debug("Dial {} turned by {}", event.index, event.steps);
        break;
    case From::DialPressed:
        input.kind = DeckInput::Kind::DialPressed;
        logger->debug("Dial {} pressed", event.index);
        break;
    case From::DialReleased:
        input.kind = DeckInput::Kind::DialReleased;
        logger->debug("Dial {} released", event.index);
        break;
    case From::StripTapped:
        input.kind = DeckInput::Kind::StripTapped;
        logger->debug("Strip tapped at ({}, {})", event.position.x(), event.position.y());
        break;
    case From::StripLongPressed:
        input.kind = DeckInput::Kind::StripLongPressed;
        logger->debug("Strip long-pressed at ({}, {})", event.position.x(), event.position.y());
        break;
    case From::StripSwiped:
        input.kind = DeckInput::Kind::StripSwiped;
        logger->debug("Strip swiped from ({}, {}) to ({}, {})", event.position.x(), event.position.y(), event.end.x(),
                      event.end.y());
        break;
    case From::SensorPressed:
        input.kind = DeckInput::Kind::SensorPressed;
        logger->debug("Sensor {} pressed", event.index);
        break;
    case From::SensorReleased:
        input.kind = DeckInput::Kind::SensorReleased;
        logger->debug("Sensor {} released", event.index);
        break;
    }
    // As for keys: the receiver of the moment the event came, called outside the slot's lock.
    if (const auto target = receiver->get())
        (*target)(input);
}

// Takes the shared state and not the manager, so it can run for an event that overlaps with the
// manager's end. With no receiver set, the key is logged and otherwise ignored.
void DeckManager::_key_callback(const std::shared_ptr<KeyReceiverSlot::State>& receiver, int key, bool pressed) {
    // The receiver is picked before the line is logged: once the line is there, where the event goes is settled.
    const auto target = receiver->get();
    if (pressed)
        log()->debug("Key {} pressed", key);
    else
        log()->debug("Key {} released", key);
    if (target)
        (*target)(key, pressed);
}

DeckManager::DeckManager() = default;

DeckManager::~DeckManager() {
    // The callbacks are removed first, so that events stop being passed on before the members go.
    // After `disconnect` the pointer is null and there is nothing to do.
    if (deck) {
        deck->set_key_callback({});
        deck->set_input_callback({});
    }
    // The writer's destructor lets it close the deck by itself.
}

// Opens one candidate and turns any standard exception into false, so one unusable deck does not
// end the search. `counts` says whether the failure belongs in the report; with false it only
// leaves a debug line. Only an HidError can carry a problem for the window, since only it tells
// the kind of failure.
bool DeckManager::_try_open(const std::shared_ptr<StreamDeck>& candidate, std::vector<Failure>& failures, bool counts) {
    try {
        candidate->open();
        return true;
    } catch (const HidError& e) {
        log()->debug("Cannot open {} at {}: {}", candidate->deck_type(), candidate->path(), e.what());
        if (counts)
            failures.push_back({e.what(), open_problem(*candidate, e)});
    } catch (const std::exception& e) {
        log()->debug("Cannot open {} at {}: {}", candidate->deck_type(), candidate->path(), e.what());
        if (counts)
            failures.push_back({e.what(), std::nullopt});
    }
    return false;
}

int DeckManager::default_brightness() { return ConfigManager::default_value("deck", "brightness").get<int>(); }

bool DeckManager::connect(int brightness) {
    log()->debug("Searching for Stream Deck devices...");
    open_problem_.reset();
    std::vector<Failure> failures;
    try {
        auto decks = StreamDeck::enumerate();
        if (decks.empty()) {
            log()->debug("No Stream Deck devices found");
            // With no deck attached the old reason no longer applies, so the same fault after
            // plugging in again is reported as new.
            failure_memory().forget();
            return false;
        }
        // The first deck that both opens and can be taken over wins. A deck that fails either step
        // has added its failure to the list and the next one is tried, so the list is never empty
        // when the loop runs out.
        for (const auto& candidate : decks)
            if (_try_open(candidate, failures, true) && _take_over(candidate, brightness, failures))
                return true;
    } catch (const std::exception& e) {
        failures.push_back({e.what(), std::nullopt});
    }
    _report_failures(failures);
    return false;
}

bool DeckManager::connect_by_serial(const std::string& serial_number, int brightness) {
    log()->debug("Searching for Stream Deck with serial: {}", serial_number);
    open_problem_.reset();
    std::vector<Failure> failures;
    try {
        auto decks = StreamDeck::enumerate();
        if (decks.empty()) {
            log()->debug("No Stream Deck devices found");
            failure_memory().forget();
            return false;
        }
        for (const auto& candidate : decks) {
            // A deck that cannot be opened matters only when it may be the one asked for.
            const std::string& listed = candidate->usb_serial();
            // A deck whose listing shows another serial is still tried, but its failure is left
            // out of the report. With "B2" wanted, a busy deck listed as "A1" is not mentioned,
            // while a busy one with no listed serial is, because it could be "B2".
            if (!_try_open(candidate, failures, listed.empty() || listed == serial_number))
                continue;
            std::string serial;
            try {
                // The serial read from the opened device decides the match, since the USB listing
                // may have none. A deck that cannot tell its serial cannot be matched, so it is
                // closed again and passed over.
                serial = candidate->get_serial_number();
            } catch (const std::exception&) {
                candidate->close();
                continue;
            }
            if (serial == serial_number) {
                if (_take_over(candidate, brightness, failures))
                    return true;
                // The wanted deck was found but could not be taken over, and its failure is
                // already in the list. Looking at further decks would not help, as they have other
                // serials.
                break;
            }
            candidate->close();
        }
    } catch (const std::exception& e) {
        failures.push_back({e.what(), std::nullopt});
    }
    if (failures.empty()) {
        log()->debug("No Stream Deck found with serial: {}", serial_number);
        failure_memory().forget();
        return false;
    }
    _report_failures(failures);
    return false;
}

// Makes an opened candidate the current deck, or closes it and returns false with the failure
// added to the list. The candidate must already be open, because its serial and firmware are read
// from it.
bool DeckManager::_take_over(const std::shared_ptr<StreamDeck>& candidate, int brightness,
                             std::vector<Failure>& failures) {
    try {
        const std::string type = candidate->deck_type();
        const int keys = candidate->key_count();
        const auto [deck_rows, deck_columns] = candidate->key_layout();
        log()->info("Found Stream Deck: {}", type);
        log()->info("  Keys: {} ({}x{})", keys, deck_rows, deck_columns);
        // Read before the writer exists, so these direct reads do not compete with the writing
        // thread for the device.
        const std::string serial = candidate->get_serial_number();
        log()->info("  Serial: {}", serial);
        log()->info("  Firmware: {}", candidate->get_firmware_version());
        // From here on nothing waits for the device: the reset and the brightness go first on the writing thread. The
        // reset leaves the screen besides the keys black (the writer draws it after every reset).
        writer_ = std::make_unique<DeckWriter>(candidate, &log_writer_event);
        writer_->reset();
        writer_->set_brightness(brightness);
        // Copies the pointer to the slot's shared state and does not capture `this`. A receiver
        // assigned later is still picked up, since each event looks it up in that state.
        candidate->set_key_callback([receiver = on_key_press.state_](StreamDeck&, int key, bool pressed) {
            _key_callback(receiver, key, pressed);
        });
        candidate->set_input_callback(
            [receiver = on_input.state_](StreamDeck&, const streamdeck::reports::InputEvent& event) {
                _input_callback(receiver, event);
            });
        deck = candidate;
        key_count = keys;
        rows = deck_rows;
        columns = deck_columns;
        serial_ = serial;
        deck_type_ = type;
        key_image_size_ = candidate->key_image_size();
        screen_size_ = candidate->screen_size();
        dial_count_ = candidate->dial_count();
        sensor_count_ = candidate->sensor_count();
        open_problem_.reset();
        failure_memory().forget();
        return true;
    } catch (const std::exception& e) {
        failures.push_back({e.what(), std::nullopt});
    } catch (...) {
        failures.push_back({"unknown error", std::nullopt});
    }
    // A half-made connection is released at once rather than left for the next disconnect.
    writer_.reset();
    candidate->close();
    return false;
}

// Makes one reason out of all failures, so two decks failing with "a" and "b" are remembered as
// "a; b". A change in either of them makes the whole reason news.
void DeckManager::_report_failures(const std::vector<Failure>& failures) {
    if (failures.empty())
        return;
    std::string reason;
    for (const auto& failure : failures)
        reason += (reason.empty() ? "" : "; ") + failure.message;
    const bool is_new = failure_memory().report(reason);
    for (const auto& failure : failures)
        if (failure.problem) {
            // The window shows one problem, the first that has words for it; the other failures
            // appear only in the log. Its `is_new` follows the joined reason, so it can be true
            // although this deck's own problem is unchanged.
            open_problem_ = failure.problem;
            open_problem_->is_new = is_new;
            break;
        }
}

std::vector<DeckInfo> DeckManager::enumerate_all_decks() {
    std::vector<DeckInfo> result;
    try {
        const auto decks = StreamDeck::enumerate();
        log()->debug("Found {} Stream Deck device(s)", decks.size());
        for (std::size_t idx = 0; idx < decks.size(); ++idx) {
            const auto& d = decks[idx];
            try {
                // A deck that is already open is read as it is and stays open after a successful
                // read, so listing the decks does not end a connection in use. One opened just for
                // the listing is closed again.
                const bool opened_here = !d->is_open();
                if (opened_here)
                    d->open();
                DeckInfo info;
                info.serial = d->get_serial_number();
                info.type = d->deck_type();
                std::tie(info.rows, info.columns) = d->key_layout();
                info.keys = d->key_count();
                // Added before the deck is closed, so a deck whose details were read stays in the
                // list even if closing it throws.
                result.push_back(info);
                log()->debug("Enumerated deck {}: {} - {}", idx, info.serial, info.type);
                if (opened_here)
                    d->close();
            } catch (const std::exception& e) {
                log()->warn("Error reading deck {} info: {}", idx, e.what());
                try {
                    if (d->is_open())
                        d->close();
                } catch (...) {
                }
            }
        }
    } catch (const std::exception& e) {
        log()->error("Error enumerating decks: {}", e.what());
    } catch (...) {
        log()->error("Error enumerating decks: {}", "unknown error");
    }
    log()->info("Enumeration complete: {} deck(s) found", result.size());
    return result;
}

// Ends the connection in a fixed order: callbacks off, writer finished and destroyed, then the
// deck released. The counts and sizes keep their last values, so they do not tell whether a deck
// is connected; `deck` does.
void DeckManager::disconnect() {
    if (!deck)
        return;
    log()->info("Disconnecting Stream Deck");
    deck->set_key_callback({});
    deck->set_input_callback({});
    if (writer_) {
        writer_->finish(true);
        writer_.reset();
    }
    deck.reset();
}

void DeckManager::set_key_image(int key_index, const std::optional<QImage>& image) {
    if (!deck || !writer_) {
        log()->warn("Cannot set image: deck not connected");
        return;
    }
    if (key_index < 0 || key_index >= key_count) {
        log()->error("Error setting key {} image: key index {} out of range (0..{})", key_index, key_index,
                     key_count - 1);
        return;
    }
    // No image is passed on as a null QImage, which is also what `clear_all_keys` sends for each
    // key.
    writer_->set_key_image(key_index, image ? *image : QImage());
}

void DeckManager::clear_all_keys() {
    if (!deck || !writer_)
        return;
    for (int key = 0; key < key_count; ++key)
        writer_->set_key_image(key, QImage(), true);
}

void DeckManager::set_brightness(int percent) {
    if (!deck || !writer_)
        return;
    writer_->set_brightness(percent);
}

// False when there is no deck at all: lost means connected and then gone, not merely absent.
bool DeckManager::is_lost() const { return deck && deck->is_lost(); }

bool DeckManager::writes_pending() const { return writer_ && !writer_->idle(); }

// Without a writer nothing can be outstanding, so it returns true at once. Otherwise it blocks the
// calling thread, at most for about `timeout`.
bool DeckManager::wait_until_written(std::chrono::milliseconds timeout) const {
    return !writer_ || writer_->wait_idle(timeout);
}

std::pair<int, int> DeckManager::key_index_to_coords(int key_index) const {
    // Before the first connection there may be no columns, and dividing by zero would crash. With
    // 5 columns key 7 is row 7 / 5 = 1, column 7 % 5 = 2.
    if (columns == 0)
        return {0, 0};
    return {key_index / columns, key_index % columns};
}

// The reverse of `key_index_to_coords`: with 5 columns row 1, column 2 gives 1 * 5 + 2 = 7.
// Nothing is checked here, so column 5 of row 0 would give key 5, the first of the next row.
int DeckManager::coords_to_key_index(int row, int col) const { return row * columns + col; }

} // namespace keyvane
