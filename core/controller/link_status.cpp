/*
 * Builds the sentences about the server link from an event, an address or a count, and keeps no
 * state. The text from problem() starts in lower case and has no full stop, so that it fits into
 * the sentence notice() makes.
 */
#include "core/controller/link_status.h"

namespace keyvane::link_text {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

} // namespace

QString no_answer_yet() { return QStringLiteral("Connecting... no answer yet"); }

// A lost connection is handled before the switch because ServerSession fills in `problem` only for
// a failed attempt.
QString problem(const SessionEvent& event, const ServerAddress& address) {
    const QString where = qtext(address.text());
    if (event.kind == SessionEvent::Kind::ConnectionLost)
        return QStringLiteral("the connection to %1 was lost").arg(where);
    switch (event.problem) {
    case ConnectFailure::NoAnswer:
        return QStringLiteral("no answer from %1").arg(where);
    case ConnectFailure::Refused:
        return QStringLiteral("connection refused by %1").arg(where);
    case ConnectFailure::HostNotFound:
        return QStringLiteral("host name not found: %1").arg(qtext(address.host));
    case ConnectFailure::Unreachable:
        return QStringLiteral("network unreachable for %1").arg(where);
    default:
        // Both values go in through one arg() call, so a "%2" within the address is not taken for
        // the place of the detail.
        return event.detail.empty() ? QStringLiteral("cannot connect to %1").arg(where)
                                    : QStringLiteral("cannot connect to %1 (%2)").arg(where, qtext(event.detail));
    }
}

// Only a count of exactly 1 takes the singular; 0 reads "0 commands".
QString not_sent(std::size_t count) {
    return QStringLiteral("%1 %2 could not be sent: the switch is not reading")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("command") : QStringLiteral("commands"));
}

QString notice(const QString& problem, bool anything_known) {
    return QStringLiteral("Not connected to the ZORVA server: %1. Retrying every %2 s; %3")
        .arg(problem)
        .arg(ServerSession::RECONNECT_DELAY.count() / 1000)
        .arg(anything_known ? QStringLiteral("the keys show the last known state.")
                            : QStringLiteral("nothing is known of the switch yet."));
}

// LogView picks the level of a notice by its first word, "Connecting". This text and
// waiting_for_answer() both begin with it, so rewording either changes how it is logged.
QString connecting(const ServerAddress& address) {
    return QStringLiteral("Connecting to the ZORVA server at %1...").arg(qtext(address.text()));
}

QString waiting_for_answer(const ServerAddress& address) {
    return QStringLiteral("%1 from the ZORVA server at %2: the connection is made, the switch has not spoken.")
        .arg(no_answer_yet(), qtext(address.text()));
}

} // namespace keyvane::link_text
