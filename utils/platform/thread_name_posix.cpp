/*
 * Cuts the name to its first 15 bytes, null becoming an empty name, and hands it to pthreads for
 * the calling thread.
 */
#include "utils/platform/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace keyvane::platform {

void name_this_thread(const char* name) {
    std::string cut(name ? name : "", 0, 15); // the kernel refuses longer names
#if defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

} // namespace keyvane::platform
