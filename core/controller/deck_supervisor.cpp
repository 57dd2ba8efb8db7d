#include "core/controller/deck_supervisor.h"

#include "core/deck_manager.h"
#include "streamdeck/retired_threads.h"
#include "utils/gui_thread.h"
#include "utils/logging.h"
#include "utils/platform/thread_name.h"

#include <QMetaObject>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane {

namespace {

// The supervision is a part of the controller and speaks in its name.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("application_controller");
    return logger;
}

int brightness_setting(const ConfigManager& config) {
    const auto& fallback = ConfigManager::DEFAULT_CONFIG.at("deck").at("brightness");
    const auto value = config.get("deck", "brightness", fallback);
    return value.is_number_integer() ? value.get<int>() : fallback.get<int>();
}

// deck.selected_serial, when it names a deck.
std::optional<std::string> selected_serial(const ConfigManager& config) {
    const auto value = config.get("deck", "selected_serial");
    if (value.is_string() && !value.get<std::string>().empty())
        return value.get<std::string>();
    return std::nullopt;
}

// Opens the deck with `serial`, or the first one that opens; the manager either way (for its open problem).
std::unique_ptr<DeckManager> open_deck(const std::optional<std::string>& serial, int brightness, bool& opened) {
    auto manager = std::make_unique<DeckManager>();
    opened = serial ? manager->connect_by_serial(*serial, brightness) : manager->connect(brightness);
    return manager;
}

} // namespace

// What one job of the worker found.
struct DeckSupervisor::Answer {
    enum class Job { Open, List };
    Job job = Job::Open;
    Cause cause = Cause::Start;
    std::uint64_t generation = 0;          // of the opening request it answers
    std::unique_ptr<DeckManager> manager;  // the deck opened, or the manager of the attempt that failed
    bool opened = false;                   // `manager` holds an open deck
    bool reopen = false;                   // a listing that was to take the deck in use back
    std::uint64_t list_id = 0;             // a listing: whom to hand the list
    std::vector<DeckInfo> decks;           // a listing: what it found
    std::optional<std::string> reopen_for; // a listing: the serial number it took back (none: the first deck)

    // An answer nobody takes: its deck is let go as at a disconnect.
    void discard() {
        if (manager && opened) {
            manager->on_key_press = nullptr;
            manager->disconnect();
        }
        manager.reset();
    }
};

struct DeckSupervisor::Worker {
    using Job = std::function<std::unique_ptr<Answer>()>;

    std::mutex mutex;
    std::condition_variable changed; // a job or stop asked for; an answer is there
    std::deque<Job> jobs;
    std::deque<std::unique_ptr<Answer>> answers;
    bool stopping = false;
    DeckSupervisor* owner = nullptr; // set while the supervisor takes answers (under `mutex`)
    std::shared_ptr<streamdeck::ThreadEnd> end = std::make_shared<streamdeck::ThreadEnd>();
    std::thread thread;

    // The worker thread: one job at a time, in the order they were asked for. It holds only this shared state, so
    // that a worker handed over at stop (caught in a stalled USB call) never touches the supervisor again.
    static void run(std::shared_ptr<Worker> w) {
        platform::name_this_thread("deck-worker");
        std::unique_lock lock(w->mutex);
        for (;;) {
            w->changed.wait(lock, [&] { return w->stopping || !w->jobs.empty(); });
            if (w->stopping)
                break;
            Job job = std::move(w->jobs.front());
            w->jobs.pop_front();
            lock.unlock();
            std::unique_ptr<Answer> answer = job(); // the USB calls; never throws (the deck manager's rule)
            streamdeck::park_if_process_ending();
            lock.lock();
            if (w->stopping) {
                lock.unlock();
                answer->discard();
                lock.lock();
                break;
            }
            w->answers.push_back(std::move(answer));
            w->changed.notify_all();
            if (DeckSupervisor* owner = w->owner)
                QMetaObject::invokeMethod(
                    owner, [owner] { owner->_take_answers(); }, Qt::QueuedConnection);
        }
        w->jobs.clear();
        lock.unlock();
        w->end->mark();
    }

    // From the GUI thread.
    void post(Job job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        changed.notify_all();
    }
};

DeckSupervisor::DeckSupervisor(ConfigManager& config_manager_, ControllerView& view_, QObject* parent)
    : QObject(parent), config_manager(config_manager_), view(view_), worker_(std::make_shared<Worker>()) {
    monitor_timer_ = new QTimer(this);
    monitor_timer_->setObjectName(QStringLiteral("deck_monitor_timer"));
    connect(monitor_timer_, &QTimer::timeout, this, &DeckSupervisor::_check);
}

