// One attached Stream Deck: opening and closing it, its model facts, serial and firmware, brightness, reset, key
// and screen images in the model's native format, sensor lights, and a reading thread that reports key presses and
// releases, and the dial, touch strip and touch sensor events.
// Made by StreamDeck::enumerate and held by std::shared_ptr. Every operation may be called from any thread; the
// device is used by one caller at a time, except the reading thread's read, which runs alongside. Feature reports
// are kept 1 ms apart (some devices drop a feature report that follows another too closely).
// Operations that talk to the device throw (HidError, StreamDeckError; both std::runtime_error) when it fails or is
// gone; the model facts, is_open and is_lost never throw and never wait for the device.
#pragma once

#include "streamdeck/hid_backend.h"
#include "streamdeck/models.h"
#include "streamdeck/reports.h"
#include "utils/jpeg_encoder.h"

#include <QColor>
#include <QImage>
#include <QSize>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane::streamdeck {

class StreamDeck {
public:
    // Called on the deck's reading thread, once for each key whose state changed: (this deck, key index, pressed).
    using KeyCallback = std::function<void(StreamDeck& deck, int key, bool pressed)>;
    // Called on the deck's reading thread for each dial, strip or sensor event, in the order of the reports.
    using InputCallback = std::function<void(StreamDeck& deck, const reports::InputEvent& event)>;

    // How long one read waits before the reading thread looks whether it should stop, on a connection whose read
    // cannot be woken (elsewhere the reader sleeps until a report comes, and closing wakes it).
    static constexpr int READ_TIMEOUT_MS = 50;
    // The least time between the end of one feature report, sent or read, and the start of the next.
    static constexpr std::chrono::milliseconds FEATURE_REPORT_PAUSE{1};
    // After a failed read the reading thread waits this long before it reads again.
    static constexpr std::chrono::milliseconds READ_RETRY_PAUSE{100};
    // While reads fail, the device is asked for its serial number at most this often; when that fails too, the
    // deck is lost.
    static constexpr std::chrono::milliseconds READ_FAULT_PROBE_INTERVAL{1000};
    // Reads that keep failing this long, while the device still answers, make the deck lost all the same, so that
    // it is opened afresh.
    static constexpr std::chrono::milliseconds READ_FAULT_LIMIT{5000};

    // Every attached deck with LCD keys, in the backend's order, none of them open. Throws HidError when the
    // listing itself fails.
    static std::vector<std::shared_ptr<StreamDeck>> enumerate();

    StreamDeck(std::shared_ptr<HidBackend> backend, HidDeviceInfo device, const Model& model);
    ~StreamDeck(); // closes the deck (without resetting it)
    StreamDeck(const StreamDeck&) = delete;
    StreamDeck& operator=(const StreamDeck&) = delete;

    bool is_open() const;
    // Throws HidError (whose message says why: permission, busy, gone) when the deck cannot be opened.
    void open();
    // Stops the reading thread, then releases the device. Never throws; a closed deck stays closed.
    void close();

    // Shows the boot logo; key images written before are gone.
    void reset();
    void set_brightness(int percent); // clamped to 0..100
    // Asks the device (so it fails once the deck is gone); 12 or 14 characters.
    std::string get_serial_number();
    std::string get_firmware_version();

    // Whether the device still answers with the serial number it gave first since open. When it does not (the
    // read fails or gives another number), the deck is lost from then on and false is returned. Never throws.
    bool probe();
    // True once this opening of the deck is known to be gone: a probe failed (also the reading thread's own probe
    // after a failed read), or reads kept failing for READ_FAULT_LIMIT. Cleared by the next open.
    bool is_lost() const;

    // Replaces the key callback; an empty one drops events. Reading runs from the moment a deck is open and has
    // a callback until it is closed or lost, and is_reading turns false then. A failed read alone does not end it:
    // the reading thread asks the device for its serial number, goes on reading when it answers, and ends (the
    // deck lost) when it does not.
    void set_key_callback(KeyCallback callback);
    // The same for the other input; reading runs while either callback is set.
    void set_input_callback(InputCallback callback);
    bool is_reading() const;

