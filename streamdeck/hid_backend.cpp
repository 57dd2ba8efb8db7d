/*
 * Keeps one process-wide backend behind a mutex and words the message for a failed open.
 * Installing swaps the backend and advances a counter; the getter fills an empty slot on demand
 * and returns shared ownership, so a replaced backend lives on while a caller holds it.
 */
#include "streamdeck/hid_backend.h"

#include <mutex>

namespace keyvane::streamdeck {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<HidBackend> backend; // empty: the hidapi backend, made on first use
    unsigned generation = 0;
};

Installed& installed() {
    // Built on the first call, which the language makes thread-safe.
    static Installed value;
    return value;
}

} // namespace

std::string open_failure_message(HidError::Kind kind, const std::string& path, const std::string& reason) {
    switch (kind) {
    case HidError::Kind::PermissionDenied:
        return "permission denied on " + path +
               " (install the udev rule 60-keyvane-streamdeck.rules: sudo cp "
               "packaging/linux/60-keyvane-streamdeck.rules /etc/udev/rules.d/ && sudo udevadm control "
               "--reload-rules && sudo udevadm trigger)";
    case HidError::Kind::Busy:
        return "the deck is in use by another program (" + path + ")";
    case HidError::Kind::Disconnected:
        return "the deck is gone (" + path + ")";
    case HidError::Kind::Other:
        break;
    }
    // Only this text passes `reason` on.
    return "cannot open " + path + ": " + reason;
}

void install_backend(std::shared_ptr<HidBackend> backend) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.backend = std::move(backend);
    // Counts nullptr installs too: two installs from the start give 2.
    ++slot.generation;
}

std::shared_ptr<HidBackend> installed_backend() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    // Creating under the lock keeps two first callers from making two backends; the generation
    // stays unchanged.
    if (!slot.backend)
        slot.backend = make_hidapi_backend();
    return slot.backend;
}

unsigned backend_generation() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    return slot.generation;
}

} // namespace keyvane::streamdeck
