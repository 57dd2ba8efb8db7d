// Fiber-local storage: its callback runs when a thread ends (and, for threads that are running, when the slot is
// freed, which never happens here). The slot holds the value together with its clean-up, since the callback is
// given only what the slot holds.
#include "utils/platform/thread_slot.h"

#include <windows.h>

namespace keyvane::platform {

namespace {

struct Entry {
    void* value;
    ThreadSlot::Destroy destroy;
};

void WINAPI on_thread_end(void* held) {
    auto* entry = static_cast<Entry*>(held);
    if (!entry)
        return;
    if (entry->value)
        entry->destroy(entry->value);
    delete entry;
}

} // namespace

ThreadSlot::ThreadSlot(Destroy destroy) : destroy_(destroy) {
    const DWORD index = ::FlsAlloc(on_thread_end);
    ok_ = index != FLS_OUT_OF_INDEXES;
    key_ = index;
}

void* ThreadSlot::get() const {
    if (!ok_)
        return nullptr;
    const auto* entry = static_cast<const Entry*>(::FlsGetValue(static_cast<DWORD>(key_)));
    return entry ? entry->value : nullptr;
}

bool ThreadSlot::set(void* value) {
    if (!ok_)
        return false;
    auto* entry = static_cast<Entry*>(::FlsGetValue(static_cast<DWORD>(key_)));
    if (entry) {
        entry->value = value;
        return true;
    }
    entry = new Entry{value, destroy_};
    if (!::FlsSetValue(static_cast<DWORD>(key_), entry)) {
        delete entry;
        return false;
    }
    return true;
}

} // namespace keyvane::platform