DeckSupervisor::~DeckSupervisor() { stop(); }

void DeckSupervisor::start() {
    assert_gui_thread();
    if (started_ || stopped_)
        return;
    started_ = true;
    _start_worker();
    _post_open(Cause::Start);
    {
        std::unique_lock lock(worker_->mutex);
        worker_->changed.wait_for(lock, START_WAIT, [&] { return !worker_->answers.empty(); });
    }
    _take_answers();
    if (!start_told_) {
        log()->warn("Stream Deck has not answered within {} ms - continuing with GUI only until it does",
                    START_WAIT.count());
        Change change;
        change.cause = Cause::Start;
        change.failed = true;
        change.still_opening = true;
        _tell(change);
    }
}

void DeckSupervisor::_start_worker() {
    if (worker_->thread.joinable() || stopped_)
        return;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->owner = this;
    }
    worker_->thread = std::thread(&Worker::run, worker_);
}

void DeckSupervisor::start_monitor() {
    assert_gui_thread();
    if (!started_ || stopped_ || monitor_timer_->isActive())
        return;
    log()->info("Starting Stream Deck monitor ({}ms interval)", DECK_MONITOR_INTERVAL_MS);
    monitor_timer_->start(DECK_MONITOR_INTERVAL_MS);
}

void DeckSupervisor::stop() {
    assert_gui_thread();
    if (stopped_)
        return;
    stopped_ = true;
    monitor_timer_->stop();
    std::deque<std::unique_ptr<Answer>> unanswered;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
        worker_->owner = nullptr;
        worker_->jobs.clear();
        unanswered.swap(worker_->answers);
    }
    worker_->changed.notify_all();
    if (worker_->thread.joinable()) {
        if (worker_->end->wait_until(std::chrono::steady_clock::now() + STOP_WAIT))
            worker_->thread.join();
        else
            streamdeck::retire_thread(std::move(worker_->thread), worker_->end);
    }
    for (auto& answer : unanswered)
        answer->discard();
    list_receivers_.clear();
    jobs_in_flight_ = 0;
    if (deck_) {
        // Its reading thread stops at once; the writing thread resets and closes the deck after the write in
        // progress, without this thread waiting for it.
        deck_->on_key_press = nullptr;
        deck_->disconnect();
    }
}

void DeckSupervisor::reselect() {
    assert_gui_thread();
    if (!started_ || stopped_)
        return;
    _drop();
    _post_open(Cause::Reselected);
}

void DeckSupervisor::list_decks(ControllerInterface::DeckListReceiver receiver) {
    assert_gui_thread();
    if (stopped_)
        return;
    _start_worker();
    log()->info("Refreshing deck list (temporarily releasing current deck)...");
    const std::uint64_t id = next_list_id_++;
    list_receivers_[id] = std::move(receiver);
    const bool reopen = deck_ != nullptr;
    std::optional<std::string> serial = selected_serial(config_manager);
    if (!serial)
        serial = serial_;
    if (reopen) {
        _drop();
        log()->debug("Temporarily disconnected deck for enumeration");
        ++open_generation_;
    }
    const std::uint64_t generation = open_generation_;
    const int brightness = brightness_setting(config_manager);
    ++jobs_in_flight_;
    worker_->post([id, reopen, serial, brightness, generation] {
        auto answer = std::make_unique<Answer>();
        answer->job = Answer::Job::List;
        answer->cause = Cause::Relisted;
        answer->list_id = id;
        answer->generation = generation;
        answer->decks = DeckManager::enumerate_all_decks();
        answer->reopen = reopen;
        if (reopen) {
            answer->reopen_for = serial;
            answer->manager = open_deck(serial, brightness, answer->opened);
        }
        return answer;
    });
}

void DeckSupervisor::_post_open(Cause cause) {
    const std::uint64_t generation = ++open_generation_;
    const auto serial = selected_serial(config_manager);
    const int brightness = brightness_setting(config_manager);
    ++jobs_in_flight_;
    worker_->post([cause, generation, serial, brightness] {
        auto answer = std::make_unique<Answer>();
        answer->job = Answer::Job::Open;
        answer->cause = cause;
        answer->generation = generation;
        answer->manager = open_deck(serial, brightness, answer->opened);
        return answer;
    });
}

void DeckSupervisor::_check() {
    if (stopped_)
        return;
    if (deck_) {
        // The deck's own threads find out that it is gone (unplugged, re-enumerated, no longer answering).
        if (deck_->is_lost()) {
            log()->warn("Stream Deck became unresponsive");
            log()->warn("Stream Deck disconnected");
            _drop();
            Change change;
            change.cause = Cause::Lost;
            change.message = QStringLiteral("Stream Deck disconnected");
            _tell(change);
        }
        return;
    }
    if (busy())
        return; // an opening or a listing is under way; its answer says what there is
    log()->debug("Checking for Stream Deck...");
    _post_open(Cause::Appeared);
}

