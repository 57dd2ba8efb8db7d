#include "streamdeck/stream_deck.h"

#include "streamdeck/retired_threads.h"
#include "utils/logging.h"
#include "utils/platform/thread_name.h"

#include <atomic>
#include <condition_variable>

namespace keyvane::streamdeck {

namespace {

std::shared_ptr<spdlog::logger> deck_log() {
    static const auto logger = logging::get("streamdeck");
    return logger;
}

} // namespace

// What an open deck shares with its reading thread. A fresh one for every open, so that a reader that is still
// finishing never sees the next opening's state.
struct StreamDeck::Shared {
    std::mutex io; // every use of `connection` except the reader's read
    std::unique_ptr<HidConnection> connection;
    std::string known_serial;                              // the first serial number read since open (under `io`)
    std::chrono::steady_clock::time_point feature_free_at; // no feature report before this (under `io`)
    std::atomic<bool> opened{false};                       // `connection` is set; read without waiting for `io`
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::atomic<bool> lost{false};
    // Marked by the reading thread as its last act: a reader closed from its own callback cannot be joined by
    // itself, and is handed to the retired threads' owner, which joins it once this is marked.
    std::shared_ptr<ThreadEnd> reader_end = std::make_shared<ThreadEnd>();

    std::mutex wake_mutex; // wakes the reader from its pause after a failed read
    std::condition_variable wake;

    std::mutex callback_mutex;
    std::shared_ptr<const KeyCallback> callback;
    std::shared_ptr<const InputCallback> input_callback;

