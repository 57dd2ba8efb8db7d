// The fake controller of the window tests, recording as well what the on-screen Stream Deck + and the lock ask of
// it: the dials, the strip and the lock requests. Its lock answers as the program's does, through the view.
#pragma once

#include "core/controller/controller_view.h"
#include "support/fake_controller.h"

#include <QPoint>

#include <utility>
#include <vector>

namespace keyvane::test {

class RecordingController : public FakeController {
public:
    std::vector<bool> lock_calls;
    std::vector<std::pair<int, int>> dial_turns; // (dial, steps)
    std::vector<int> dial_presses;
    std::vector<QPoint> strip_taps;
    bool locked = false;
    // Told the new lock state, as the controller tells its view; nullptr: nobody is told.
    ControllerView* view = nullptr;

    void set_deck_locked(bool lock) override {
        lock_calls.push_back(lock);
        locked = lock;
        if (view)
            view->show_deck_locked(lock);
    }
    bool deck_locked() const override { return locked; }
    void virtual_dial_turned(int dial, int steps) override { dial_turns.emplace_back(dial, steps); }
    void virtual_dial_pressed(int dial) override { dial_presses.push_back(dial); }
    void virtual_strip_tapped(QPoint position) override { strip_taps.push_back(position); }
};

} // namespace keyvane::test
