// The server link as the window tells it: how far the followed connection has got (made, answered, its layout and a
// state applied, commands not taken), and the texts of the server light, the connection notice and the status bar.
// Plain data and functions, GUI thread.
#pragma once

#include "core/controller/server_session.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace keyvane {

// The current session's newest connection, as the window knows it. The keys are live only once the switch has
// answered on it and its Configuration and a State after it have been applied.
struct LinkState {
    std::uint64_t connection = 0;
    bool up = false;            // connected (or heard from) and not lost
    bool answered = false;      // a message of this connection has been handled
    bool configuration = false; // its Configuration has been applied
    bool state = false;         // and a State after it
    std::size_t not_sent = 0;   // commands the switch did not take on it

    // The keys show the live look (given that the client is connected).
    bool live(bool connected) const { return up && answered && configuration && state && connected; }
    // The connection ended: nothing of it counts any more but the commands it did not take.
    void lose() {
        up = false;
        answered = configuration = state = false;
    }
};

namespace link_text {

// "Connecting... no answer yet": the connection is made, the switch has not spoken.
QString no_answer_yet();
// Why the server cannot be reached, in plain words.
QString problem(const SessionEvent& event, const ServerAddress& address);
// "3 commands could not be sent: the switch is not reading".
QString not_sent(std::size_t count);
// The connection notice while not connected.
QString notice(const QString& problem, bool anything_known);
// The connection notice while the first attempt to `address` runs.
QString connecting(const ServerAddress& address);
// The connection notice once connected, until the switch answers.
QString waiting_for_answer(const ServerAddress& address);

} // namespace link_text

} // namespace keyvane
