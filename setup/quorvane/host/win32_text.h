// UTF-8 and the UTF-16 of Windows' wide calls, converted at the boundary.
// Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quorvane {

inline std::wstring wide(std::string_view text) {
  // The Windows call fails on a length of zero, so empty text never reaches it.
  if (text.empty()) return {};
  // With no output buffer the call only measures. The length passed excludes a terminator, so n
  // does too: the two UTF-8 bytes of "é" give n = 1.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // Measured first in the same way, here in bytes: one UTF-16 unit can need up to three.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace quorvane
