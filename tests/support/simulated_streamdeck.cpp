/*
 * Stands in for Stream Deck hardware in tests: it takes the HID reports the device layer sends,
 * checks them strictly against the model's protocol and decodes the pictures into what a user
 * would see. A backend lists the simulated decks and opens handles on them by path; a handle
 * applies the configured stalls, delays and faults before passing a report to its deck. Input goes
 * the other way, as a test's press or touch becomes a report queued on each open handle. Malformed
 * reports do not fail the call but are collected as text for the test to read. A deck's mutex
 * guards its state, functions ending in _locked expect it to be held, and a generation number
 * raised at each replug makes older handles fail.
 */
#include "support/simulated_streamdeck.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace keyvane::test {

using streamdeck::HidError;

namespace {

constexpr uint16_t VENDOR = 0x0FD9;

// How the panel shows the picture it was sent (R): the picture the user sees is S.
enum class Orientation {
    AsIs,       // S = R
    Turned180,  // S(x, y) = R(N-1-x, N-1-y)
    Transposed, // S(x, y) = R(y, x)
    Turned90Ccw // R was S turned a quarter counter-clockwise: S(x, y) = R(y, N-1-x)
};

// Little-endian and read byte by byte, so p needs no alignment: 0x2C 0x01 gives 300. Two bytes
// must be readable at p.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return u16(p) | (static_cast<uint32_t>(u16(p + 2)) << 16); }

// Walks the seen picture S and fetches each pixel from the received picture R, so no pixel of S is
// left unset. Needs a square RGB888 image, which finish_image_locked makes sure of first. For a 72
// pixel key turned by 180 degrees, S(0, 0) comes from R(71, 71).
QImage shown_from_encoded(const QImage& encoded, Orientation orientation) {
    const int n = encoded.width();
    QImage shown(n, n, QImage::Format_RGB888);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int rx = x, ry = y;
            switch (orientation) {
            case Orientation::AsIs:
                break;
            case Orientation::Turned180:
                rx = n - 1 - x;
                ry = n - 1 - y;
                break;
            case Orientation::Transposed:
                rx = y;
                ry = x;
                break;
            case Orientation::Turned90Ccw:
                rx = y;
                ry = n - 1 - x;
                break;
            }
            std::memcpy(shown.scanLine(y) + 3 * x, encoded.constScanLine(ry) + 3 * rx, 3);
        }
    return shown;
}

// The screen besides the keys, as this simulation knows it: its size as seen, how the panel shows the JPEG it gets
// (R) as the picture seen (S), and the write it takes.
enum class ScreenWrite { None, Region, Whole };

// The counterpart of shown_from_encoded for screens, which are not square, so a quarter turn also
// swaps the sides.
QImage seen_from_panel(const QImage& panel, Orientation orientation) {
    switch (orientation) {
    case Orientation::AsIs:
        return panel;
    case Orientation::Turned180:
        return panel.mirrored(true, true);
    case Orientation::Turned90Ccw: {
        // The panel holds S turned a quarter counter-clockwise, S being W wide: S(x, y) = R(y, W-1-x).
        const int w = panel.height(), h = panel.width();
        // A panel of 100x1200 becomes a picture of 1200x100, whose pixel (0, 0) is read from
        // column 0 of panel row 1199.
        QImage seen(w, h, QImage::Format_RGB888);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                std::memcpy(seen.scanLine(y) + 3 * x, panel.constScanLine(w - 1 - x) + 3 * y, 3);
        return seen;
    }
    // No screen in MODEL_FACTS is transposed, so this ends in the null image below.
    case Orientation::Transposed:
        break;
    }
    return {};
}

} // namespace

// What differs between models, one constant row each. A deck keeps a pointer to its row, or null
// when the ids match none; code that reads facts_ has to rule out null first.
struct SimulatedDeck::Facts {
    uint16_t product_id;
    Family family;
    int rows;
    int columns;
    // Side in pixels of the square key picture.
    int image;
    Orientation orientation;
    int sensors;             // extra state bytes after the keys (the Neo's touch sensors)
    bool long_feature_sends; // also takes 32-byte feature reports (the later Minis)
    // Id of the feature report that returns the firmware version, unless set_firmware_reports
    // replaces it.
    uint8_t firmware_report;
    int dials;
    // The one kind of screen write accepted; write_screen_locked reports the other kind as an
    // error.
    ScreenWrite screen;
    int screen_width; // as seen
    int screen_height;
    Orientation screen_orientation;
};

namespace {

using F = SimulatedDeck::Family;
using O = Orientation;

// The order of the values must follow the fields of Facts. Key pictures are JPEG for Gen2 and BMP
// for the other two families, so the family also decides how the image size is checked.
const SimulatedDeck::Facts MODEL_FACTS[] = {
    {0x0060, F::Original, 3, 5, 72, O::Turned180, 0, false, 0x04, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x0063, F::Mini, 2, 3, 80, O::Transposed, 0, false, 0x04, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x0090, F::Mini, 2, 3, 80, O::Transposed, 0, true, 0x04, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x00B3, F::Mini, 2, 3, 80, O::Transposed, 0, true, 0x04, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x00B8, F::Mini, 2, 3, 80, O::Transposed, 0, true, 0xA1, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x006D, F::Gen2, 3, 5, 72, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x0080, F::Gen2, 3, 5, 72, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x00A5, F::Gen2, 3, 5, 72, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x00B9, F::Gen2, 3, 5, 72, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x006C, F::Gen2, 4, 8, 96, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x008F, F::Gen2, 4, 8, 96, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x00BA, F::Gen2, 4, 8, 96, O::Turned180, 0, false, 0x05, 0, ScreenWrite::None, 0, 0, O::AsIs},
    {0x009A, F::Gen2, 2, 4, 96, O::Turned180, 2, false, 0x05, 0, ScreenWrite::Whole, 248, 58, O::Turned180},
    {0x0084, F::Gen2, 2, 4, 120, O::AsIs, 0, false, 0x05, 4, ScreenWrite::Region, 800, 100, O::AsIs},
    {0x00C6, F::Gen2, 4, 9, 112, O::Turned90Ccw, 0, false, 0x05, 6, ScreenWrite::Region, 1200, 100, O::Turned90Ccw},
};

// The pointer leads into the constant table and so stays valid for the whole run. A foreign vendor
// id gives null even if the product id is in the table.
const SimulatedDeck::Facts* find_facts(uint16_t vendor_id, uint16_t product_id) {
    if (vendor_id != VENDOR)
        return nullptr;
    for (const auto& s : MODEL_FACTS)
        if (s.product_id == product_id)
            return &s;
    return nullptr;
}

} // namespace

// Built from the table, so a model added there is picked up here without further change.
std::vector<uint16_t> simulated_deck_product_ids() {
    std::vector<uint16_t> ids;
    for (const auto& s : MODEL_FACTS)
        ids.push_back(s.product_id);
    return ids;
}

// ---------------------------------------------------------------------------------------------------------------
// One open handle.

struct SimulatedDeck::Connection : streamdeck::HidConnection {
    // Remembers the generation current at opening; once a replug raises the deck's number,
    // check_alive_locked refuses this handle for good.
    Connection(SimulatedDeck* deck, int generation) : deck(deck), generation(generation) {}

