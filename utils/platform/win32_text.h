// Text helpers of the Windows implementations: UTF-8 <-> UTF-16 and the system's message for an error code.
// Used only by the *_windows.cpp files of this folder. Any thread.
#pragma once

#include <string>

namespace keyvane::platform::win32 {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// The system's text for a GetLastError() or WSAGetLastError() code, in UTF-8, without the trailing line break.
std::string error_text(unsigned long code);

} // namespace keyvane::platform::win32
