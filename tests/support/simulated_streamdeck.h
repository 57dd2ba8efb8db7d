// A simulated Stream Deck behind the device layer's HID backend interface, for tests of the device layer, the
// deck manager and the controller. It speaks each protocol family's reports: answers feature reports (serial,
// firmware), takes reset and brightness, reassembles the image reports it receives and decodes them to the picture
// the user would see (orientation undone as the hardware does), sends key-state reports, and can be unplugged
// between or in the middle of any call and plugged back in.
// Its own knowledge of the models is written independently of the device layer's model table, so that a wrong
// table entry shows up as a wrong picture. Thread-safe: tests drive it from their thread while the device layer's
// reading thread reads from it.
//
//   ScopedSimulatedDecks sim;                       // installed for the device layer until `sim` goes
//   SimulatedDeck& deck = sim.add_deck(0x0080, "AL12K1A01234");
//   deck.press(3); deck.release(3);                 // key 3 (row-major from the top-left)
//   QImage shown = deck.key_image(3);               // what key 3 shows now (null: nothing since the last reset)
//   deck.unplug(); deck.replug();
//   deck.stall(SimCall::Write); ... deck.unstall();  // a device that stops answering writes, and answers again
//   deck.fail_calls(SimCall::Read, 1500ms);          // reads fail for a while; the device stays attached
//   deck.reenumerate();                              // a USB reset: same serial, new path, old handles dead
//   deck.turn_dial(0, 2); deck.press_dial(0);        // the + and + XL's dials, its strip: deck.tap_strip({412, 57})
//   QImage strip = deck.screen_image();              // the strip or the Neo's info bar as seen (null: nothing)
//   deck.sensor_color(0);                            // the Neo's left sensor light (nullopt: never set)
#pragma once

#include "streamdeck/hid_backend.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keyvane::test {

// The HID calls a fault can be attached to.
enum class SimCall { Open, Write, Read, SendFeature, GetFeature };

class SimulatedDeck {
public:
    enum class Family { Original, Mini, Gen2 };

    SimulatedDeck(uint16_t vendor_id, uint16_t product_id, std::string serial);
    ~SimulatedDeck();
    SimulatedDeck(const SimulatedDeck&) = delete;
    SimulatedDeck& operator=(const SimulatedDeck&) = delete;

    uint16_t product_id() const { return product_id_; }
    bool is_deck() const; // false for other devices of the vendor (e.g. the Pedal)
    Family family() const;
    int key_count() const;
    int rows() const;
    int columns() const;
    QSize key_image_size() const;
    std::string path() const; // changes with every replug

    // --- what the device is set up to answer
    std::string serial() const;
    void set_serial(const std::string& serial);
    void set_firmware(const std::string& firmware);
    // The feature report ids the device answers with its firmware version (defaults per model).
    void set_firmware_reports(std::vector<uint8_t> report_ids);
    void set_serial_unreadable(bool unreadable);
    // Feature reads with a longer buffer than this fail (0: any length).
    void set_max_feature_read_length(int length);
    // Opening fails with this kind (Busy: held by another program, PermissionDenied: no udev rule); Other = opens.
    void set_open_failure(streamdeck::HidError::Kind kind);
    void clear_open_failure();

    // --- key input (keys counted row-major from the top-left, as the user sees them)
    void press(int key);
    void release(int key);
    void set_sensor(int sensor, bool touched);           // the Neo's touch sensors 0 and 1 (state bytes 8 and 9)
    void send_non_key_report(uint8_t command);           // gen-2 report 0x01 with command 0x02 (touch) or 0x03 (dial)
    void send_input_report(std::vector<uint8_t> report); // raw
    // The dials of the + (4) and + XL (6), dial 0 the leftmost: one rotation report with a count for each dial
    // (missing ones 0; positive clockwise), or one press-state report with the states of all of them.
    void turn_dials(const std::vector<int>& steps);
    void turn_dial(int dial, int steps);
    void press_dial(int dial);
    void release_dial(int dial);
    // Touch strip gestures, in strip pixels as the operator sees the strip.
    void tap_strip(QPoint at);
    void long_press_strip(QPoint at);
    void swipe_strip(QPoint from, QPoint to);