    // The deck holds a bare pointer to this queue, so it must be taken out, under the mutex,
    // before the queue is destroyed; otherwise the next input would be pushed into freed memory.
    // The deck therefore has to outlive its handles.
    ~Connection() override {
        std::lock_guard lock(deck->mutex_);
        auto& queues = deck->input_queues_;
        queues.erase(std::remove(queues.begin(), queues.end(), &queue), queues.end());
        --deck->open_handles_;
    }

    // Marks a call other than the read; two at once on one handle break the device layer's rule.
    struct Call {
        // fetch_add returns the count before this call, so anything above 0 means another call is
        // still running. Callers create the Call before they lock the mutex; after it, a second
        // thread would merely queue on the lock and some overlaps would go unnoticed.
        explicit Call(Connection& c) : c(c) { overlapped = c.active.fetch_add(1) > 0; }
        ~Call() { c.active.fetch_sub(1); }
        Connection& c;
        bool overlapped;
    };

    // The order matters. A dead handle fails first, then a due unplug, and only then is the call
    // held. Holding releases the mutex, so the deck may have been unplugged or replugged meanwhile
    // and is checked again. The transient fault comes last, so a held call is judged by the time
    // at which its hold ends.
    void enter_locked(const Call& call, SimCall kind, std::unique_lock<std::mutex>& lock) {
        if (call.overlapped)
            deck->error_locked("two HID calls at once on one handle");
        deck->check_alive_locked(generation);
        deck->maybe_fault_locked(kind);
        deck->hold_locked(kind, generation, lock);
        deck->check_alive_locked(generation);
        deck->transient_fault_locked(kind);
    }

    // Some devices drop a feature report that follows another too closely: at least 1 ms between the end of one
    // and the start of the next, on this handle.
    struct FeatureSpacing {
        // Must be created with the deck's mutex held, since last_feature_end is shared. A start
        // 400 us after the previous end is recorded as an error, but the report is still handled.
        FeatureSpacing(Connection& c) : c(c) {
            const auto now = std::chrono::steady_clock::now();
            // Empty on a fresh handle, so its first feature report has nothing to be measured
            // against.
            if (c.last_feature_end && now - *c.last_feature_end < std::chrono::milliseconds(1)) {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *c.last_feature_end);
                c.deck->error_locked("feature report " + std::to_string(us.count()) + " us after the previous one");
            }
        }
        // Runs on exceptions too, so a feature report that failed also starts the 1 ms gap.
        ~FeatureSpacing() { c.last_feature_end = std::chrono::steady_clock::now(); }
        Connection& c;
    };

    // Throws only for a disconnect or a simulated fault; a badly formed report is noted by
    // write_locked and the write still counts as done.
    void write(const uint8_t* data, std::size_t length) override {
        Call call(*this);
        std::unique_lock lock(deck->mutex_);
        enter_locked(call, SimCall::Write, lock);
        deck->write_locked(data, length);
    }

    // Returns one report, or 0 when the time runs out or the reader was woken. A negative timeout
    // waits without limit, and 0 only looks once. It makes no Call, because a read may run beside
    // another call on the same handle.
    std::size_t read(uint8_t* buffer, std::size_t capacity, int timeout_ms) override {
        std::unique_lock lock(deck->mutex_);
        // Counted before any check, so reads that fail or return at once are included.
        ++deck->read_calls_;
        if (woken)
            return 0;
        deck->check_alive_locked(generation);
        deck->transient_fault_locked(SimCall::Read);
        deck->maybe_fault_locked(SimCall::Read); // counts this read; fails it when it is the one due
        const auto fault_due = [&] {
            const auto it = deck->faults_.find(SimCall::Read);
            return it != deck->faults_.end() && it->second == 0;
        };
        // Lists what can end the wait. Whatever changes one of these conditions must notify
        // input_ready_, or a read without a timeout would sleep through it.
        const auto ready = [&] {
            return !queue.empty() || !deck->plugged_ || generation != deck->generation_ || fault_due() || woken ||
                   deck->transient_fault_due_locked(SimCall::Read);
        };
        // The predicate is tested before sleeping and after each wake-up, so a spurious wake-up or
        // input for another handle does not end the read early.
        if (timeout_ms < 0)
            deck->input_ready_.wait(lock, ready);
        else
            deck->input_ready_.wait_until(
                lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), ready);
        // Tested before the disconnect check, so a reader that was woken gets 0 even if the deck
        // was unplugged in the meantime.
        if (woken)
            return 0;
        // Comes before the queue is looked at: reports still queued when the deck goes away are
        // not delivered, and the read throws instead.
        deck->check_alive_locked(generation);
        deck->transient_fault_locked(SimCall::Read);
        if (fault_due()) // set while this read waited
            deck->maybe_fault_locked(SimCall::Read);
        if (queue.empty())
            return 0;
        const auto report = std::move(queue.front());
        queue.pop_front();
        // The report has already left the queue, so what does not fit is lost: a 512-byte report
        // read with a capacity of 64 drops 448 bytes.
        const std::size_t n = std::min(capacity, report.size());
        std::memcpy(buffer, report.data(), n);
        return n;
    }

    bool read_wakeable() const override { return wakeable; }

    // The flag stays set, so later reads on this handle return 0 at once as well. All handles of
    // the deck share input_ready_; the others wake, find their own condition unchanged and go back
    // to waiting.
    void wake_reader() override {
        std::lock_guard lock(deck->mutex_);
        woken = true;
        deck->input_ready_.notify_all();
    }

    // The locals are destroyed in reverse order: the spacing stamps its end time while the mutex
    // is still held, then the lock goes, and the call stops counting as active last. Keep this
    // order.
    void send_feature_report(const uint8_t* data, std::size_t length) override {
        Call call(*this);
        std::unique_lock lock(deck->mutex_);
        FeatureSpacing spacing(*this);
        enter_locked(call, SimCall::SendFeature, lock);
        deck->send_feature_locked(data, length);
    }

    // On entry buffer[0] must hold the id of the wanted report; the reply overwrites the buffer.
    std::size_t get_feature_report(uint8_t* buffer, std::size_t length) override {
        Call call(*this);
        std::unique_lock lock(deck->mutex_);
        FeatureSpacing spacing(*this);
        enter_locked(call, SimCall::GetFeature, lock);
        return deck->get_feature_locked(buffer, length);
    }

    // Not owned.
    SimulatedDeck* deck;
    const int generation;
    bool wakeable = true;
    bool woken = false;                                                    // guarded by the deck's mutex
    // Each handle has its own queue, so one reader does not take input away from another. Its
    // address is registered with the deck, so a Connection must stay where it was created.
    std::deque<std::vector<uint8_t>> queue;                                // guarded by the deck's mutex
    std::optional<std::chrono::steady_clock::time_point> last_feature_end; // guarded by the deck's mutex
    // Atomic because Call changes it outside the mutex.
    std::atomic<int> active{0};
};

// ---------------------------------------------------------------------------------------------------------------

