#include "streamdeck/deck_writer.h"

#include "streamdeck/retired_threads.h"
#include "utils/platform/thread_name.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace keyvane::streamdeck {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> running{0};

} // namespace

struct DeckWriter::State {
    State(std::shared_ptr<StreamDeck> deck, EventSink events) : deck(std::move(deck)), events(std::move(events)) {
        keys.resize(static_cast<std::size_t>(this->deck->key_count()));
        sensors.resize(static_cast<std::size_t>(this->deck->sensor_count()));
        has_screen = this->deck->screen().present();
    }

    struct Key {
        QImage image; // null: black
        bool clearing = false;
        bool waiting = false; // in `order`
    };
    struct Sensor {
        std::optional<QColor> color; // the last asked for
        bool waiting = false;
    };
    enum class Job { None, Reset, Brightness, Sensor, Image, Screen };

    std::shared_ptr<StreamDeck> deck; // released by the writing thread as it ends
    const EventSink events;

    mutable std::mutex mutex;
    mutable std::condition_variable changed; // work or finish asked for; idle or done reached
    bool reset_wanted = false;
    std::optional<int> brightness;
    std::vector<Key> keys;
    std::deque<int> order; // waiting keys, in the order they were first asked for
    std::vector<Sensor> sensors;
    bool has_screen = false;
    QImage screen_image; // the last picture asked for (null: black), written again after a reset
    bool screen_waiting = false;
    bool busy = false;     // a job is being carried out
    bool retrying = false; // a job failed; the device is asked before the next one
    bool finishing = false;
    bool reset_before_close = false;
    bool done = false;

    bool has_work_locked() const {
        return reset_wanted || brightness || !order.empty() || screen_waiting ||
               std::any_of(sensors.begin(), sensors.end(), [](const Sensor& s) { return s.waiting; });
    }

    // After a reset the deck shows nothing of what it was given: the screen gets the last picture, black when none
    // came yet (so the reset at connection leaves it black, not with what an earlier program left there).
    void redraw_after_reset_locked() {
        screen_waiting = has_screen;
        for (auto& sensor : sensors)
            sensor.waiting = sensor.color.has_value();
    }

    bool idle_locked() const {
        if (done || !deck || deck->is_lost())
            return true;
        return !busy && !retrying && !has_work_locked();
    }

    void drop_pending_locked() {
        reset_wanted = false;
        brightness.reset();
        for (auto& key : keys)
            key.waiting = false;
        order.clear();
        for (auto& sensor : sensors)
            sensor.waiting = false;
        screen_waiting = false;
    }

    void report(Event event) const {
        if (!events)
            return;
        try {
            events(event);
        } catch (...) {
            // The owner's log failing must not end the writer.
        }
    }
};

namespace {

// The latest writer of each device path. A new writer of the same device (closed and opened again, as when the
// decks are listed) starts only once the one before has ended, so that the old one's closing reset can never wipe
// what the new one draws.
std::shared_ptr<DeckWriter::State> take_over_path(const std::string& path,
                                                  const std::shared_ptr<DeckWriter::State>& state) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<DeckWriter::State>> latest;
    std::lock_guard lock(mutex);
    for (auto it = latest.begin(); it != latest.end();)
        it = it->second.expired() ? latest.erase(it) : std::next(it);
    auto& slot = latest[path];
    auto previous = slot.lock();
    slot = state;
    return previous;
}

} // namespace

DeckWriter::DeckWriter(std::shared_ptr<StreamDeck> deck, EventSink events)
    : state_(std::make_shared<State>(std::move(deck), std::move(events))), end_(std::make_shared<ThreadEnd>()) {
    auto previous = take_over_path(state_->deck->path(), state_);
    ++running;
    thread_ = std::thread(&DeckWriter::run, state_, std::move(previous), end_);
}

DeckWriter::~DeckWriter() {
    finish(false);
    // The write in progress may take as long as the device makes it; the thread ends by itself afterwards.
    retire_thread(std::move(thread_), end_);
}

void DeckWriter::reset() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finishing)
            return;
        state_->reset_wanted = true;
    }
    state_->changed.notify_all();
}

