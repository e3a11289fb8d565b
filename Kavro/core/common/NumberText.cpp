/*
 * Prints floating-point values as their shortest round-trip text. to_chars supplies the digits in
 * scientific form; these are split into sign, bare digits and exponent, then laid out again in
 * plain or exponent form. Both public functions share one template, so a float is never widened to
 * double and keeps its own digits.
 */
#include "core/common/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace Kavro {

namespace {

// Lays out the shortest round-trip digits of `value` (given as "d.ddde±x" by to_chars).
template <class Float>
std::string shortestText(Float value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc())
        return "nan";  // cannot happen with this buffer size
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    std::string result;
    std::size_t position = 0;
    // The sign is taken before the zero test, so negative zero prints as "-0.0".
    if (text[0] == '-') {
        result += '-';
        position = 1;
    }
    const std::size_t exponentMark = text.find('e');
    std::string digits;
    for (std::size_t i = position; i < exponentMark; ++i)
        if (text[i] != '.')
            digits += text[i];
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a "+" is stepped over.
    std::from_chars(text.data() + exponentMark + (text[exponentMark + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    // Zero prints plainly; otherwise plain form for 1e-4 <= |value| < 1e16.
    const bool isZero = digits == "0";
    if (isZero || (exponent >= -4 && exponent < 16)) {
        if (isZero) {
            result += "0.0";
        } else if (exponent < 0) {
            result += "0.";
            // 1.5e-04 has digits "15" and exponent -4: three zeros follow the point, giving
            // "0.00015".
            result.append(static_cast<std::size_t>(-exponent - 1), '0');
            result += digits;
        } else {
            // Counts the digits before the point. 1.5e+03 needs four, so "15" is filled up to
            // "1500.0"; 1.2345e+03 splits "12345" into "1234.5".
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                result += digits;
                result.append(whole - digits.size(), '0');
                result += ".0";
            } else {
                result += digits.substr(0, whole);
                result += '.';
                result += digits.substr(whole);
            }
        }
        return result;
    }

    result += digits[0];
    if (digits.size() > 1) {
        result += '.';
        result += digits.substr(1);
    }
    result += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    // The exponent has at least two digits, as in "1e-05".
    if (magnitude < 10)
        result += '0';
    result += std::to_string(magnitude);
    return result;
}

}  // namespace

std::string doubleText(double value) { return shortestText(value); }
std::string floatText(float value) { return shortestText(value); }

}  // namespace Kavro
