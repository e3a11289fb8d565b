/*
 * Solves a damped spring in closed form, plays it as an easing curve and formats numbers with C
 * rounding. The easing function turns progress into seconds through a duration that itself comes
 * from the spring's settling time, computed once. A number format is checked before it reaches
 * snprintf.
 */
#include "ui/kit/Motion.h"

#include <QRegularExpression>

#include <cmath>

namespace Kavro {

double SpringCurve::value(double t) const
{
    if (t <= 0)
        return 0;
    const double decay = damping / (2 * mass);
    const double natural2 = stiffness / mass;
    const double discriminant = natural2 - decay * decay;
    if (discriminant > 0) {  // under-damped: a decaying oscillation about 1
        const double w = std::sqrt(discriminant);
        return 1 - std::exp(-decay * t) * (std::cos(w * t) + decay / w * std::sin(w * t));
    }
    if (discriminant == 0)  // critically damped
        return 1 - std::exp(-decay * t) * (1 + decay * t);
    // over-damped: the sum of two decaying exponentials
    const double root = std::sqrt(-discriminant);
    const double r1 = -decay + root;
    const double r2 = -decay - root;
    return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

double SpringCurve::settlingTime(double tolerance) const
{
    const double decay = damping / (2 * mass);
    const double natural2 = stiffness / mass;
    const double discriminant = natural2 - decay * decay;
    // A bound on the distance from 1 from the envelope of the solution, then the time at which
    // it falls below the tolerance.
    if (discriminant > 0) {
        const double w = std::sqrt(discriminant);
        // The cosine and sine together never exceed this amplitude. For introSpring, decay is 4.5
        // and w about 8.65, so it is about 1.127, and ln(1127) / 4.5 gives about 1.562 s.
        const double amplitude = std::sqrt(1 + decay * decay / (w * w));
        return std::log(amplitude / tolerance) / decay;
    }
    // Without oscillation the position only rises, so the first time within the tolerance is also
    // the last.
    double t = 0;
    const double step = 1e-3;
    while (std::abs(1 - value(t)) > tolerance && t < 60)
        t += step;
    return t;
}

namespace {

qreal introSpringAt(qreal progress)
{
    // The spring may still be a tolerance away from 1 here, so the end is pinned to land exactly.
    if (progress >= 1)
        return 1;
    return introSpring.value(progress * introSpringDurationMs() / 1000.0);
}

}  // namespace

QEasingCurve introSpringEasing()
{
    QEasingCurve curve;
    curve.setCustomType(&introSpringAt);
    return curve;
}

int introSpringDurationMs()
{
    static const int duration = static_cast<int>(std::ceil(introSpring.settlingTime() * 1000));
    return duration;
}

CNumericLocale::CNumericLocale()
{
    // uselocale affects only the calling thread, so a guard must be destroyed on the thread that
    // made it, nested guards in reverse order.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    previous_ = uselocale(cLocale);
}

CNumericLocale::~CNumericLocale() { uselocale(previous_); }

QString formatNumber(const QString& format, double value)
{
    static const QRegularExpression oneConversion(QStringLiteral(
        R"(^(?:[^%]|%%)*%[-+ #0]*[0-9]{0,3}(?:\.[0-9]{0,3})?([fFeEgGdi])(?:[^%]|%%)*$)"));
    const auto match = oneConversion.match(format);
    if (!match.hasMatch())
        return {};
    const QChar conversion = match.captured(1).at(0);
    if (conversion == 'd' || conversion == 'i') {
        const double rounded = std::round(value);
        // The long long range ends near 9.223e18, so values within these bounds can be cast
        // without overflow.
        if (!(rounded >= -9.2e18 && rounded <= 9.2e18))  // also refuses NaN
            return {};
        QString integerFormat = format;
        // Only the conversion letter changes, so flags and width survive: "%5d" becomes "%5lld",
        // which matches the long long argument.
        integerFormat.replace(match.capturedStart(1), 1, QStringLiteral("lld"));
        return cFormat(integerFormat.toUtf8().constData(), static_cast<long long>(rounded));
    }
    const QByteArray latin = format.toUtf8();
    return cFormat(latin.constData(), value);
}

}  // namespace Kavro
