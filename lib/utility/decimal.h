// Decimal numbers carried as text: NAS answer fields ("build", lengths and
// offsets in a device description), the saved task id and restore result of
// the system database, the port of a typed NAS address. One reader for all of
// them, on std::from_chars: it never throws, ignores the locale, skips no
// blanks and accepts no "+"; a "-" only for a signed type. A failure says why
// and leaves the value 0.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>
#include <system_error>

enum class DecimalStatus {
    kOk,
    kEmpty,         // no text at all
    kNotANumber,    // no digit where the number should start
    kTrailingText,  // a number followed by other characters (whole-text reads only)
    kOutOfRange,    // more than the type holds
};

template <typename T>
concept DecimalInteger = std::integral<T> && !std::same_as<T, bool>;

template <DecimalInteger T>
struct Decimal {
    T value = 0;  // 0 unless ok()
    DecimalStatus status = DecimalStatus::kEmpty;

    bool ok() const { return status == DecimalStatus::kOk; }
};

namespace decimal_detail {
template <DecimalInteger T>
Decimal<T> read(std::string_view text, bool whole) {
    Decimal<T> out;
    if (text.empty()) {
        out.status = DecimalStatus::kEmpty;
        return out;
    }
    const char* const end = text.data() + text.size();
    T value{};
    const std::from_chars_result r = std::from_chars(text.data(), end, value, 10);
    if (r.ec == std::errc::invalid_argument) {
        out.status = DecimalStatus::kNotANumber;
    } else if (r.ec == std::errc::result_out_of_range) {
        out.status = DecimalStatus::kOutOfRange;
    } else if (whole && r.ptr != end) {
        out.status = DecimalStatus::kTrailingText;
    } else {
        out.value = value;
        out.status = DecimalStatus::kOk;
    }
    return out;
}
}  // namespace decimal_detail

// The whole text as one decimal number of type T.
template <DecimalInteger T>
Decimal<T> parseDecimal(std::string_view text) {
    return decimal_detail::read<T>(text, true);
}

// The number at the start of the text; whatever follows its digits is
// ignored. For fields whose format is "the leading decimal digits".
template <DecimalInteger T>
Decimal<T> parseLeadingDecimal(std::string_view text) {
    return decimal_detail::read<T>(text, false);
}