SimulatedDeck::SimulatedDeck(uint16_t vendor_id, uint16_t product_id, std::string serial)
    : vendor_id_(vendor_id), product_id_(product_id), facts_(find_facts(vendor_id, product_id)),
      serial_(std::move(serial)) {
    // Without facts the vectors below stay empty, so press, set_sensor and press_dial throw
    // std::out_of_range on such a device.
    const int keys = facts_ ? facts_->rows * facts_->columns : 0;
    key_states_.assign(static_cast<std::size_t>(keys), 0);
    sensor_states_.assign(static_cast<std::size_t>(facts_ ? facts_->sensors : 0), 0);
    // No value means that the sensor was given no colour since the start, the last reset or the
    // last replug.
    sensor_colors_.assign(static_cast<std::size_t>(facts_ ? facts_->sensors : 0), std::nullopt);
    dial_states_.assign(static_cast<std::size_t>(facts_ ? facts_->dials : 0), 0);
    if (facts_)
        firmware_reports_ = {facts_->firmware_report};
}

SimulatedDeck::~SimulatedDeck() = default;

bool SimulatedDeck::is_deck() const { return facts_ != nullptr; }
// An unknown device also answers Gen2, so ask is_deck() before relying on this.
SimulatedDeck::Family SimulatedDeck::family() const { return facts_ ? facts_->family : Family::Gen2; }
int SimulatedDeck::key_count() const { return facts_ ? facts_->rows * facts_->columns : 0; }
int SimulatedDeck::rows() const { return facts_ ? facts_->rows : 0; }
int SimulatedDeck::columns() const { return facts_ ? facts_->columns : 0; }
QSize SimulatedDeck::key_image_size() const { return facts_ ? QSize(facts_->image, facts_->image) : QSize(); }

// The generation is part of the path, so a replugged deck appears under a new one. Product 0x006D
// with serial A1 in generation 2 gives "sim:006d:A1#2". Changing the serial changes the path too.
std::string SimulatedDeck::path() const {
    std::lock_guard lock(mutex_);
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04x", product_id_);
    return "sim:" + std::string(pid) + ":" + serial_ + "#" + std::to_string(generation_);
}

std::string SimulatedDeck::serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

void SimulatedDeck::set_serial(const std::string& serial) {
    std::lock_guard lock(mutex_);
    serial_ = serial;
}

void SimulatedDeck::set_firmware(const std::string& firmware) {
    std::lock_guard lock(mutex_);
    firmware_ = firmware;
}

// Replaces the model's own id rather than adding to it; with an empty list no firmware report is
// answered.
void SimulatedDeck::set_firmware_reports(std::vector<uint8_t> report_ids) {
    std::lock_guard lock(mutex_);
    firmware_reports_ = std::move(report_ids);
}

void SimulatedDeck::set_serial_unreadable(bool unreadable) {
    std::lock_guard lock(mutex_);
    serial_unreadable_ = unreadable;
}

// Feature reads with a longer buffer throw. Zero or less means no limit.
void SimulatedDeck::set_max_feature_read_length(int length) {
    std::lock_guard lock(mutex_);
    max_feature_read_ = length;
}

// Stays in force for each later open until clear_open_failure is called.
void SimulatedDeck::set_open_failure(HidError::Kind kind) {
    std::lock_guard lock(mutex_);
    open_failure_ = kind;
}

void SimulatedDeck::clear_open_failure() {
    std::lock_guard lock(mutex_);
    open_failure_.reset();
}

streamdeck::HidDeviceInfo SimulatedDeck::info() const {
    // path() locks the mutex itself, and std::mutex is not recursive, so it has to be called
    // before the lock below. open_connection does the same.
    const std::string p = path();
    std::lock_guard lock(mutex_);
    return {p, vendor_id_, product_id_, serial_};
}

std::unique_ptr<streamdeck::HidConnection> SimulatedDeck::open_connection() {
    const std::string p = path();
    std::lock_guard lock(mutex_);
    if (!plugged_)
        throw HidError(streamdeck::open_failure_message(HidError::Kind::Disconnected, p, "no such device"),
                       HidError::Kind::Disconnected);
    // A due fault unplugs the deck and throws here, before a handle exists, so neither counter
    // below moves.
    maybe_fault_locked(SimCall::Open);
    if (open_failure_)
        throw HidError(streamdeck::open_failure_message(*open_failure_, p, "simulated failure"), *open_failure_);
    auto connection = std::make_unique<Connection>(this, generation_);
    // Copied at opening; a later set_reads_wakeable affects new handles only.
    connection->wakeable = reads_wakeable_;
    input_queues_.push_back(&connection->queue);
    ++open_handles_;
    ++opens_;
    return connection;
}

// The generation is compared as well as plugged_, because after a replug the deck is plugged in
// again while the old handles must stay dead.
void SimulatedDeck::check_alive_locked(int generation) const {
    if (!plugged_ || generation != generation_)
        throw HidError("device disconnected", HidError::Kind::Disconnected);
}

// Counts down the calls let through by unplug_during. With a skip of 2 for writes, two writes pass
// and the third finds 0, pulls the plug and throws.
void SimulatedDeck::maybe_fault_locked(SimCall call) {
    const auto it = faults_.find(call);
    if (it == faults_.end())
        return;
    if (it->second > 0) {
        --it->second;
        return;
    }
    // Removed before throwing, so that the fault happens once.
    faults_.erase(it);
    plugged_ = false;
    // Reads waiting on any handle must wake up and notice the disconnect.
    input_ready_.notify_all();
    throw HidError("device disconnected", HidError::Kind::Disconnected);
}

// Keeps a call waiting while its kind is stalled or its delay runs. Waiting releases the mutex, so
// tests and other calls can go on. An unplug or replug also ends the wait, without an error from
// here, so the caller must check afterwards that the handle is still alive.
void SimulatedDeck::hold_locked(SimCall call, int generation, std::unique_lock<std::mutex>& lock) {
    const auto delay = delays_.find(call);
    // Counted from entry, not from the end of a stall: with a delay of 50 ms and a stall of 80 ms
    // the call goes on as soon as it is unstalled.
    const auto until =
        std::chrono::steady_clock::now() + (delay == delays_.end() ? std::chrono::milliseconds(0) : delay->second);
    // Raised for each call that comes through here, but the mutex is only released during a wait,
    // so stalled_calls() sees just the calls that are really held.
    ++stalled_calls_;
    while (plugged_ && generation == generation_) {
        if (stalled_[call])
            hold_changed_.wait(lock);
        else if (std::chrono::steady_clock::now() < until)
            hold_changed_.wait_until(lock, until);
        else
            break;
    }
    --stalled_calls_;
}

// Throws while the window set by fail_calls is open. Unlike maybe_fault_locked it leaves the deck
// plugged in, so the same handle works again afterwards. The first call after the end of the
// window removes the entry.
void SimulatedDeck::transient_fault_locked(SimCall call) {
    const auto it = failing_until_.find(call);
    if (it == failing_until_.end())
        return;
    if (std::chrono::steady_clock::now() >= it->second) {
        failing_until_.erase(it);
        return;
    }
    ++failed_calls_;
    throw HidError("simulated fault", HidError::Kind::Other);
}