    // --- what the device shows and has received
    QImage key_image(int key) const;                     // RGB888 as seen by the user; null when nothing is shown
    std::vector<uint8_t> key_image_bytes(int key) const; // the native image as reassembled (JPEG or BMP)
    int images_shown() const;                            // complete images received since the start
    std::vector<int> image_history() const;              // the key of each complete image, in the order received
    // The screen besides the keys (the + and + XL's strip, the Neo's info bar): its size as seen (empty: none),
    // what it shows as seen (null: nothing since the last reset or plug), the last complete JPEG it received, how
    // many complete pictures it took, and the region of each (in the header's coordinates).
    int dial_count() const;
    QSize screen_size() const;
    QImage screen_image() const;
    std::vector<uint8_t> screen_image_bytes() const;
    int screen_images_shown() const;
    std::vector<QRect> screen_regions() const;
    // The light of the Neo's touch sensor 0 (left) or 1; nullopt when none was set since the last reset or plug.
    std::optional<QColor> sensor_color(int sensor) const;
    int brightness() const; // -1 until set
    int reset_count() const;
    int output_report_count() const;
    std::vector<std::vector<uint8_t>> output_reports() const;
    std::vector<std::vector<uint8_t>> feature_reports_sent() const;
    void clear_records();
    // Anything a real deck would not accept (wrong lengths, bad headers, page order, concurrent calls).
    std::vector<std::string> protocol_errors() const;
    int open_handles() const;
    int open_count() const;
    // Reads can be woken by the reader's owner (as on Linux); without, the device layer polls with a time-out.
    // Applies to handles opened from then on.
    void set_reads_wakeable(bool wakeable);
    int read_calls() const; // reads started on any handle so far

    // --- plugging
    bool plugged() const;
    void unplug(); // every open handle fails from now on, a waiting read at once; gone from the listing
    void replug(); // listed again under a new path, shows nothing; handles from before stay dead
    // The (skip + 1)-th call of this kind from now on unplugs the deck and fails.
    void unplug_during(SimCall call, int skip = 0);
    // A USB reset, a hub power cycle or a resume: the device goes and comes back at once under a new path, with
    // the same serial number, showing nothing; handles from before stay dead.
    void reenumerate();

    // --- a device that is slow or fails for a while (the deck stays attached)
    // Calls of this kind (not Read, not Open) wait until unstall(), or until the deck is unplugged.
    void stall(SimCall call);
    void unstall();
    int stalled_calls() const; // calls waiting in a stall now
    // Every call of this kind (not Read, not Open) takes this long; 0 ends it.
    void set_call_delay(SimCall call, std::chrono::milliseconds delay);
    // Calls of this kind fail (HidError, not the Disconnected kind) from now on for `duration`.
    void fail_calls(SimCall call, std::chrono::milliseconds duration);
    int failed_calls() const; // calls failed by fail_calls so far

    // --- used by the simulated backend and its connections
    struct Facts;
    struct Connection;
    std::unique_ptr<streamdeck::HidConnection> open_connection();
    streamdeck::HidDeviceInfo info() const;

private:
    friend struct Connection;

    void check_alive_locked(int generation) const;
    void maybe_fault_locked(SimCall call);
    void hold_locked(SimCall call, int generation, std::unique_lock<std::mutex>& lock);
    void transient_fault_locked(SimCall call);
    bool transient_fault_due_locked(SimCall call) const;
    void push_input_locked(const std::vector<uint8_t>& report);
    std::vector<uint8_t> key_report_locked() const;
    void write_locked(const uint8_t* data, std::size_t length);
    void finish_image_locked(int key, const std::vector<uint8_t>& bytes);
    void write_screen_locked(const uint8_t* data, std::size_t length);
    void finish_screen_locked(const QRect& region, const std::vector<uint8_t>& bytes);
    void push_padded_locked(std::vector<uint8_t> report);
    void clear_shown_locked();
    void send_feature_locked(const uint8_t* data, std::size_t length);
    std::size_t get_feature_locked(uint8_t* buffer, std::size_t length);
    void error_locked(const std::string& text);

    const uint16_t vendor_id_;
    const uint16_t product_id_;
    const Facts* facts_; // null for devices that are not decks

