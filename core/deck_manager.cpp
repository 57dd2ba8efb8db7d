#include "core/deck_manager.h"

#include "utils/logging.h"

namespace keyvane {

namespace {

using streamdeck::StreamDeck;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("deck_manager");
    return logger;
}

// The controller retries every 3 seconds while a deck is attached but cannot be used; the same reason is
// reported once at ERROR and afterwards at DEBUG. Process-wide, since the controller replaces managers; forgotten
// when a connection succeeds, when no deck is attached, and when another HID backend is installed.
class FailureMemory {
public:
    void report(const std::string& reason) {
        bool repeated = false;
        {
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
    }

    void forget() {
        std::lock_guard lock(mutex_);
        last_.clear();
    }

private:
    std::mutex mutex_;
    unsigned generation_ = 0;
    std::string last_;
};

FailureMemory& failures() {
    static FailureMemory memory;
    return memory;
}

} // namespace

struct DeckManager::KeyReceiverSlot::State {
    mutable std::mutex mutex;
    std::shared_ptr<const KeyReceiver> receiver;

    std::shared_ptr<const KeyReceiver> get() const {
        std::lock_guard lock(mutex);
        return receiver;
    }
};

DeckManager::KeyReceiverSlot::KeyReceiverSlot() : state_(std::make_shared<State>()) {}

DeckManager::KeyReceiverSlot& DeckManager::KeyReceiverSlot::operator=(KeyReceiver receiver) {
    auto value = receiver ? std::make_shared<const KeyReceiver>(std::move(receiver)) : nullptr;
    std::shared_ptr<const KeyReceiver> old;
    {
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->receiver, std::move(value));
    }
    return *this; // `old` goes here, outside the lock
}

DeckManager::KeyReceiverSlot& DeckManager::KeyReceiverSlot::operator=(std::nullptr_t) { return *this = KeyReceiver(); }

DeckManager::KeyReceiverSlot::operator bool() const { return state_->get() != nullptr; }

bool DeckManager::KeyReceiverSlot::operator()(int key_index, bool pressed) const {
    const auto receiver = state_->get();
    if (!receiver)
        return false;
    (*receiver)(key_index, pressed);
    return true;
}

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

bool DeckManager::connect(int brightness) {
    log()->debug("Searching for Stream Deck devices...");
    try {
        auto decks = StreamDeck::enumerate();
        if (decks.empty()) {
            log()->debug("No Stream Deck devices found");
            failures().forget();
            return false;
        }
        deck = decks.front();
        deck->open();
        deck->reset();
        _finish_connection(brightness);
        return true;
    } catch (const std::exception& e) {
        _abandon_connection(e.what());
    } catch (...) {
        _abandon_connection("unknown error");
    }
    return false;
}

bool DeckManager::connect_by_serial(const std::string& serial_number, int brightness) {
    log()->debug("Searching for Stream Deck with serial: {}", serial_number);
    try {
        auto decks = StreamDeck::enumerate();
        if (decks.empty()) {
            log()->debug("No Stream Deck devices found");
            failures().forget();
            return false;
        }
        std::shared_ptr<StreamDeck> target;
        for (auto& candidate : decks) {
            candidate->open(); // a deck that cannot be opened ends the search (the catch below)
            std::string serial;
            try {
                serial = candidate->get_serial_number();
            } catch (const std::exception&) {
                candidate->close();
                continue;
            }
            if (serial == serial_number) {
                target = candidate;
                break;
            }
            candidate->close();
        }
        if (!target) {
            log()->debug("No Stream Deck found with serial: {}", serial_number);
            failures().forget();
            return false;
        }
        deck = target;
        deck->reset();
        _finish_connection(brightness);
        return true;
    } catch (const std::exception& e) {
        _abandon_connection(e.what());
    } catch (...) {
        _abandon_connection("unknown error");
    }
    return false;
}

void DeckManager::_finish_connection(int brightness) {
    const std::string deck_type = deck->deck_type();
    const int keys = deck->key_count();
    const auto [deck_rows, deck_columns] = deck->key_layout();
    log()->info("Found Stream Deck: {}", deck_type);
    log()->info("  Keys: {} ({}x{})", keys, deck_rows, deck_columns);
    log()->info("  Serial: {}", deck->get_serial_number());
    log()->info("  Firmware: {}", deck->get_firmware_version());
    deck->set_brightness(brightness);
    log()->debug("Brightness set to {}%", brightness);
    deck->set_key_callback([receiver = on_key_press.state_](StreamDeck&, int key, bool pressed) {
        _key_callback(receiver, key, pressed);
    });
    key_count = keys;
    rows = deck_rows;
    columns = deck_columns;
    failures().forget();
}

void DeckManager::_abandon_connection(const std::string& reason) {
    failures().report(reason);
    // A half-made connection is released at once rather than left for the next disconnect.
    if (deck) {
        deck->close();
        deck.reset();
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
                const bool opened_here = !d->is_open();
                if (opened_here)
                    d->open();
                DeckInfo info;
                info.serial = d->get_serial_number();
                info.type = d->deck_type();
                std::tie(info.rows, info.columns) = d->key_layout();
                info.keys = d->key_count();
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

void DeckManager::disconnect() {
    if (!deck)
        return;
    log()->info("Disconnecting Stream Deck");
    try {
        deck->reset();
        deck->close();
    } catch (const std::exception& e) {
        log()->error("Error disconnecting: {}", e.what());
    }
    // Dropping the last reference closes a deck whose reset failed, too.
    deck.reset();
}

void DeckManager::set_key_image(int key_index, const std::optional<QImage>& image) {
    if (!deck) {
        log()->warn("Cannot set image: deck not connected");
        return;
    }
    try {
        if (!image || image->isNull())
            deck->set_key_image(key_index, std::nullopt);
        else
            deck->set_key_image(key_index, deck->to_native_key_format(*image));
    } catch (const std::exception& e) {
        log()->error("Error setting key {} image: {}", key_index, e.what());
    }
}

void DeckManager::clear_all_keys() {
    if (!deck)
        return;
    try {
        for (int key = 0; key < key_count; ++key)
            deck->set_key_image(key, std::nullopt);
    } catch (const std::exception& e) {
        log()->error("Error clearing keys: {}", e.what());
    }
}

void DeckManager::set_brightness(int percent) {
    if (!deck)
        return;
    try {
        deck->set_brightness(percent);
        log()->debug("Brightness set to {}%", percent);
    } catch (const std::exception& e) {
        log()->error("Error setting brightness: {}", e.what());
    }
}

std::pair<int, int> DeckManager::key_index_to_coords(int key_index) const {
    if (columns == 0)
        return {0, 0};
    return {key_index / columns, key_index % columns};
}

int DeckManager::coords_to_key_index(int row, int col) const { return row * columns + col; }

} // namespace keyvane
