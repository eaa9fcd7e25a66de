// Shift-JIS bytes of a UTF-8 text, from the platform's own converter rather than our tables.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>

inline std::string ShiftJis(const char* utf8)
{
    wchar_t wide[256] = {};
    // Passing -1 as the length converts the terminating null too, so wide ends in a null that the
    // second call relies on to find its end.
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 256);
    char bytes[512] = {};
    if (wide_length <= 0 || WideCharToMultiByte(932, 0, wide, -1, bytes, sizeof bytes, nullptr, nullptr) <= 0)
        return "<no code page 932>";
    return bytes;
}
#else
#include <iconv.h>

inline std::string ShiftJis(const char* utf8)
{
    iconv_t converter = iconv_open("CP932", "UTF-8");
    // iconv_open signals failure with (iconv_t)-1, not a null handle.
    if (converter == reinterpret_cast<iconv_t>(-1)) return "<no CP932 converter>";
    std::string in(utf8);
    char out[512] = {};
    char* in_ptr = in.data();
    char* out_ptr = out;
    std::size_t in_left = in.size();
    std::size_t out_left = sizeof out - 1;
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1)) return "<not encodable>";
    // The string runs to wherever iconv left out_ptr, so its length is exactly the bytes
    // converted.
    return std::string(out, out_ptr);
}
#endif
