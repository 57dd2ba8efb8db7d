// The hidapi implementation of the HID backend. hidapi allows a read on one thread while another thread uses the
// same handle for writes and feature reports; everything else about a handle is kept on one thread at a time by the
// device class above.
#include "streamdeck/hid_backend.h"

#include <QString>
#include <hidapi/hidapi.h>

#include <mutex>
#include <set>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace keyvane::streamdeck {

namespace {

std::string from_wide(const wchar_t* text) {
    if (!text)
        return {};
    return QString::fromWCharArray(text).toStdString();
}

std::string last_error(hid_device* device) {
    std::string text = from_wide(hid_error(device));
    return text.empty() ? std::string("unknown HID error") : text;
}

// Why a call on an open handle failed. On Linux the system's error number says it, and reading it keeps us away
// from hidapi's per-handle error text, which the reading thread's calls may replace at the same moment.
std::string call_error(hid_device* device, int saved_errno) {
#ifdef __linux__
    (void)device;
    return saved_errno ? std::strerror(saved_errno) : std::string("device error");
#else
    (void)saved_errno;
    return last_error(device);
#endif
}

void init_once() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = hid_init() == 0; });
    if (!ok)
        throw HidError("cannot initialise the HID library: " + last_error(nullptr));
}

// Why an open failed, in words a user can act on.
HidError explain_open_failure(const std::string& path) {
    std::string reason = last_error(nullptr);
    HidError::Kind kind = HidError::Kind::Other;
#ifdef __linux__
    // hidapi's own message may have lost errno; ask the node ourselves.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    } else {
        const int err = errno;
        reason = std::strerror(err);
        if (err == EACCES || err == EPERM)
            kind = HidError::Kind::PermissionDenied;
        else if (err == EBUSY)
            kind = HidError::Kind::Busy;
        else if (err == ENOENT || err == ENODEV || err == ENXIO)
            kind = HidError::Kind::Disconnected;
    }
#else
    const QString text = QString::fromStdString(reason);
    if (text.contains("exclusive", Qt::CaseInsensitive) || text.contains("busy", Qt::CaseInsensitive) ||
        text.contains("Access is denied", Qt::CaseInsensitive) || text.contains("sharing", Qt::CaseInsensitive))
        kind = HidError::Kind::Busy;
    else if (text.contains("permission", Qt::CaseInsensitive) || text.contains("not permitted", Qt::CaseInsensitive))
        kind = HidError::Kind::PermissionDenied;
#endif
    return HidError(open_failure_message(kind, path, reason), kind);
}

class HidapiConnection : public HidConnection {
public:
    explicit HidapiConnection(hid_device* device) : device_(device) {}
    ~HidapiConnection() override { hid_close(device_); }
    HidapiConnection(const HidapiConnection&) = delete;
    HidapiConnection& operator=(const HidapiConnection&) = delete;

    void write(const uint8_t* data, std::size_t length) override {
        errno = 0;
        if (hid_write(device_, data, length) < 0)
            fail("write failed");
    }

    std::size_t read(uint8_t* buffer, std::size_t capacity, int timeout_ms) override {
        errno = 0;
        const int n = hid_read_timeout(device_, buffer, capacity, timeout_ms);
        if (n < 0)
            fail("read failed");
        return static_cast<std::size_t>(n);
    }

    void send_feature_report(const uint8_t* data, std::size_t length) override {
        errno = 0;
        if (hid_send_feature_report(device_, data, length) < 0)
            fail("feature report failed");
    }

    std::size_t get_feature_report(uint8_t* buffer, std::size_t length) override {
        errno = 0;
        const int n = hid_get_feature_report(device_, buffer, length);
        if (n < 0)
            fail("feature report read failed");
        return static_cast<std::size_t>(n);
    }

private:
    [[noreturn]] void fail(const char* what) {
        const int saved = errno;
        throw HidError(std::string(what) + ": " + call_error(device_, saved), HidError::Kind::Disconnected);
    }

    hid_device* device_;
};

class HidapiBackend : public HidBackend {
public:
    std::vector<HidDeviceInfo> enumerate(uint16_t vendor_id) override {
        init_once();
        std::vector<HidDeviceInfo> result;
        std::set<std::string> seen;
        hid_device_info* list = hid_enumerate(vendor_id, 0);
        for (hid_device_info* d = list; d; d = d->next) {
            if (!d->path || !seen.insert(d->path).second)
                continue;
            result.push_back({d->path, d->vendor_id, d->product_id, from_wide(d->serial_number)});
        }
        hid_free_enumeration(list);
        return result;
    }

    std::unique_ptr<HidConnection> open(const HidDeviceInfo& device) override {
        init_once();
        hid_device* handle = hid_open_path(device.path.c_str());
        if (!handle)
            throw explain_open_failure(device.path);
        return std::make_unique<HidapiConnection>(handle);
    }
};

} // namespace

std::shared_ptr<HidBackend> make_hidapi_backend() { return std::make_shared<HidapiBackend>(); }

} // namespace keyvane::streamdeck