// The same test without counting or erasing, so that a wait predicate can evaluate it any number
// of times.
bool SimulatedDeck::transient_fault_due_locked(SimCall call) const {
    const auto it = failing_until_.find(call);
    return it != failing_until_.end() && std::chrono::steady_clock::now() < it->second;
}

// Errors are kept for protocol_errors() and not thrown, so a test sees all of them. Neither a
// replug nor clear_records removes them.
void SimulatedDeck::error_locked(const std::string& text) { errors_.push_back(text); }

// --- input ------------------------------------------------------------------------------------------------------

std::vector<uint8_t> SimulatedDeck::key_report_locked() const {
    // facts_ must be set here. The callers first index a state vector with at(), and these are
    // empty without facts, so they throw before coming this far.
    const int keys = key_count();
    switch (facts_->family) {
    case Family::Original: {
        std::vector<uint8_t> r(17, 0);
        r[0] = 0x01;
        // Each row is counted from the right.
        for (int k = 0; k < keys; ++k) {
            const int row = k / facts_->columns, col = k % facts_->columns;
            // With 5 columns key 0 lands in byte 5, key 4 in byte 1 and key 7 (row 1, column 2) in
            // byte 8.
            r[1 + row * facts_->columns + (facts_->columns - 1 - col)] = key_states_[k];
        }
        return r;
    }
    case Family::Mini: {
        std::vector<uint8_t> r(65, 0);
        r[0] = 0x01;
        for (int k = 0; k < keys; ++k)
            r[1 + k] = key_states_[k];
        return r;
    }
    case Family::Gen2:
        break;
    }
    std::vector<uint8_t> r(512, 0);
    // Sensors are counted with the keys and follow them: 8 keys and 2 sensors give a count of 10,
    // with keys in bytes 4 to 11 and sensors in bytes 12 and 13.
    const int states = keys + facts_->sensors;
    r[0] = 0x01;
    r[1] = 0x00;
    r[2] = static_cast<uint8_t>(states & 0xFF);
    r[3] = static_cast<uint8_t>(states >> 8);
    for (int k = 0; k < keys; ++k)
        r[4 + k] = key_states_[k];
    for (int s = 0; s < facts_->sensors; ++s)
        r[4 + keys + s] = sensor_states_[s];
    return r;
}

// Each open handle gets its own copy. With no handle open the report is lost, as nothing is kept
// for a later one.
void SimulatedDeck::push_input_locked(const std::vector<uint8_t>& report) {
    for (auto* queue : input_queues_)
        queue->push_back(report);
    input_ready_.notify_all();
}

// The report carries the state of all keys, so keys pressed earlier stay down in it until they are
// released. An index out of range, negative ones included, throws before anything is sent.
void SimulatedDeck::press(int key) {
    std::lock_guard lock(mutex_);
    key_states_.at(static_cast<std::size_t>(key)) = 1;
    push_input_locked(key_report_locked());
}

void SimulatedDeck::release(int key) {
    std::lock_guard lock(mutex_);
    key_states_.at(static_cast<std::size_t>(key)) = 0;
    push_input_locked(key_report_locked());
}

// Touch sensors have no report of their own: the change goes out in a key report with the keys as
// they are.
void SimulatedDeck::set_sensor(int sensor, bool touched) {
    std::lock_guard lock(mutex_);
    sensor_states_.at(static_cast<std::size_t>(sensor)) = touched ? 1 : 0;
    push_input_locked(key_report_locked());
}

void SimulatedDeck::send_non_key_report(uint8_t command) {
    // Everything after the command set, so that a reader taking it for key states would see every key pressed.
    std::vector<uint8_t> r(512, 0x01);
    r[0] = 0x01;
    r[1] = command;
    send_input_report(std::move(r));
}

// Sent exactly as given, with no padding or check, so tests can also feed in malformed or unknown
// reports.
void SimulatedDeck::send_input_report(std::vector<uint8_t> report) {
    std::lock_guard lock(mutex_);
    push_input_locked(report);
}

void SimulatedDeck::push_padded_locked(std::vector<uint8_t> report) {
    report.resize(512, 0); // the gen-2 input report's full length
    push_input_locked(report);
}

// Dials missing from steps are sent as 0 and surplus entries are ignored. On a 4-dial deck the
// steps {0, -2} give 01 03 05 00 01 00 FE 00 00 before padding.
void SimulatedDeck::turn_dials(const std::vector<int>& steps) {
    std::lock_guard lock(mutex_);
    const int dials = facts_ ? facts_->dials : 0;
    std::vector<uint8_t> r{0x01, 0x03, static_cast<uint8_t>(dials + 1), 0x00, 0x01};
    // One signed byte per dial: -1 is sent as 0xFF, and only -128 to 127 survive the cast.
    for (int d = 0; d < dials; ++d)
        r.push_back(static_cast<uint8_t>(static_cast<int8_t>(d < static_cast<int>(steps.size()) ? steps[d] : 0)));
    push_padded_locked(std::move(r));
}

// Fills the dials before this one with 0 and leaves those after it to turn_dials, which also takes
// the lock.
void SimulatedDeck::turn_dial(int dial, int steps) {
    std::vector<int> all(static_cast<std::size_t>(dial + 1), 0);
    all.at(static_cast<std::size_t>(dial)) = steps;
    turn_dials(all);
}

void SimulatedDeck::press_dial(int dial) {
    std::lock_guard lock(mutex_);
    dial_states_.at(static_cast<std::size_t>(dial)) = 1;
    // Byte 2 counts the bytes from byte 4 on, which is one more than there are dials. Byte 4 is
    // 0x00 for a press or release, where turn_dials sends 0x01.
    std::vector<uint8_t> r{0x01, 0x03, static_cast<uint8_t>(dial_states_.size() + 1), 0x00, 0x00};
    r.insert(r.end(), dial_states_.begin(), dial_states_.end());
    push_padded_locked(std::move(r));
}

void SimulatedDeck::release_dial(int dial) {
    std::lock_guard lock(mutex_);
    dial_states_.at(static_cast<std::size_t>(dial)) = 0;
    std::vector<uint8_t> r{0x01, 0x03, static_cast<uint8_t>(dial_states_.size() + 1), 0x00, 0x00};
    r.insert(r.end(), dial_states_.begin(), dial_states_.end());
    push_padded_locked(std::move(r));
}