void DeckWriter::set_brightness(int percent) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finishing)
            return;
        state_->brightness = percent;
    }
    state_->changed.notify_all();
}

void DeckWriter::set_key_image(int key, QImage image, bool clearing) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing || key < 0 || key >= static_cast<int>(state_->keys.size()))
        return;
    auto& wanted = state_->keys[static_cast<std::size_t>(key)];
    wanted.image = std::move(image);
    wanted.clearing = clearing;
    if (!wanted.waiting) {
        wanted.waiting = true;
        state_->order.push_back(key);
    }
    state_->changed.notify_all();
}

void DeckWriter::set_screen_image(QImage image) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing || !state_->has_screen)
        return;
    state_->screen_image = std::move(image);
    state_->screen_waiting = true;
    state_->changed.notify_all();
}

void DeckWriter::set_sensor_color(int sensor, QColor color) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing || sensor < 0 || sensor >= static_cast<int>(state_->sensors.size()))
        return;
    auto& wanted = state_->sensors[static_cast<std::size_t>(sensor)];
    wanted.color = color;
    wanted.waiting = true;
    state_->changed.notify_all();
}

void DeckWriter::finish(bool reset_first) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finishing)
            return;
        state_->finishing = true;
        state_->reset_before_close = reset_first;
    }
    state_->changed.notify_all();
}

bool DeckWriter::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle_locked();
}

