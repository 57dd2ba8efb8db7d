#include "utils/platform/thread_name.h"

#include "utils/platform/qt_thread_state.h"
#include "utils/platform/win32_text.h"

#include <windows.h>

namespace keyvane::platform {

void name_this_thread(const char* name) {
    // Every thread of ours starts here: this links in (and so runs before main) what makes Qt safe for it to end.
    prepare_qt_thread_state();
    // SetThreadDescription came with Windows 10 1607; looked up at run time so older systems (and Wine versions
    // without it) run unnamed threads.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description || !name)
        return;
    const std::wstring wide = win32::widen(name);
    set_description(GetCurrentThread(), wide.c_str());
}

} // namespace keyvane::platform