namespace {

// Byte 2 equals the length before padding: 6 bytes and one point make 10 (0x0A), a second point
// makes 14 (0x0E). Coordinates are 16-bit little-endian, so x = 300 is sent as 2C 01.
std::vector<uint8_t> touch_report(uint8_t type, QPoint at, std::optional<QPoint> to) {
    std::vector<uint8_t> r{0x01, 0x02, static_cast<uint8_t>(to ? 0x0E : 0x0A), 0x00, type, 0x00};
    const auto put = [&](int v) {
        r.push_back(static_cast<uint8_t>(v & 0xFF));
        r.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    put(at.x());
    put(at.y());
    if (to) {
        put(to->x());
        put(to->y());
    }
    return r;
}

} // namespace

// The point is not compared with the screen size, so a test can also send a touch outside it.
void SimulatedDeck::tap_strip(QPoint at) {
    std::lock_guard lock(mutex_);
    push_padded_locked(touch_report(0x01, at, std::nullopt));
}

void SimulatedDeck::long_press_strip(QPoint at) {
    std::lock_guard lock(mutex_);
    push_padded_locked(touch_report(0x02, at, std::nullopt));
}

void SimulatedDeck::swipe_strip(QPoint from, QPoint to) {
    std::lock_guard lock(mutex_);
    push_padded_locked(touch_report(0x03, from, to));
}

// --- output reports -----------------------------------------------------------------------------------------------

void SimulatedDeck::write_locked(const uint8_t* data, std::size_t length) {
    // Recorded before any check, so output_reports() also holds reports that are then refused.
    output_reports_.emplace_back(data, data + length);
    if (!facts_) {
        error_locked("image report to a device without keys");
        return;
    }
    const Family family = facts_->family;
    // The length must match exactly. Once it does, the fixed header positions read below are known
    // to lie inside the report.
    const std::size_t expected = family == Family::Original ? 8191 : 1024;
    if (length != expected) {
        // The Mini in particular ignores short pages.
        error_locked("output report of " + std::to_string(length) + " bytes, expected " + std::to_string(expected));
        return;
    }
    if (data[0] != 0x02) {
        error_locked("output report id " + std::to_string(data[0]));
        return;
    }
    int key = 0, page = 0;
    bool last = false;
    std::size_t header = 0, payload = 0;
    // Screen writes share the report id with key pictures and differ in the command byte, so they
    // are split off before the key checks.
    if (family == Family::Gen2 && (data[1] == 0x0B || data[1] == 0x0C)) {
        write_screen_locked(data, length);
        return;
    }
    if (screen_assembling_)
        error_locked("key image report in the middle of a screen picture");
    switch (family) {
    case Family::Gen2:
        if (data[1] != 0x07) {
            error_locked("gen-2 image command " + std::to_string(data[1]));
            return;
        }
        key = data[2];
        last = data[3] == 0x01;
        payload = u16(data + 4);
        page = u16(data + 6);
        header = 8;
        // 1024 bytes less the 8-byte header. This has to be tested before the payload length is
        // used to form pointers, or the padding check would run past the report.
        if (payload > 1016) {
            error_locked("gen-2 page payload " + std::to_string(payload));
            return;
        }
        if (std::any_of(data + header + payload, data + length, [](uint8_t b) { return b != 0; }))
            error_locked("gen-2 page not zero-padded");
        break;
    case Family::Mini:
        if (data[1] != 0x01 || data[3] != 0x00 || data[5] == 0) {
            error_locked("mini image header");
            return;
        }
        page = data[2];
        last = data[4] == 0x01;
        // Keys count from 1 in this header; 0 was refused above.
        key = data[5] - 1;
        header = 16;
        // An 80x80 BMP has 54 + 19200 = 19254 bytes and so takes 20 pages, 20160 bytes in all.
        // finish_image_locked cuts off the surplus.
        payload = 1008; // no length field: the last page carries padding after the image
        break;
    case Family::Original: {
        // There are exactly two pages, numbered from 1, and the last-page flag in byte 4 must be
        // set on page 2 and clear on page 1.
        if (data[1] != 0x01 || data[3] != 0x00 || data[5] == 0 || data[2] < 1 || data[2] > 2 ||
            data[4] != (data[2] == 2 ? 1 : 0)) {
            error_locked("original image header");
            return;
        }
        // Made zero-based so that it compares with next_page as in the other families.
        page = data[2] - 1;
        last = page == 1;
        const int native = data[5] - 1;
        const int row = native / facts_->columns, col = native % facts_->columns;
        // The device counts each row from the right: a header value of 1 is native key 0 and
        // becomes key 4, while 8 is native key 7 and stays key 7.
        key = row * facts_->columns + (facts_->columns - 1 - col);
        header = 16;
        payload = 7803; // two equal halves of the 15,606-byte BMP
        break;
    }
    }
    // Covers bytes 6 to 15. Gen2 is left out because its bytes 6 and 7 hold the page number.
    if (family != Family::Gen2 && std::any_of(data + 6, data + header, [](uint8_t b) { return b != 0; }))
        error_locked("non-zero reserved header bytes");
    if (key < 0 || key >= key_count()) {
        error_locked("image for key " + std::to_string(key));
        return;
    }
    // Pages are collected per key, so pictures for different keys may be interleaved.
    Assembly& a = assembling_[key];
    if (page != a.next_page) {
        error_locked("key " + std::to_string(key) + ": page " + std::to_string(page) + " where " +
                     std::to_string(a.next_page) + " was due");
        // The picture is given up, and the page that did not fit is dropped with it, even if it
        // was a page 0. Its remaining pages then give errors too, until the sender starts again at
        // page 0.
        assembling_.erase(key);
        return;
    }
    a.bytes.insert(a.bytes.end(), data + header, data + header + payload);
    ++a.next_page;
    if (last) {
        // Moved out first, because erasing the entry destroys what a refers to.
        const auto bytes = std::move(a.bytes);
        assembling_.erase(key);
        finish_image_locked(key, bytes);
    }
}

// Checks and decodes a complete key picture. Where it returns early, the key keeps what it showed
// before and the counters do not move.
void SimulatedDeck::finish_image_locked(int key, const std::vector<uint8_t>& received) {
    const int n = facts_->image;
    QImage encoded;
    std::vector<uint8_t> bytes = received;
    if (facts_->family == Family::Gen2) {
        const auto is = [&](std::size_t i, uint8_t b) { return i < bytes.size() && bytes[i] == b; };
        if (!is(0, 0xFF) || !is(1, 0xD8))
            error_locked("key image is not a JPEG");
        // Within JPEG scan data 0xFF is followed by 0x00 or a restart marker, so FF C2 there
        // cannot be picture data; it marks a progressive frame. This is only recorded, and
        // decoding goes on.
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xC2)
                error_locked("progressive JPEG");
        encoded = QImage::fromData(
            QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())), "JPEG");
        if (encoded.isNull()) {
            error_locked("undecodable JPEG for key " + std::to_string(key));
            return;
        }
        encoded = encoded.convertToFormat(QImage::Format_RGB888);
    } else {
        // Bytes of pixel data without row padding. BMP rows are padded to multiples of 4 bytes,
        // but 72 * 3 = 216 and 80 * 3 = 240 already are. A key size with another remainder would
        // need padding here and in the row offset below.
        const std::size_t pixels = static_cast<std::size_t>(n) * n * 3;
        if (bytes.size() < 54 + pixels) {
            error_locked("BMP too short");
            return;
        }
        const uint8_t* h = bytes.data();
        // Expects the plain form: total size, pixel data at 54, a 40-byte info header, both sides
        // n, one plane, 24 bits, no compression and the pixel data size. The positive height means
        // that rows are stored from the bottom up.
        if (h[0] != 'B' || h[1] != 'M' || u32(h + 2) != 54 + pixels || u32(h + 10) != 54 || u32(h + 14) != 40 ||
            static_cast<int32_t>(u32(h + 18)) != n || static_cast<int32_t>(u32(h + 22)) != n || u16(h + 26) != 1 ||
            u16(h + 28) != 24 || u32(h + 30) != 0 || u32(h + 34) != pixels) {
            error_locked("BMP header");
            return;
        }
        // Drops the padding of the last Mini page so that key_image_bytes returns just the BMP.
        // Shrinking a vector does not reallocate, so h stays valid.
        bytes.resize(54 + pixels);
        encoded = QImage(n, n, QImage::Format_RGB888);
        for (int k = 0; k < n; ++k) {
            const uint8_t* row = h + 54 + static_cast<std::size_t>(k) * n * 3;
            uint8_t* dst = encoded.scanLine(n - 1 - k); // bottom-up
            for (int x = 0; x < n; ++x) {
                // BMP stores blue, green, red; RGB888 wants red first.
                dst[3 * x + 0] = row[3 * x + 2];
                dst[3 * x + 1] = row[3 * x + 1];
                dst[3 * x + 2] = row[3 * x + 0];
            }
        }
    }
    // Matters for JPEG, whose size was not checked yet; shown_from_encoded reads n rows and n
    // columns.
    if (encoded.width() != n || encoded.height() != n) {
        error_locked("key image of " + std::to_string(encoded.width()) + "x" + std::to_string(encoded.height()));
        return;
    }
    shown_[key] = shown_from_encoded(encoded, facts_->orientation);
    shown_bytes_[key] = bytes;
    ++images_shown_;
    image_history_.push_back(key);
}

