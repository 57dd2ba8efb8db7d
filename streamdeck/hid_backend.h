// The USB HID access under the Stream Deck device layer: a backend that lists and opens HID devices, and the
// connection to one opened device. The hidapi backend is installed by default; tests install a simulated deck.
// A connection is used by at most two threads at once: one reading input reports, one doing everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyvane::streamdeck {

// Any failure of the HID layer. `kind` lets the caller explain an open that failed.
class HidError : public std::runtime_error {
public:
    enum class Kind { Other, PermissionDenied, Busy, Disconnected };
    explicit HidError(const std::string& message, Kind kind = Kind::Other) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The text of an open that failed, the same for every backend: it says what the user can do about it.
std::string open_failure_message(HidError::Kind kind, const std::string& path, const std::string& reason);

// One HID device as listed, before it is opened.
struct HidDeviceInfo {
    std::string path; // what the backend needs to open it again
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial; // the USB serial string, may be empty
};

class HidConnection {
public:
    virtual ~HidConnection() = default;
    // Writes one output report (byte 0 is the report id). Throws HidError.
    virtual void write(const uint8_t* data, std::size_t length) = 0;
    // Waits up to `timeout_ms` (a negative time: without limit) for one input report; returns its length, 0 when
    // none came or the read was woken. Throws HidError. The only call that may run on another thread while one of
    // the other calls is in progress.
    virtual std::size_t read(uint8_t* buffer, std::size_t capacity, int timeout_ms) = 0;
    // Whether wake_reader can end a read that waits without limit. When it cannot, the reading thread reads with a
    // short time-out so that it can look whether it should stop.
    virtual bool read_wakeable() const { return false; }
    // Ends a read in progress (it returns 0) and makes every later read return 0 at once. Any thread, also while
    // another thread is inside read.
    virtual void wake_reader() {}
    // Sends a feature report (byte 0 is the report id). Throws HidError.
    virtual void send_feature_report(const uint8_t* data, std::size_t length) = 0;
    // Asks for the feature report whose id is in buffer[0]; the reply replaces the buffer (id still in byte 0).
    // Returns the number of bytes received. Throws HidError.
    virtual std::size_t get_feature_report(uint8_t* buffer, std::size_t length) = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // Every attached HID device of this vendor. Throws HidError when the listing itself fails.
    virtual std::vector<HidDeviceInfo> enumerate(uint16_t vendor_id) = 0;
    // Opens a listed device. Throws HidError (with a Kind) when it cannot be opened.
    virtual std::unique_ptr<HidConnection> open(const HidDeviceInfo& device) = 0;
};

// The process-wide backend that the device layer uses from the next enumeration on; nullptr restores the hidapi
// backend. Handles already enumerated keep the backend they came from. Thread-safe.
void install_backend(std::shared_ptr<HidBackend> backend);
std::shared_ptr<HidBackend> installed_backend();
// Changes with every install_backend call, so that process-wide memories can tell a new backend from the old.
unsigned backend_generation();

// The hidapi implementation (hidraw on Linux).
std::shared_ptr<HidBackend> make_hidapi_backend();

} // namespace keyvane::streamdeck
