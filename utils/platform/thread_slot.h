// A pointer of each thread's own, with a clean-up that runs when the thread ends: the system's thread-specific
// storage (a pthread key on POSIX systems, fiber-local storage on Windows), for what a thread_local object with a
// destructor would hold. With MinGW's runtime such a destructor runs after the thread's thread_local storage has
// been freed, and the thread crashes as it ends; the system's own clean-up has no such order. One implementation
// per system (thread_slot_posix.cpp, thread_slot_windows.cpp). Any thread.
#pragma once

namespace keyvane::platform {

class ThreadSlot {
public:
    using Destroy = void (*)(void* value);

    // `destroy` is called on a thread that ends with a value other than null in the slot, with that value.
    explicit ThreadSlot(Destroy destroy);
    // The slot is never given back to the system (threads may still end and clean up after it): make it static.
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    // False when the system had no slot to give; get() is then always null and set() keeps nothing.
    bool ok() const { return ok_; }
    // The calling thread's value, null until it sets one.
    void* get() const;
    // Sets the calling thread's value (the previous one is not cleaned up); false when it cannot be kept.
    bool set(void* value);

private:
    Destroy destroy_;
    unsigned long key_ = 0;
    bool ok_ = false;
};

} // namespace keyvane::platform
