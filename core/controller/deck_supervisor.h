// The deck supervision of the application controller: opens the configured deck (or the first one) at start, looks
// for one every 3 seconds while there is none, drops the deck in use once it is gone, opens another one when the
// settings ask for it, lists the attached decks for the settings dialog and keeps deck.known_decks. What changes is
// told to the controller in one callback: the deck changed, and the deck now in use (with its grid) or none.
// Every USB call of this work (listing, opening, serial number and firmware reads) runs on the supervisor's worker
// thread ("deck-worker"), started by start and joined by stop; the answers come back to the GUI thread as queued
// calls, so a deck that answers slowly or not at all never holds up the window. Owned by the controller; created,
// called and destroyed on the GUI thread only.
#pragma once

#include "core/config_manager.h"
#include "core/controller/controller_interface.h"
#include "core/controller/controller_view.h"
#include "core/deck_info.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace keyvane {

class DeckManager;

class DeckSupervisor : public QObject {
    Q_OBJECT

public:
    static constexpr int DECK_MONITOR_INTERVAL_MS = 3000;
    // At start the first answer is waited for this long, so that a deck that answers at once is in use before the
    // server connection announces its grid; a slower answer comes later, like a deck plugged in.
    static constexpr std::chrono::milliseconds START_WAIT{1000};
    // stop waits this long for the worker to end; a worker caught in a stalled USB call is handed over to the
    // retired threads' owner (streamdeck/retired_threads.h) and parks once that call returns.
    static constexpr std::chrono::milliseconds STOP_WAIT{300};

    // Why the deck in use changed (or was looked for).
    enum class Cause {
        Start,      // the first look at start: a deck, or none (failed) when there is none or it has not answered
        Appeared,   // a deck was found by the monitor (or answered only after START_WAIT)
        Lost,       // the deck in use is gone; `message` says it for the status bar
        Reselected, // the deck selected in the settings, or none (failed) when it could not be opened
        Relisted,   // the deck in use, taken back after the decks were listed, or none (failed)
    };
    struct Change {
        Cause cause = Cause::Start;
        DeckManager* deck = nullptr; // the deck in use now; nullptr for none
        GridSize grid;               // its grid (rows x columns); 0 x 0 for none
        bool failed = false;
        bool still_opening = false; // Start without a deck: the deck has not answered yet (it may come later)
        QString message;
    };
    // Called on the GUI thread, from start, reselect, the monitor and the answers of the worker.
    using ChangeReceiver = std::function<void(const Change& change)>;

    // Both must outlive it.
    DeckSupervisor(ConfigManager& config_manager, ControllerView& view, QObject* parent = nullptr);
    ~DeckSupervisor() override; // stop()
    DeckSupervisor(const DeckSupervisor&) = delete;
    DeckSupervisor& operator=(const DeckSupervisor&) = delete;

    ChangeReceiver on_deck_changed;

    // Starts the worker and looks for the deck: its answer (within START_WAIT) is told before start returns. Once.
    void start();
    // Starts the 3-second monitor: it looks for a deck while there is none, and drops the deck in use once it is
    // gone. After start; runs until stop.
    void start_monitor();
    // The monitor and the worker stop, and the deck in use is let go (reset and closed by its writing thread).
    // Answers still on their way are dropped, deck list receivers included. Returns within about STOP_WAIT.
    void stop();

    // The deck in use goes (told as Reselected, none) and the configured one is looked for; its answer is told as
    // Reselected.
    void reselect();
    // Lists the attached decks on the worker: the deck in use is let go for the moment and taken back afterwards
    // (told as Relisted), so that it is listed as well. `receiver` gets the list on the GUI thread.
    void list_decks(ControllerInterface::DeckListReceiver receiver);

    // The deck in use, or nullptr.
    DeckManager* deck() const { return deck_.get(); }
    // Its serial number, read when it was opened.
    const std::optional<std::string>& serial() const { return serial_; }
    // An answer of the worker is awaited.
    bool busy() const { return jobs_in_flight_ > 0; }
    QTimer* monitor_timer() const { return monitor_timer_; }

    struct Worker; // the worker thread and what it shares with the GUI thread

private:
    struct Answer;

    void _start_worker();
    void _check();
    void _post_open(Cause cause);
    void _take_answers();
    void _handle(Answer& answer);
    void _take_over(std::unique_ptr<DeckManager> manager, Cause cause);
    void _drop();
    void _tell(Change change);
    void _show_open_problem(const DeckManager& manager);
    void _update_known_decks();

    ConfigManager& config_manager;
    ControllerView& view;

    std::shared_ptr<Worker> worker_;
    std::unique_ptr<DeckManager> deck_;
    std::optional<std::string> serial_;
    std::uint64_t open_generation_ = 0; // answers to an older opening request are stale
    std::uint64_t next_list_id_ = 1;
    std::map<std::uint64_t, ControllerInterface::DeckListReceiver> list_receivers_;
    int jobs_in_flight_ = 0;
    bool started_ = false;
    bool start_told_ = false; // the Start change has been told (a later start answer is Appeared)
    bool stopped_ = false;
    QTimer* monitor_timer_ = nullptr; // child of this object
};

} // namespace keyvane