void DeckSupervisor::_take_answers() {
    for (;;) {
        std::unique_ptr<Answer> answer;
        {
            std::lock_guard lock(worker_->mutex);
            if (worker_->answers.empty())
                return;
            answer = std::move(worker_->answers.front());
            worker_->answers.pop_front();
        }
        _handle(*answer);
    }
}

void DeckSupervisor::_handle(Answer& answer) {
    assert_gui_thread();
    if (jobs_in_flight_ > 0)
        --jobs_in_flight_;
    if (stopped_) {
        answer.discard();
        return;
    }
    if (answer.job == Answer::Job::List) {
        log()->info("Enumeration found {} deck(s)", answer.decks.size());
        if (answer.reopen && answer.generation != open_generation_) {
            answer.discard(); // the deck was changed meanwhile (another deck selected)
        } else if (answer.reopen) {
            log()->debug("Reconnecting to deck {}...", answer.reopen_for.value_or("(first found)"));
            if (answer.opened) {
                _take_over(std::move(answer.manager), Cause::Relisted);
                log()->info("✓ Deck reconnected after enumeration");
            } else {
                log()->warn("Could not reconnect to deck after enumeration");
                log()->warn("Stream Deck disconnected");
                Change change;
                change.cause = Cause::Relisted;
                change.failed = true;
                change.message = QStringLiteral("Stream Deck could not be opened again");
                _tell(change);
            }
        }
        const auto receiver = list_receivers_.find(answer.list_id);
        if (receiver != list_receivers_.end()) {
            auto deliver = std::move(receiver->second);
            list_receivers_.erase(receiver);
            if (deliver)
                deliver(std::move(answer.decks));
        }
        return;
    }

    if (answer.generation != open_generation_ || deck_) {
        answer.discard(); // a newer request is under way, or a deck is in use already
        return;
    }
    Cause cause = answer.cause;
    if (cause == Cause::Start && start_told_)
        cause = Cause::Appeared; // answered after start went on without it
    if (answer.opened) {
        _take_over(std::move(answer.manager), cause);
        return;
    }
    if (answer.manager)
        _show_open_problem(*answer.manager);
    if (cause == Cause::Appeared) {
        log()->debug("No Stream Deck found");
        return;
    }
    Change change;
    change.cause = cause;
    change.failed = true;
    _tell(change);
}

void DeckSupervisor::_take_over(std::unique_ptr<DeckManager> manager, Cause cause) {
    deck_ = std::move(manager);
    serial_ = deck_->serial().empty() ? std::nullopt : std::optional(deck_->serial());
    Change change;
    change.cause = cause;
    change.deck = deck_.get();
    change.grid = {deck_->rows, deck_->columns};
    _tell(change);
    if (deck_)
        _update_known_decks();
}

void DeckSupervisor::_drop() {
    if (deck_) {
        deck_->on_key_press = nullptr;
        // Never waits for the device: the writing thread resets and closes it, and the manager goes at once.
        deck_->disconnect();
        deck_.reset();
    }
    serial_.reset();
}

void DeckSupervisor::_tell(Change change) {
    if (change.cause == Cause::Start)
        start_told_ = true;
    if (on_deck_changed)
        on_deck_changed(change);
}

void DeckSupervisor::_show_open_problem(const DeckManager& manager) {
    // A deck that is there but cannot be opened: the window says why, once for each new reason.
    if (const auto& problem = manager.last_open_problem(); problem && problem->is_new)
        view.show_message(QString::fromStdString(problem->text), 15000);
}

void DeckSupervisor::_update_known_decks() {
    using json = ConfigManager::json;
    json description = json::object();
    description["serial"] = serial_.value_or("");
    description["type"] = deck_->deck_type().empty() ? std::string("Unknown") : deck_->deck_type();
    description["rows"] = deck_->rows;
    description["columns"] = deck_->columns;
    json known = config_manager.get("deck", "known_decks", json::array());
    if (!known.is_array())
        known = json::array();
    for (const auto& entry : known)
        if (entry.is_object() && entry.value("serial", json()) == description["serial"])
            return;
    known.push_back(description);
    while (known.size() > 3)
        known.erase(known.begin());
    config_manager.set("deck", "known_decks", known);
    config_manager.save();
    log()->debug("Added deck {} to known_decks", ConfigManager::value_text(description["serial"]));
}

} // namespace keyvane