// --- the screen besides the keys ---------------------------------------------------------------------------------

void SimulatedDeck::write_screen_locked(const uint8_t* data, std::size_t length) {
    const bool region = data[1] == 0x0C;
    if (facts_->screen == ScreenWrite::None) {
        error_locked("screen write to a deck without a screen");
        return;
    }
    // Both sides are true for a region write to a strip and both false for a whole write to an
    // info bar; a mismatch means the wrong command for this screen.
    if (region != (facts_->screen == ScreenWrite::Region)) {
        error_locked(region ? "region write (0x0C) to a screen written whole" : "whole-screen write (0x0B) to a strip");
        return;
    }
    // The panel's own size: a quarter turn swaps the sides.
    const bool quarter = facts_->screen_orientation == Orientation::Turned90Ccw;
    // A screen seen as 1200x100 through a quarter turn is a panel of 100x1200. Regions are given
    // in panel coordinates.
    const QSize panel = quarter ? QSize(facts_->screen_height, facts_->screen_width)
                                : QSize(facts_->screen_width, facts_->screen_height);
    QRect area(QPoint(0, 0), panel);
    bool last = false;
    int chunk = 0;
    std::size_t header = 0, payload = 0;
    if (region) {
        area = QRect(u16(data + 2), u16(data + 4), u16(data + 6), u16(data + 8));
        last = data[10] == 0x01;
        chunk = u16(data + 11);
        payload = u16(data + 13);
        header = 16;
        if (data[10] > 1 || data[15] != 0)
            error_locked("region header bytes");
        // Also keeps the row copies in finish_screen_locked inside the panel image. An empty
        // region would carry no picture.
        if (area.isEmpty() || !QRect(QPoint(0, 0), panel).contains(area)) {
            error_locked("region " + std::to_string(area.x()) + "," + std::to_string(area.y()) + " " +
                         std::to_string(area.width()) + "x" + std::to_string(area.height()) + " outside the " +
                         std::to_string(panel.width()) + "x" + std::to_string(panel.height()) + " strip");
            screen_assembling_.reset();
            return;
        }
    } else {
        last = data[3] == 0x01;
        payload = u16(data + 4);
        chunk = u16(data + 6);
        header = 8;
        if (data[2] != 0 || data[3] > 1)
            error_locked("info bar header bytes");
    }
    // Leaves 1008 bytes for a region chunk and 1016 for a whole-screen chunk. Must precede the
    // padding check, which computes a pointer from payload.
    if (payload > length - header) {
        error_locked("screen chunk payload " + std::to_string(payload));
        screen_assembling_.reset();
        return;
    }
    if (std::any_of(data + header + payload, data + length, [](uint8_t b) { return b != 0; }))
        error_locked("screen report not zero-padded");
    // The first chunk fixes the region for the whole picture; later chunks must repeat it and
    // count up from 0. Only one screen picture can be under way at a time.
    if (!screen_assembling_)
        screen_assembling_ = ScreenAssembly{{}, 0, area};
    ScreenAssembly& a = *screen_assembling_;
    if (chunk != a.next_chunk || area != a.region) {
        error_locked("screen chunk " + std::to_string(chunk) + " where " + std::to_string(a.next_chunk) +
                     " of the same picture was due");
        screen_assembling_.reset();
        return;
    }
    a.bytes.insert(a.bytes.end(), data + header, data + header + payload);
    ++a.next_chunk;
    if (last) {
        // Both values are taken out first, since the reset destroys the assembly they come from.
        const auto bytes = std::move(a.bytes);
        const QRect done = a.region;
        screen_assembling_.reset();
        finish_screen_locked(done, bytes);
    }
}

void SimulatedDeck::finish_screen_locked(const QRect& region, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        error_locked("screen image is not a JPEG");
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC2)
            error_locked("progressive JPEG");
    QImage jpeg = QImage::fromData(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())), "JPEG");
    if (jpeg.isNull()) {
        error_locked("undecodable screen JPEG");
        return;
    }
    // The copy below trusts the JPEG's size, so it must equal the region that was checked against
    // the panel.
    if (jpeg.size() != region.size()) {
        error_locked("screen JPEG of " + std::to_string(jpeg.width()) + "x" + std::to_string(jpeg.height()) +
                     " for a region of " + std::to_string(region.width()) + "x" + std::to_string(region.height()));
        return;
    }
    jpeg = jpeg.convertToFormat(QImage::Format_RGB888);
    const bool quarter = facts_->screen_orientation == Orientation::Turned90Ccw;
    const QSize panel = quarter ? QSize(facts_->screen_height, facts_->screen_width)
                                : QSize(facts_->screen_width, facts_->screen_height);
    // Null means that nothing was drawn since the start, a reset or a replug.
    if (screen_native_.isNull()) {
        // What a region write lands on before anything else was written is unknown; black here.
        screen_native_ = QImage(panel, QImage::Format_RGB888);
        screen_native_.fill(Qt::black);
    }
    // Copies row by row, so the panel outside the region keeps its picture. A 200x100 region at x
    // = 200 writes 600 bytes per row, starting 600 bytes into it.
    for (int y = 0; y < jpeg.height(); ++y)
        std::memcpy(screen_native_.scanLine(region.y() + y) + 3 * region.x(), jpeg.constScanLine(y),
                    3 * static_cast<std::size_t>(jpeg.width()));
    screen_bytes_ = bytes;
    ++screen_images_;
    screen_regions_.push_back(region);
}

// Forgets what is displayed and any half-received picture. The picture counts, the key history and
// the list of screen regions are kept, so tests can still compare them across a reset.
void SimulatedDeck::clear_shown_locked() {
    shown_.clear();
    shown_bytes_.clear();
    assembling_.clear();
    screen_assembling_.reset();
    screen_native_ = QImage();
    std::fill(sensor_colors_.begin(), sensor_colors_.end(), std::nullopt);
}