    std::shared_ptr<const KeyCallback> current_callback() {
        std::lock_guard lock(callback_mutex);
        return callback;
    }
    std::shared_ptr<const InputCallback> current_input_callback() {
        std::lock_guard lock(callback_mutex);
        return input_callback;
    }
    bool has_callback() {
        std::lock_guard lock(callback_mutex);
        return callback || input_callback;
    }
};

namespace {

// Keeps 1 ms between the end of one feature report (also one that failed) and the start of the next. The pause is
// taken before the next report, only when it follows that closely, so that a lone report costs no extra wake-up.
struct FeatureSpacing {
    explicit FeatureSpacing(std::chrono::steady_clock::time_point& free_at) : free_at(free_at) {
        // A sleep may end early (MinGW's rounds a sub-millisecond wait down to none): it is checked on the clock.
        while (std::chrono::steady_clock::now() < free_at)
            std::this_thread::sleep_until(free_at);
    }
    ~FeatureSpacing() { free_at = std::chrono::steady_clock::now() + StreamDeck::FEATURE_REPORT_PAUSE; }
    std::chrono::steady_clock::time_point& free_at;
};

} // namespace

std::vector<std::shared_ptr<StreamDeck>> StreamDeck::enumerate() {
    auto backend = installed_backend();
    std::vector<std::shared_ptr<StreamDeck>> decks;
    for (auto& device : backend->enumerate(ELGATO_VENDOR_ID)) {
        if (device.vendor_id != ELGATO_VENDOR_ID)
            continue;
        if (const Model* model = find_model(device.product_id))
            decks.push_back(std::make_shared<StreamDeck>(backend, device, *model));
    }
    return decks;
}

StreamDeck::StreamDeck(std::shared_ptr<HidBackend> backend, HidDeviceInfo device, const Model& model)
    : backend_(std::move(backend)), device_(std::move(device)), model_(model), shared_(std::make_shared<Shared>()) {}

StreamDeck::~StreamDeck() { close(); }

bool StreamDeck::is_open() const { return current()->opened; }

void StreamDeck::open() {
    std::lock_guard lock(life_);
    {
        std::lock_guard io(shared_->io);
        if (shared_->connection)
            return;
    }
    if (reader_.joinable()) {
        // A reader that ended on a read error, or one told to stop from its own callback (which cannot join
        // itself: its owner joins it once it has returned).
        if (reader_.get_id() == std::this_thread::get_id())
            retire_thread(std::move(reader_), shared_->reader_end);
        else
            reader_.join();
    }
    auto connection = backend_->open(device_);
    auto fresh = std::make_shared<Shared>();
    fresh->callback = shared_->current_callback();
    fresh->input_callback = shared_->current_input_callback();
    fresh->connection = std::move(connection);
    fresh->opened = true;
    shared_ = std::move(fresh);
    deck_log()->debug("Opened {} at {}", model_.name, device_.path);
    start_reader_locked();
}

void StreamDeck::close() {
    std::shared_ptr<Shared> shared;
    std::thread reader;
    {
        std::lock_guard lock(life_);
        shared = shared_;
        reader = std::move(reader_);
    }
    {
        std::lock_guard wake(shared->wake_mutex);
        shared->stop = true;
    }
    shared->wake.notify_all();
    wake_reader(*shared);
    if (reader.joinable()) {
        // Closing from inside the key callback: the reader is not in a read now and ends as soon as the callback
        // returns, touching nothing but its own Shared. Every other caller waits for it (the read was woken above;
        // without a wakeable read, at most one read time-out) plus the callback in progress, before the handle goes.
        if (reader.get_id() == std::this_thread::get_id())
            retire_thread(std::move(reader), shared->reader_end);
        else
            reader.join();
    }
    std::unique_ptr<HidConnection> connection;
    {
        std::lock_guard io(shared->io);
        connection = std::move(shared->connection);
        shared->opened = false;
    }
    if (connection)
        deck_log()->debug("Closed {} at {}", model_.name, device_.path);
    connection.reset();
}

void StreamDeck::start_reader_locked() {
    if (reader_.joinable() || shared_->stop)
        return;
    // Whether the device is open is asked without waiting for `io`: a device call in progress (a reset that stalls)
    // holds it, and the one who starts the reader must not wait for the device. The reader waits for it instead.
    if (!shared_->opened || !shared_->has_callback())
        return;
    shared_->reading = true;
    reader_ = std::thread(&StreamDeck::read_loop, shared_, this, &model_, device_.serial);
}

void StreamDeck::read_loop(std::shared_ptr<Shared> shared, StreamDeck* deck, const Model* model,
                           std::string usb_serial) {
    using Clock = std::chrono::steady_clock;
    // Marked when everything else of this function is done (declared first, so destroyed last).
    struct MarkEnd {
        std::shared_ptr<ThreadEnd> end;
        ~MarkEnd() { end->mark(); }
    } const mark_end{shared->reader_end};
    platform::name_this_thread("deck-reader");
    HidConnection* connection = nullptr;
    std::string path;
    {
        std::lock_guard io(shared->io);
        connection = shared->connection.get();
        path = deck->device_.path;
    }
    // A read that can be woken waits until a report comes (an idle deck costs nothing); one that cannot looks
    // every READ_TIMEOUT_MS whether it should stop.
    const int timeout_ms = connection && connection->read_wakeable() ? -1 : READ_TIMEOUT_MS;
    std::vector<uint8_t> buffer(reports::INPUT_BUFFER_LENGTH);
    std::vector<uint8_t> previous(static_cast<std::size_t>(model->key_count()), 0);
    reports::InputDecoder decoder(*model);
    bool failing = false;            // reads have failed since `failing_since`, without one that worked
    Clock::time_point failing_since; // (a plain pair: an optional time point upsets g++'s flow analysis)
    Clock::time_point last_probe;
    // The connection is released only after this loop has ended, or (closing from the callback) while the loop
    // is in the callback; the stop flag is looked at before each read in either case.
    while (connection && !shared->stop && !shared->lost) {
        std::size_t n = 0;
        try {
            // While reads fail, each one is bounded, so that the recovery is seen without a key press.
            n = connection->read(buffer.data(), buffer.size(), failing ? READ_TIMEOUT_MS : timeout_ms);
        } catch (const std::exception& e) {
            if (shared->stop)
                break;
            // A read that fails may mean the deck is gone, or only a passing fault: the device's answer decides.
            const auto now = Clock::now();
            const bool first = !failing;
            if (first) {
                failing = true;
                failing_since = now;
            }
            if (first || now - last_probe >= READ_FAULT_PROBE_INTERVAL) {
                last_probe = now;
                if (!probe(*shared, *model, usb_serial, path)) {
                    deck_log()->warn("Key reading stopped: {}", e.what());
                    break;
                }
            }
            if (now - failing_since >= READ_FAULT_LIMIT) {
                deck_log()->warn("Key reading stopped: {}", e.what());
                mark_lost(*shared, *model, path, std::string("reads failing: ") + e.what());
                break;
            }
            if (first)
                deck_log()->warn("Key reading failed, retrying: {}", e.what());
            std::unique_lock wake(shared->wake_mutex);
            shared->wake.wait_for(wake, READ_RETRY_PAUSE, [&] { return shared->stop || shared->lost; });
            continue;
        }
        if (failing) {
            deck_log()->info("Key reading resumed on {}", path);
            failing = false;
        }
        if (n == 0)
            continue;
        if (const auto states = reports::parse_key_states(*model, buffer.data(), n)) {
            for (std::size_t k = 0; k < states->size() && !shared->stop; ++k) {
                if ((*states)[k] == previous[k])
                    continue;
                previous[k] = (*states)[k];
                const auto callback = shared->current_callback();
                if (!callback || !*callback)
                    continue;
                try {
                    (*callback)(*deck, static_cast<int>(k), previous[k] != 0);
                } catch (const std::exception& e) {
                    deck_log()->error("Key callback failed: {}", e.what());
                } catch (...) {
                    deck_log()->error("Key callback failed");
                }
            }
        }
        // The same report may carry key states and sensor states (the Neo): the keys' events go first.
        for (const auto& event : decoder.decode(buffer.data(), n)) {
            if (shared->stop)
                break;
            const auto callback = shared->current_input_callback();
            if (!callback || !*callback)
                continue;
            try {
                (*callback)(*deck, event);
            } catch (const std::exception& e) {
                deck_log()->error("Input callback failed: {}", e.what());
            } catch (...) {
                deck_log()->error("Input callback failed");
            }
        }
    }
    shared->reading = false;
}

void StreamDeck::set_key_callback(KeyCallback callback) {
    std::lock_guard lock(life_);
    auto value = callback ? std::make_shared<const KeyCallback>(std::move(callback)) : nullptr;
    {
        std::lock_guard guard(shared_->callback_mutex);
        shared_->callback = std::move(value);
    }
    start_reader_locked();
}

void StreamDeck::set_input_callback(InputCallback callback) {
    std::lock_guard lock(life_);
    auto value = callback ? std::make_shared<const InputCallback>(std::move(callback)) : nullptr;
    {
        std::lock_guard guard(shared_->callback_mutex);
        shared_->input_callback = std::move(value);
    }
    start_reader_locked();
}

bool StreamDeck::is_reading() const {
    std::lock_guard lock(life_);
    return shared_->reading;
}

std::shared_ptr<StreamDeck::Shared> StreamDeck::current() const {
    std::lock_guard lock(life_);
    return shared_;
}

void StreamDeck::wake_reader(Shared& shared) {
    // The connection stays until the reader has ended, and waking is the one call allowed beside its read.
    std::lock_guard io(shared.io);
    if (shared.connection)
        shared.connection->wake_reader();
}

template <class Fn>
auto StreamDeck::with_connection(Shared& shared, const Model& model, Fn&& fn) {
    std::lock_guard io(shared.io);
    if (!shared.connection)
        throw StreamDeckError(std::string(model.name) + " is not open");
    return fn(*shared.connection);
}

template <class Fn>
auto StreamDeck::with_connection(Fn&& fn) {
    const auto shared = current();
    return with_connection(*shared, model_, std::forward<Fn>(fn));
}

void StreamDeck::reset() {
    const auto shared = current();
    with_connection(*shared, model_, [&](HidConnection& connection) {
        const auto report = reports::reset_report(model_);
        FeatureSpacing spacing(shared->feature_free_at);
        connection.send_feature_report(report.data(), report.size());
    });
}

void StreamDeck::set_brightness(int percent) {
    const auto shared = current();
    with_connection(*shared, model_, [&](HidConnection& connection) {
        const auto report = reports::brightness_report(model_, percent);
        FeatureSpacing spacing(shared->feature_free_at);
        connection.send_feature_report(report.data(), report.size());
    });
}

std::vector<uint8_t> StreamDeck::get_feature(Shared& shared, const Model& model, uint8_t report_id) {
    HidConnection& connection = *shared.connection; // under `io`
    const auto ask = [&](int length) {
        std::vector<uint8_t> buffer(static_cast<std::size_t>(length), 0);
        buffer[0] = report_id;
        FeatureSpacing spacing(shared.feature_free_at);
        buffer.resize(connection.get_feature_report(buffer.data(), buffer.size()));
        return buffer;
    };
    if (model.get_feature_length == model.feature_length)
        return ask(model.feature_length);
    try {
        return ask(model.get_feature_length);
    } catch (const HidError&) {
        return ask(model.feature_length);
    }
}

std::string StreamDeck::read_serial(Shared& shared, const Model& model, const std::string& usb_serial) {
    return with_connection(shared, model, [&](HidConnection&) {
        const auto reply = get_feature(shared, model, reports::serial_report_id(model));
        std::string serial = reports::parse_serial(model, reply.data(), reply.size());
        // The USB serial string is the same number. It stands in when the reply has no text, and when the reply
        // was too short for the whole number (a 14-character serial in a 17-byte report).
        if (usb_serial.size() > serial.size() && usb_serial.compare(0, serial.size(), serial) == 0)
            serial = usb_serial;
        if (serial.empty())
            throw StreamDeckError(std::string(model.name) + " sent no serial number");
        if (shared.known_serial.empty())
            shared.known_serial = serial;
        return serial;
    });
}

std::string StreamDeck::get_serial_number() { return read_serial(*current(), model_, device_.serial); }

void StreamDeck::mark_lost(Shared& shared, const Model& model, const std::string& path, const std::string& reason) {
    {
        std::lock_guard wake(shared.wake_mutex);
        if (shared.lost)
            return;
        // Logged before the flag is seen, so that whoever sees the loss finds the reason in the log.
        deck_log()->warn("{} at {} is lost: {}", model.name, path, reason);
        shared.lost = true;
    }
    shared.wake.notify_all();
    wake_reader(shared);
}

bool StreamDeck::probe(Shared& shared, const Model& model, const std::string& usb_serial, const std::string& path) {
    if (shared.lost)
        return false;
    std::string expected;
    {
        std::lock_guard io(shared.io);
        expected = shared.known_serial;
    }
    try {
        const std::string serial = read_serial(shared, model, usb_serial);
        if (expected.empty() || serial == expected)
            return true;
        mark_lost(shared, model, path, "it answers with serial number " + serial + " instead of " + expected);
    } catch (const std::exception& e) {
        mark_lost(shared, model, path, e.what());
    }
    return false;
}

bool StreamDeck::probe() {
    const auto shared = current();
    {
        std::lock_guard io(shared->io);
        if (!shared->connection)
            return false; // a closed deck is not lost, but it does not answer either
    }
    return probe(*shared, model_, device_.serial, device_.path);
}

bool StreamDeck::is_lost() const { return current()->lost; }

std::string StreamDeck::read_firmware(Shared& shared, uint8_t report_id) {
    const auto reply = get_feature(shared, model_, report_id);
    return reports::parse_firmware(model_, reply.data(), reply.size());
}

std::string StreamDeck::get_firmware_version() {
    const auto shared = current();
    return with_connection(*shared, model_, [&](HidConnection&) {
        if (!model_.firmware_fallback)
            return read_firmware(*shared, model_.firmware_report);
        try {
            std::string version = read_firmware(*shared, model_.firmware_report);
            if (!version.empty())
                return version;
        } catch (const HidError&) {
        }
        return read_firmware(*shared, model_.firmware_fallback);
    });
}

std::vector<uint8_t> StreamDeck::to_native_key_format(const QImage& image) const {
    if (image.isNull())
        return reports::to_native_format(model_, image);
    if (auto known = native_cache_.find(image))
        return std::move(*known);
    std::vector<uint8_t> native = reports::to_native_format(model_, image);
    native_cache_.insert(image, native);
    return native;
}

void StreamDeck::set_key_image(int key, std::span<const uint8_t> native) {
    with_connection([&](HidConnection& connection) {
        reports::for_each_image_report(
            model_, key, native, [&](const uint8_t* report, std::size_t length) { connection.write(report, length); });
    });
}

void StreamDeck::set_key_image(int key, std::nullopt_t) {
    std::call_once(black_once_, [&] { black_ = reports::to_native_format(model_, QImage()); });
    set_key_image(key, std::span<const uint8_t>(black_));
}

std::vector<uint8_t> StreamDeck::to_native_screen_format(const QImage& image) const {
    if (image.isNull())
        return reports::to_native_screen_format(model_, image);
    if (auto known = screen_cache_.find(image))
        return std::move(*known);
    std::vector<uint8_t> native = reports::to_native_screen_format(model_, image);
    screen_cache_.insert(image, native);
    return native;
}

void StreamDeck::set_screen_image(std::span<const uint8_t> native) {
    // One hold of the device for every report of the picture: no other report can come in between.
    with_connection([&](HidConnection& connection) {
        reports::for_each_screen_report(
            model_, native, [&](const uint8_t* report, std::size_t length) { connection.write(report, length); });
    });
}

void StreamDeck::set_screen_image(std::nullopt_t) {
    std::call_once(black_screen_once_, [&] { black_screen_ = reports::to_native_screen_format(model_, QImage()); });
    set_screen_image(std::span<const uint8_t>(black_screen_));
}

void StreamDeck::set_sensor_color(int sensor, const QColor& color) {
    const QColor rgb = color.toRgb();
    const auto report =
        reports::sensor_color_report(model_, sensor, static_cast<uint8_t>(rgb.red()), static_cast<uint8_t>(rgb.green()),
                                     static_cast<uint8_t>(rgb.blue()));
    const auto shared = current();
    with_connection(*shared, model_, [&](HidConnection& connection) {
        FeatureSpacing spacing(shared->feature_free_at);
        connection.send_feature_report(report.data(), report.size());
    });
}

} // namespace keyvane::streamdeck
