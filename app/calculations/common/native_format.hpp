// Whether a buffer's struct-module format string names `code` in this
// machine's byte order.  The buffer protocol may spell native float64 as
// "d", "@d", "=d" or, on a little-endian machine, "<d" (NumPy writes "=d"
// for an unaligned array); any other byte order is a different format.
// Needs no Python header.
#pragma once

#include <bit>
#include <string_view>

namespace buffer_format {

constexpr bool is_native(std::string_view format, std::string_view code) {
    constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == native_order)) {
        format.remove_prefix(1);
    }
    return format == code;
}

static_assert(is_native("d", "d") && is_native("=d", "d") && is_native("@d", "d"));
static_assert(!is_native("!d", "d") && !is_native("B", "d") && is_native("Zd", "Zd"));

}  // namespace buffer_format