    // Model facts, also before open and after the deck has gone.
    const Model& model() const { return model_; }
    std::string deck_type() const { return model_.name; }
    int key_count() const { return model_.key_count(); }
    std::pair<int, int> key_layout() const { return {model_.rows, model_.columns}; } // (rows, columns)
    QSize key_image_size() const { return {model_.image_size, model_.image_size}; }
    const std::string& path() const { return device_.path; }
    // The USB serial string from the listing; no device access.
    const std::string& usb_serial() const { return device_.serial; }
    // The screen besides the keys (kind None: none), its size as the operator sees it (empty for none), the dials
    // and the touch sensors.
    const Screen& screen() const { return model_.screen; }
    QSize screen_size() const { return {model_.screen.width, model_.screen.height}; }
    int dial_count() const { return model_.dials; }
    int sensor_count() const { return model_.sensors; }

    // The image in this model's key format (scaled, oriented, encoded). A null image gives a black key. The
    // encodings of recent pictures are kept: a picture handed over again (the same QImage or a copy of it, as a
    // key whose look has not changed) is not encoded again.
    std::vector<uint8_t> to_native_key_format(const QImage& image) const;
    // Writes a native image to a key (0-based, row-major from the top-left key); nullopt makes it black.
    void set_key_image(int key, std::span<const uint8_t> native);
    void set_key_image(int key, std::nullopt_t);

    // The picture in the format of this model's screen (scaled, turned, encoded), a null one black; recent
    // encodings are kept as for the keys. Throws StreamDeckError for a model without a screen.
    std::vector<uint8_t> to_native_screen_format(const QImage& image) const;
    // Writes a native image to the whole screen, all of its reports in one run with nothing in between; nullopt
    // makes it black.
    void set_screen_image(std::span<const uint8_t> native);
    void set_screen_image(std::nullopt_t);
    // The light of touch sensor `sensor` (0: the left one); black turns it off.
    void set_sensor_color(int sensor, const QColor& color);

private:
    struct Shared;
    static void read_loop(std::shared_ptr<Shared> shared, StreamDeck* deck, const Model* model, std::string usb_serial);
    void start_reader_locked();
    std::shared_ptr<Shared> current() const;
    // Runs fn(HidConnection&) with the device to itself; throws when the deck is not open.
    template <class Fn>
    static auto with_connection(Shared& shared, const Model& model, Fn&& fn);
    template <class Fn>
    auto with_connection(Fn&& fn);
    static std::string read_serial(Shared& shared, const Model& model, const std::string& usb_serial);
    static bool probe(Shared& shared, const Model& model, const std::string& usb_serial, const std::string& path);
    static void mark_lost(Shared& shared, const Model& model, const std::string& path, const std::string& reason);
    static std::vector<uint8_t> get_feature(Shared& shared, const Model& model, uint8_t report_id);
    std::string read_firmware(Shared& shared, uint8_t report_id);
    static void wake_reader(Shared& shared);

    std::shared_ptr<HidBackend> backend_;
    HidDeviceInfo device_;
    const Model& model_;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex life_; // open, close, starting the reader
    std::thread reader_;

    mutable EncodedImageCache native_cache_;
    std::once_flag black_once_;
    std::vector<uint8_t> black_; // the native all-black image, made on first use
    // The screen's encodings: a cache of their own, since the same picture handed to a key and to the screen
    // encodes differently.
    static constexpr std::size_t SCREEN_CACHE_CAPACITY = 4;
    mutable EncodedImageCache screen_cache_{SCREEN_CACHE_CAPACITY};
    std::once_flag black_screen_once_;
    std::vector<uint8_t> black_screen_;
};

} // namespace keyvane::streamdeck