// --- feature reports ----------------------------------------------------------------------------------------------

void SimulatedDeck::send_feature_locked(const uint8_t* data, std::size_t length) {
    // Recorded before the checks, like output reports; a device without facts accepts anything.
    feature_reports_.emplace_back(data, data + length);
    if (!facts_)
        return;
    const bool gen2 = facts_->family == Family::Gen2;
    // Gen2 takes exactly 32 bytes. The others take 17, and models with long_feature_sends also 32.
    const bool ok_length = gen2 ? length == 32 : (length == 17 || (facts_->long_feature_sends && length == 32));
    if (!ok_length) {
        error_locked("feature report of " + std::to_string(length) + " bytes");
        return;
    }
    int value = -1;
    bool reset = false;
    if (gen2 && data[0] == 0x03 && data[1] == 0x02)
        reset = true;
    else if (gen2 && data[0] == 0x03 && data[1] == 0x08)
        value = data[2];
    else if (gen2 && data[0] == 0x03 && data[1] == 0x06) {
        // A colour for a touch sensor (the Neo's 8 and 9).
        const int sensor = data[2] - 8;
        // data[2] below 8 makes the sensor number negative, so both ends are checked before it is
        // used as an index.
        if (facts_->sensors == 0 || sensor < 0 || sensor >= facts_->sensors) {
            error_locked("colour for index " + std::to_string(data[2]));
            return;
        }
        if (std::any_of(data + 6, data + length, [](uint8_t b) { return b != 0; }))
            error_locked("feature report not zero-padded");
        sensor_colors_[static_cast<std::size_t>(sensor)] = QColor(data[3], data[4], data[5]);
        return;
    } else if (!gen2 && data[0] == 0x0B && data[1] == 0x63)
        reset = true;
    else if (!gen2 && data[0] == 0x05 && data[1] == 0x55 && data[2] == 0xAA && data[3] == 0xD1 && data[4] == 0x01)
        value = data[5];
    else {
        error_locked("unknown feature report");
        return;
    }
    // How many leading bytes have a use in the report recognised above; the rest must be zero. A
    // Gen2 brightness report uses 3 bytes, the older form 6.
    const std::size_t used = reset ? (gen2 ? 2 : 3) : (gen2 ? 3 : 6);
    if (std::any_of(data + used, data + length, [](uint8_t b) { return b != 0; }))
        error_locked("feature report not zero-padded");
    if (reset) {
        ++resets_;
        clear_shown_locked(); // the deck keeps nothing it was given
    } else {
        // A value above 100 is recorded as an error but stored all the same, so brightness() shows
        // what was sent.
        if (value > 100)
            error_locked("brightness " + std::to_string(value));
        brightness_ = value;
    }
}

// Answers the serial and firmware requests and throws for any other id. The buffer needs room for
// at least 6 bytes, because the firmware reply sets bytes up to index 5.
std::size_t SimulatedDeck::get_feature_locked(uint8_t* buffer, std::size_t length) {
    if (!facts_)
        throw HidError("feature report not supported");
    if (max_feature_read_ > 0 && length > static_cast<std::size_t>(max_feature_read_))
        throw HidError("feature report buffer too long");
    const bool gen2 = facts_->family == Family::Gen2;
    const uint8_t id = buffer[0];
    // At most 32 bytes are returned, even into a larger buffer.
    const std::size_t reply_length = std::min<std::size_t>(length, 32);
    std::vector<uint8_t> reply(reply_length, 0);
    reply[0] = id;
    // Cuts text that does not fit. No terminator is written; the rest of the reply is simply zero
    // already.
    const auto put = [&](std::size_t at, const std::string& text) {
        for (std::size_t i = 0; i < text.size() && at + i < reply.size(); ++i)
            reply[at + i] = static_cast<uint8_t>(text[i]);
    };
    const bool serial_request = id == (gen2 ? 0x06 : 0x03);
    const bool firmware_request =
        std::find(firmware_reports_.begin(), firmware_reports_.end(), id) != firmware_reports_.end();
    // Tested first, so the serial wins if its id was also put in the list of firmware reports.
    if (serial_request) {
        if (serial_unreadable_)
            throw HidError("serial number report failed");
        if (gen2) {
            reply[1] = static_cast<uint8_t>(serial_.size());
            put(2, serial_);
        } else {
            reply[1] = 0x0C; // bytes 1 to 4 carry no meaning
            reply[2] = 0x01;
            put(5, serial_);
        }
    } else if (firmware_request) {
        if (gen2) {
            reply[1] = 0x0C;
            reply[2] = 0xDE; // checksum
            reply[3] = 0xAD;
            reply[4] = 0xBE;
            reply[5] = 0xEF;
            put(6, firmware_.substr(0, 8));
        } else {
            reply[1] = 0x0C;
            put(5, firmware_);
        }
    } else {
        throw HidError("feature report " + std::to_string(id) + " not supported");
    }
    std::memcpy(buffer, reply.data(), reply.size());
    return reply.size();
}

// --- reading what the device shows ------------------------------------------------------------------------------

QImage SimulatedDeck::key_image(int key) const {
    std::lock_guard lock(mutex_);
    const auto it = shown_.find(key);
    // A null image means the key shows nothing, because no picture was completed or a reset or
    // replug cleared it.
    return it == shown_.end() ? QImage() : it->second;
}

std::vector<uint8_t> SimulatedDeck::key_image_bytes(int key) const {
    std::lock_guard lock(mutex_);
    const auto it = shown_bytes_.find(key);
    return it == shown_bytes_.end() ? std::vector<uint8_t>() : it->second;
}

int SimulatedDeck::images_shown() const {
    std::lock_guard lock(mutex_);
    return images_shown_;
}

std::vector<int> SimulatedDeck::image_history() const {
    std::lock_guard lock(mutex_);
    return image_history_;
}

int SimulatedDeck::dial_count() const { return facts_ ? facts_->dials : 0; }

// As the user sees it; an invalid size when there is no screen.
QSize SimulatedDeck::screen_size() const {
    if (!facts_ || facts_->screen == ScreenWrite::None)
        return {};
    return {facts_->screen_width, facts_->screen_height};
}

QImage SimulatedDeck::screen_image() const {
    std::lock_guard lock(mutex_);
    // Also covers a device without facts, on which no screen write gets far enough to create the
    // image.
    if (screen_native_.isNull())
        return {};
    return seen_from_panel(screen_native_, facts_->screen_orientation);
}

std::vector<uint8_t> SimulatedDeck::screen_image_bytes() const {
    std::lock_guard lock(mutex_);
    return screen_bytes_;
}

int SimulatedDeck::screen_images_shown() const {
    std::lock_guard lock(mutex_);
    return screen_images_;
}

// In panel coordinates, in the order the pictures were completed. On a quarter-turned screen x and
// y are therefore not those the user sees.
std::vector<QRect> SimulatedDeck::screen_regions() const {
    std::lock_guard lock(mutex_);
    return screen_regions_;
}

std::optional<QColor> SimulatedDeck::sensor_color(int sensor) const {
    std::lock_guard lock(mutex_);
    return sensor_colors_.at(static_cast<std::size_t>(sensor));
}

