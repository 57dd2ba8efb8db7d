/*
 * Keeps each thread's value under one pthread key; pthreads itself runs the clean-up at thread
 * end. After a failed key creation, get() and set() never touch pthreads.
 */
#include "utils/platform/thread_slot.h"

#include <pthread.h>

namespace keyvane::platform {

ThreadSlot::ThreadSlot(Destroy destroy) : destroy_(destroy) {
    pthread_key_t key{};
    ok_ = ::pthread_key_create(&key, destroy_) == 0;
    key_ = static_cast<unsigned long>(key);
}

void* ThreadSlot::get() const { return ok_ ? ::pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr; }

bool ThreadSlot::set(void* value) { return ok_ && ::pthread_setspecific(static_cast<pthread_key_t>(key_), value) == 0; }

} // namespace keyvane::platform
