#pragma once

// Animation curves and C number formats for the screens.

#include <QEasingCurve>
#include <QString>

#include <clocale>
#include <cstdio>
#include <string>

namespace Kavro {

// A mass on a spring pulled from 0 towards 1, starting at rest: m x'' + c x' + k (x - 1) = 0.
// Qt's SpringAnimation follows a target with other parameters, so springs are solved here and
// played as an easing curve over their settling time.
struct SpringCurve {
    double stiffness;
    double damping;
    double mass = 1;

    // Position at `seconds` after the start.
    double value(double seconds) const;
    // The first time after which the position stays within `tolerance` of 1.
    double settlingTime(double tolerance = 1e-3) const;
};

// The logo's springy entrance: stiffness 95, damping 9, mass 1 (about 19.5 % overshoot).
inline constexpr SpringCurve introSpring{95, 9, 1};

// `introSpring` as a custom easing curve; play it over `introSpringDurationMs()`.
QEasingCurve introSpringEasing();
int introSpringDurationMs();

// printf formatting with the C library's rounding ("%.1f" of 0.25 is "0.2"; Qt's asprintf gives
// "0.3"), always with the C locale's decimal point.
class CNumericLocale {
public:
    CNumericLocale();
    ~CNumericLocale();
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    locale_t previous_;
};

template <typename... Args>
QString cFormat(const char* format, Args... args)
{
    CNumericLocale cLocale;
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length < 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return QString::fromStdString(text);
}

// `format` must hold exactly one conversion for a double (%f, %e, %g in either case, with flags,
// width and precision) or an integer (%d, %i: `value` is rounded); "%%" may appear anywhere.
// Any other format gives an empty text, so a format from QML can never read a missing argument.
QString formatNumber(const QString& format, double value);

}  // namespace Kavro
