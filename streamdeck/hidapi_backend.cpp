// The hidapi implementation of the HID backend. hidapi allows a read on one thread while another thread uses the
// same handle for writes and feature reports; everything else about a handle is kept on one thread at a time by the
// device class above.
// hidapi (0.13) offers no way to wake a thread that waits in hid_read_timeout, so on Linux, where the device is a
// hidraw node, input reports are read from a second descriptor of that node of our own, waited for together with
// an eventfd: the reading thread sleeps until a report comes or it is told to stop, and costs nothing while the
// deck is idle. Elsewhere (or when the node cannot be opened a second time) reads go through hidapi with a time-out.
#include "streamdeck/hid_backend.h"

#include <QString>
#include <hidapi/hidapi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

#ifdef __linux__
// The input side of a hidraw node on a descriptor of its own, and an eventfd that wakes a read waiting on it.
class HidrawReader {
public:
    // Nothing usable (valid() false) when the path is not a hidraw node that opens.
    explicit HidrawReader(const std::string& path) {
        if (path.rfind("/dev/hidraw", 0) != 0)
            return;
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return;
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HidrawReader() {
        if (fd_ >= 0)
            ::close(fd_);
        if (wake_ >= 0)
            ::close(wake_);
    }
    HidrawReader(const HidrawReader&) = delete;
    HidrawReader& operator=(const HidrawReader&) = delete;

    bool valid() const { return fd_ >= 0; }

    // 0 when woken or when the time ran out; throws HidError when the device is gone or the read fails.
    std::size_t read(uint8_t* buffer, std::size_t capacity, int timeout_ms) {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout_ms < 0 ? -1 : timeout_ms);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                fail("read failed", errno);
            }
            if (ready == 0 || (fds[1].revents & POLLIN))
                return 0; // the eventfd is never drained: every later read returns at once as well
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                fail("read failed", ENODEV);
            const ssize_t n = ::read(fd_, buffer, capacity);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EAGAIN || errno == EINTR)
                continue;
            fail("read failed", errno);
        }
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }

private:
    [[noreturn]] static void fail(const char* what, int err) {
        throw HidError(std::string(what) + ": " + std::strerror(err), HidError::Kind::Disconnected);
    }

    int fd_ = -1;
    int wake_ = -1;
};
#endif

class HidapiConnection : public HidConnection {
public:
    HidapiConnection(hid_device* device, const std::string& path) : device_(device) {
#ifdef __linux__
        auto reader = std::make_unique<HidrawReader>(path);
        if (reader->valid())
            reader_ = std::move(reader);
#else
        (void)path;
#endif
    }
    ~HidapiConnection() override { hid_close(device_); }
    HidapiConnection(const HidapiConnection&) = delete;
    HidapiConnection& operator=(const HidapiConnection&) = delete;

    void write(const uint8_t* data, std::size_t length) override {
        errno = 0;
        if (hid_write(device_, data, length) < 0)
            fail("write failed");
    }

    std::size_t read(uint8_t* buffer, std::size_t capacity, int timeout_ms) override {
#ifdef __linux__
        if (reader_)
            return reader_->read(buffer, capacity, timeout_ms);
#endif
        if (woken_)
            return 0;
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

    bool read_wakeable() const override {
#ifdef __linux__
        return reader_ != nullptr;
#else
        return false;
#endif
    }

    void wake_reader() override {
        woken_ = true;
#ifdef __linux__
        if (reader_)
            reader_->wake();
#endif
    }

private:
    [[noreturn]] void fail(const char* what) {
        const int saved = errno;
        throw HidError(std::string(what) + ": " + call_error(device_, saved), HidError::Kind::Disconnected);
    }

    hid_device* device_;
    std::atomic<bool> woken_{false}; // a hidapi read with a time-out is not woken, but does not start again
#ifdef __linux__
    std::unique_ptr<HidrawReader> reader_;
#endif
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
        return std::make_unique<HidapiConnection>(handle, device.path);
    }
};

} // namespace

std::shared_ptr<HidBackend> make_hidapi_backend() { return std::make_shared<HidapiBackend>(); }

} // namespace keyvane::streamdeck