bool DeckWriter::wait_idle(std::chrono::milliseconds timeout) const {
    // The lost flag is not a change the writer announces, hence the short waits.
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    while (!state_->idle_locked()) {
        if (Clock::now() >= deadline)
            return false;
        state_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

int DeckWriter::running_threads() { return running.load(); }

void DeckWriter::run(std::shared_ptr<State> s, std::shared_ptr<State> previous, std::shared_ptr<ThreadEnd> end) {
    platform::name_this_thread("deck-writer");
    if (previous) {
        std::unique_lock wait(previous->mutex);
        previous->changed.wait(wait, [&] { return previous->done; });
    }
    park_if_process_ending();
    previous.reset();
    const std::shared_ptr<StreamDeck> deck = s->deck;
    std::unique_lock lock(s->mutex);
    auto last_answer = Clock::now(); // the device's last call that worked (or the start)
    bool failing = false;            // the last job failed, and nothing has worked since
    while (!s->finishing) {
        if (deck->is_lost()) {
            // Nothing will reach the device any more; the owner lets the writer go once it sees the loss.
            s->drop_pending_locked();
            s->retrying = false;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->finishing; });
            break;
        }
        if (s->retrying) {
            if (s->changed.wait_for(lock, RETRY_PAUSE, [&] { return s->finishing; }))
                break;
            lock.unlock();
            const bool answers = deck->probe();
            park_if_process_ending();
            lock.lock();
            s->retrying = false;
            if (answers)
                last_answer = Clock::now();
            continue;
        }

        State::Job job = State::Job::None;
        int key = -1;
        int percent = 0;
        QImage image;
        QColor color;
        bool clearing = false;
        if (s->reset_wanted) {
            job = State::Job::Reset;
            s->reset_wanted = false;
        } else if (s->brightness) {
            job = State::Job::Brightness;
            percent = *s->brightness;
            s->brightness.reset();
        } else if (auto sensor = std::find_if(s->sensors.begin(), s->sensors.end(),
                                              [](const State::Sensor& wanted) { return wanted.waiting; });
                   sensor != s->sensors.end()) {
            job = State::Job::Sensor;
            key = static_cast<int>(sensor - s->sensors.begin());
            sensor->waiting = false;
            color = *sensor->color;
        } else if (!s->order.empty()) {
            job = State::Job::Image;
            key = s->order.front();
            s->order.pop_front();
            auto& wanted = s->keys[static_cast<std::size_t>(key)];
            wanted.waiting = false;
            image = wanted.image;
            clearing = wanted.clearing;
        } else if (s->screen_waiting) {
            job = State::Job::Screen;
            s->screen_waiting = false;
            image = s->screen_image;
        }
        if (job == State::Job::None) {
            s->changed.notify_all(); // idle
            // A deck being read is watched by its reading thread as well: its read fails once the deck is gone.
            const auto interval = deck->is_reading() ? READING_PROBE_INTERVAL : PROBE_INTERVAL;
            const bool woken = s->changed.wait_until(lock, last_answer + interval,
                                                     [&] { return s->finishing || s->has_work_locked(); });
            if (!woken) {
                lock.unlock();
                deck->probe();
                park_if_process_ending();
                lock.lock();
                last_answer = Clock::now();
            }
            continue;
        }

        s->busy = true;
        lock.unlock();
        std::optional<std::string> error;
        bool device_fault = true;
        try {
            switch (job) {
            case State::Job::Reset:
                deck->reset();
                break;
            case State::Job::Brightness:
                deck->set_brightness(percent);
                break;
            case State::Job::Image: {
                std::vector<uint8_t> native;
                try {
                    native = deck->to_native_key_format(image);
                } catch (const std::exception& e) {
                    device_fault = false; // a picture that cannot be encoded fails the same way every time
                    throw;
                }
                deck->set_key_image(key, native);
                break;
            }
            case State::Job::Screen: {
                std::vector<uint8_t> native;
                try {
                    native = deck->to_native_screen_format(image);
                } catch (const std::exception& e) {
                    device_fault = false;
                    throw;
                }
                deck->set_screen_image(native);
                break;
            }
            case State::Job::Sensor:
                deck->set_sensor_color(key, color);
                break;
            case State::Job::None:
                break;
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        park_if_process_ending();
        lock.lock();

        // Still busy while the outcome is reported: whoever waits for the writer to be idle finds it logged.
        Event event;
        event.key = key;
        event.percent = percent;
        event.clearing = clearing;
        if (!error) {
            last_answer = Clock::now();
            failing = false;
            if (job == State::Job::Reset)
                s->redraw_after_reset_locked();
            if (job == State::Job::Brightness) {
                event.kind = Event::Kind::BrightnessSet;
                lock.unlock();
                s->report(event);
                lock.lock();
            }
            s->busy = false;
            continue;
        }
        event.error = *error;
        event.repeated = failing;
        if (device_fault) {
            // The job waits for the device to answer again, unless something newer has taken its place.
            failing = true;
            s->retrying = true;
            if (job == State::Job::Reset) {
                s->reset_wanted = true;
            } else if (job == State::Job::Brightness) {
                if (!s->brightness)
                    s->brightness = percent;
            } else if (job == State::Job::Screen) {
                s->screen_waiting = true; // the newest picture, whether or not one came meanwhile
            } else if (job == State::Job::Sensor) {
                s->sensors[static_cast<std::size_t>(key)].waiting = true;
            } else if (!s->keys[static_cast<std::size_t>(key)].waiting) {
                s->keys[static_cast<std::size_t>(key)].waiting = true;
                s->order.push_front(key);
            }
        }
        s->busy = false; // (retrying, when the job waits for the device again)
        event.kind = job == State::Job::Reset        ? Event::Kind::ResetFailed
                     : job == State::Job::Brightness ? Event::Kind::BrightnessFailed
                     : job == State::Job::Screen     ? Event::Kind::ScreenFailed
                     : job == State::Job::Sensor     ? Event::Kind::SensorFailed
                                                     : Event::Kind::KeyFailed;
        lock.unlock();
        s->report(event);
        lock.lock();
    }

    const bool reset_first = s->reset_before_close;
    s->drop_pending_locked();
    s->retrying = false;
    lock.unlock();
    if (reset_first) {
        try {
            park_if_process_ending();
            deck->reset();
        } catch (const std::exception& e) {
            Event event;
            event.kind = Event::Kind::CloseFailed;
            event.error = e.what();
            s->report(event);
        }
    }
    park_if_process_ending();
    deck->close();
    lock.lock();
    s->deck.reset();
    s->done = true;
    lock.unlock();
    s->changed.notify_all();
    --running;
    end->mark();
}

} // namespace keyvane::streamdeck