    mutable std::mutex mutex_;
    std::condition_variable input_ready_;
    std::condition_variable hold_changed_; // stalls released, delays changed, unplugged
    std::string serial_;
    std::string firmware_ = "1.00.005";
    std::vector<uint8_t> firmware_reports_;
    bool serial_unreadable_ = false;
    int max_feature_read_ = 0;
    std::optional<streamdeck::HidError::Kind> open_failure_;
    bool plugged_ = true;
    int generation_ = 1;
    std::map<SimCall, int> faults_; // calls left before the fault fires
    std::map<SimCall, bool> stalled_;
    std::map<SimCall, std::chrono::milliseconds> delays_;
    std::map<SimCall, std::chrono::steady_clock::time_point> failing_until_;
    int stalled_calls_ = 0;
    bool reads_wakeable_ = true;
    int read_calls_ = 0;
    int failed_calls_ = 0;

    std::vector<uint8_t> key_states_;
    std::vector<uint8_t> sensor_states_;
    std::vector<std::deque<std::vector<uint8_t>>*> input_queues_; // one per open connection

    struct Assembly {
        std::vector<uint8_t> bytes;
        int next_page = 0;
    };
    std::map<int, Assembly> assembling_;
    struct ScreenAssembly {
        std::vector<uint8_t> bytes;
        int next_chunk = 0;
        QRect region;
    };
    std::optional<ScreenAssembly> screen_assembling_;
    QImage screen_native_; // the picture in the panel's own orientation (null: nothing)
    std::vector<uint8_t> screen_bytes_;
    int screen_images_ = 0;
    std::vector<QRect> screen_regions_;
    std::vector<std::optional<QColor>> sensor_colors_;
    std::vector<uint8_t> dial_states_;
    std::map<int, QImage> shown_;
    std::map<int, std::vector<uint8_t>> shown_bytes_;
    int images_shown_ = 0;
    std::vector<int> image_history_;
    int brightness_ = -1;
    int resets_ = 0;
    int open_handles_ = 0;
    int opens_ = 0;
    std::vector<std::vector<uint8_t>> output_reports_;
    std::vector<std::vector<uint8_t>> feature_reports_;
    std::vector<std::string> errors_;
};

class SimulatedDeckBackend : public streamdeck::HidBackend {
public:
    SimulatedDeck& add_deck(uint16_t product_id, const std::string& serial);
    // Another device of any vendor (the Pedal 0x0086, a keyboard), listed like a deck.
    SimulatedDeck& add_device(uint16_t vendor_id, uint16_t product_id, const std::string& serial);
    SimulatedDeck& deck(std::size_t index);
    void unstall_all();
    // The listing itself fails with this message (empty: it works).
    void set_enumeration_failure(const std::string& message);
    int enumeration_count() const;

    std::vector<streamdeck::HidDeviceInfo> enumerate(uint16_t vendor_id) override;
    std::unique_ptr<streamdeck::HidConnection> open(const streamdeck::HidDeviceInfo& device) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SimulatedDeck>> devices_;
    std::string enumeration_failure_;
    int enumerations_ = 0;
};

// Installs a simulated backend for the device layer while it lives; the hidapi backend comes back after. Its end
// releases every stall, so that no writing thread is left waiting on a device of a test that has ended.
class ScopedSimulatedDecks {
public:
    ScopedSimulatedDecks();
    ~ScopedSimulatedDecks();
    ScopedSimulatedDecks(const ScopedSimulatedDecks&) = delete;
    ScopedSimulatedDecks& operator=(const ScopedSimulatedDecks&) = delete;

    SimulatedDeck& add_deck(uint16_t product_id, const std::string& serial) {
        return backend_->add_deck(product_id, serial);
    }
    SimulatedDeck& deck(std::size_t index) { return backend_->deck(index); }
    SimulatedDeckBackend& backend() { return *backend_; }
    std::shared_ptr<SimulatedDeckBackend> shared_backend() const { return backend_; }

private:
    std::shared_ptr<SimulatedDeckBackend> backend_;
};

// The product ids the simulation knows as decks with LCD keys.
std::vector<uint16_t> simulated_deck_product_ids();

} // namespace keyvane::test
