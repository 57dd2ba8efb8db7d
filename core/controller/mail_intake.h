// The switch's messages on their way from the session's mailbox to the keys: handed to the model in the order they
// came, and what the changes mean for the drawing (every key after a new layout or a change of the whole look, else
// the keys of the changed items) and for the gesture handler (which items changed). Plain functions, GUI thread.
#pragma once

#include "core/controller/server_session.h"
#include "core/state_types.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace keyvane {

class StateManager;

// Hands the Server message, the Configuration and the States of `mail` to `model`, in that order, and returns what
// they changed.
ModelChanges hand_to_model(const SessionMail& mail, StateManager& model);

// What a batch of changes asks to be drawn again.
struct Redraw {
    bool layout = false;   // a new layout: the grid is checked and every key drawn
    bool all_keys = false; // every key (the look changed as a whole), or only `keys`
    std::set<int> keys;    // the deck keys of the changed items
    bool info_bar = false; // the info bar
    // The changed items, ("antenna" or "function", id), in order: the gesture handler learns them.
    std::vector<std::pair<std::string, int>> items;
};
Redraw what_to_redraw(const ModelChanges& changes, bool look_changed);

} // namespace keyvane