int SimulatedDeck::brightness() const {
    std::lock_guard lock(mutex_);
    // -1 after a replug until a brightness is sent again; a reset report leaves the value alone.
    return brightness_;
}

int SimulatedDeck::reset_count() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

int SimulatedDeck::output_report_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(output_reports_.size());
}

std::vector<std::vector<uint8_t>> SimulatedDeck::output_reports() const {
    std::lock_guard lock(mutex_);
    return output_reports_;
}

std::vector<std::vector<uint8_t>> SimulatedDeck::feature_reports_sent() const {
    std::lock_guard lock(mutex_);
    return feature_reports_;
}

// Clears only the recorded reports; errors, counters and pictures stay.
void SimulatedDeck::clear_records() {
    std::lock_guard lock(mutex_);
    output_reports_.clear();
    feature_reports_.clear();
}

std::vector<std::string> SimulatedDeck::protocol_errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

int SimulatedDeck::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

void SimulatedDeck::set_reads_wakeable(bool wakeable) {
    std::lock_guard lock(mutex_);
    reads_wakeable_ = wakeable;
}

int SimulatedDeck::read_calls() const {
    std::lock_guard lock(mutex_);
    return read_calls_;
}

// Counts successful opens only.
int SimulatedDeck::open_count() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

// --- plugging -----------------------------------------------------------------------------------------------------

bool SimulatedDeck::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

// Wakes both kinds of waiting call: reads wait on input_ready_, stalled or delayed calls on
// hold_changed_.
void SimulatedDeck::unplug() {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    input_ready_.notify_all();
    hold_changed_.notify_all();
}

void SimulatedDeck::replug() {
    std::lock_guard lock(mutex_);
    plugged_ = true;
    // plugged_ is true again, so this number alone keeps handles from before the replug from
    // coming back to life.
    ++generation_;
    // Only pending unplugs are dropped. Stalls, delays, fail_calls windows and the open failure
    // stay in force across a replug.
    faults_.clear();
    clear_shown_locked();
    std::fill(key_states_.begin(), key_states_.end(), 0);
    std::fill(dial_states_.begin(), dial_states_.end(), 0);
    std::fill(sensor_states_.begin(), sensor_states_.end(), 0);
    brightness_ = -1;
    input_ready_.notify_all();
    hold_changed_.notify_all();
}

// Each step takes the mutex itself, so none may be held here. A waiting call that misses the short
// unplugged moment still fails, because the generation has changed.
void SimulatedDeck::reenumerate() {
    unplug();
    replug();
}

// Works for writes and feature reports, the calls that go through hold_locked; reads and opens do
// not.
void SimulatedDeck::stall(SimCall call) {
    std::lock_guard lock(mutex_);
    stalled_[call] = true;
}

void SimulatedDeck::unstall() {
    std::lock_guard lock(mutex_);
    stalled_.clear();
    hold_changed_.notify_all();
}

int SimulatedDeck::stalled_calls() const {
    std::lock_guard lock(mutex_);
    return stalled_calls_;
}

void SimulatedDeck::set_call_delay(SimCall call, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (delay.count() > 0)
        delays_[call] = delay;
    else
        delays_.erase(call);
    hold_changed_.notify_all();
}

// Calls of this kind throw from now until the duration is over. A read that is already waiting is
// woken so that it fails at once. Opens do not check this window.
void SimulatedDeck::fail_calls(SimCall call, std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    failing_until_[call] = std::chrono::steady_clock::now() + duration;
    input_ready_.notify_all();
}

int SimulatedDeck::failed_calls() const {
    std::lock_guard lock(mutex_);
    return failed_calls_;
}

// Replaces an earlier setting for the same kind of call. The notification lets a read that is
// already waiting take part in the unplug.
void SimulatedDeck::unplug_during(SimCall call, int skip) {
    std::lock_guard lock(mutex_);
    faults_[call] = skip;
    input_ready_.notify_all();
}

// ---------------------------------------------------------------------------------------------------------------

SimulatedDeck& SimulatedDeckBackend::add_deck(uint16_t product_id, const std::string& serial) {
    return add_device(VENDOR, product_id, serial);
}

SimulatedDeck& SimulatedDeckBackend::add_device(uint16_t vendor_id, uint16_t product_id, const std::string& serial) {
    std::lock_guard lock(mutex_);
    // Held by pointer, so the returned reference stays valid when the vector grows.
    devices_.push_back(std::make_unique<SimulatedDeck>(vendor_id, product_id, serial));
    return *devices_.back();
}

// Locks the backend first and then each deck. Code that holds a deck's mutex must not call into
// the backend, or the two could deadlock. The three kinds listed are those that hold_locked can
// delay.
void SimulatedDeckBackend::unstall_all() {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        d->unstall();
        d->set_call_delay(SimCall::Write, std::chrono::milliseconds(0));
        d->set_call_delay(SimCall::SendFeature, std::chrono::milliseconds(0));
        d->set_call_delay(SimCall::GetFeature, std::chrono::milliseconds(0));
    }
}

SimulatedDeck& SimulatedDeckBackend::deck(std::size_t index) {
    std::lock_guard lock(mutex_);
    return *devices_.at(index);
}

void SimulatedDeckBackend::set_enumeration_failure(const std::string& message) {
    std::lock_guard lock(mutex_);
    enumeration_failure_ = message;
}

int SimulatedDeckBackend::enumeration_count() const {
    std::lock_guard lock(mutex_);
    return enumerations_;
}

// Counts the attempt even if it then fails. Vendor id 0 matches all devices, and unplugged decks
// are left out.
std::vector<streamdeck::HidDeviceInfo> SimulatedDeckBackend::enumerate(uint16_t vendor_id) {
    std::lock_guard lock(mutex_);
    ++enumerations_;
    if (!enumeration_failure_.empty())
        throw HidError(enumeration_failure_);
    std::vector<streamdeck::HidDeviceInfo> list;
    for (const auto& d : devices_) {
        const auto info = d->info();
        if (d->plugged() && (vendor_id == 0 || info.vendor_id == vendor_id))
            list.push_back(info);
    }
    return list;
}

// Paths are compared as they are now, so a device info taken before a replug or a change of serial
// finds nothing and reports a disconnect. The backend's mutex is released before the deck opens
// the handle.
std::unique_ptr<streamdeck::HidConnection> SimulatedDeckBackend::open(const streamdeck::HidDeviceInfo& device) {
    SimulatedDeck* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_)
            if (d->path() == device.path)
                target = d.get();
    }
    if (!target)
        throw HidError(streamdeck::open_failure_message(HidError::Kind::Disconnected, device.path, "no such device"),
                       HidError::Kind::Disconnected);
    return target->open_connection();
}

ScopedSimulatedDecks::ScopedSimulatedDecks() : backend_(std::make_shared<SimulatedDeckBackend>()) {
    streamdeck::install_backend(backend_);
}

ScopedSimulatedDecks::~ScopedSimulatedDecks() {
    // Done first, so that a call still stalled in another thread can finish instead of waiting for
    // an unstall that no longer comes.
    backend_->unstall_all();
    streamdeck::install_backend(nullptr);
}

} // namespace keyvane::test
