/*
 * Feeds the messages collected by the session into the state model, then sorts the resulting
 * changes into what must be drawn again. The list returned by hand_to_model() is the input of
 * what_to_redraw(), which touches neither the model nor the screen.
 */
#include "core/controller/mail_intake.h"

#include "core/state_manager.h"
#include "utils/logging.h"

#include <algorithm>
#include <iterator>

namespace keyvane {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("application_controller");
    return logger;
}

} // namespace

ModelChanges hand_to_model(const SessionMail& mail, StateManager& model) {
    ModelChanges changes;
    const auto collect = [&changes](ModelChanges more) {
        changes.insert(changes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    if (mail.server) {
        log()->debug("Received Server message");
        collect(model.handle_server_message(*mail.server));
    }
    if (mail.configuration) {
        log()->info("Received Configuration from ZORVA");
        collect(model.handle_configuration_message(*mail.configuration));
    }
    // The inbox drops queued States when a Configuration arrives, so those found here came after
    // it and need its layout in the model first.
    for (const auto& state : mail.states) {
        log()->debug("Received State update from ZORVA");
        collect(model.handle_state_message(state));
    }
    return changes;
}

// An antenna change on deck key 4 with the look unchanged gives keys {4}, one item and the info
// bar. No changes and an unchanged look leave everything false.
Redraw what_to_redraw(const ModelChanges& changes, bool look_changed) {
    Redraw redraw;
    redraw.layout = std::any_of(changes.begin(), changes.end(),
                                [](const ModelChange& change) { return change.kind == ModelChange::Kind::Layout; });
    const bool items = std::any_of(changes.begin(), changes.end(), [](const ModelChange& c) { return c.is_item(); });
    redraw.info_bar = !changes.empty() || look_changed;
    if (!redraw.layout && !items && !look_changed)
        return redraw; // at most a Server message: the info bar
    // Stays false after a new layout, because `layout` already asks for every key.
    redraw.all_keys = !redraw.layout && look_changed;
    for (const auto& change : changes) {
        if (!change.is_item())
            continue;
        if (!redraw.layout && !look_changed) {
            log()->debug("{} {} state changed - updating display",
                         change.kind == ModelChange::Kind::Antenna ? "Antenna" : "Function", change.id);
            // An item without a deck key has nothing to draw there but is still listed below. The
            // set joins several changes of one key into one drawing.
            if (change.deck_key)
                redraw.keys.insert(*change.deck_key);
        }
        // Filled even when every key is redrawn, because the gesture handler needs to know the
        // changed items in that case too.
        redraw.items.emplace_back(change.kind == ModelChange::Kind::Antenna ? std::string(ITEM_ANTENNA)
                                                                            : std::string(ITEM_FUNCTION),
                                  change.id);
    }
    return redraw;
}

} // namespace keyvane
