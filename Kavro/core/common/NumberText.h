#pragma once

// Numbers as text the way the rest of the system prints them: the shortest text that reads back
// to the same value, plain between 1e-4 and 1e16 (whole values keep a ".0"), in exponent form
// ("1e-05", "1.5e+16") outside. Doubles print as Python's repr(float) does and 32-bit floats as
// NumPy's repr of a float32: the float's own shortest digits, not those of its double widening.
// NaN prints "nan" and the infinities "inf" and "-inf".

#include <QString>

#include <string>

namespace Kavro {

std::string doubleText(double value);
std::string floatText(float value);

inline QString doubleQText(double value) { return QString::fromStdString(doubleText(value)); }
inline QString floatQText(float value) { return QString::fromStdString(floatText(value)); }

}  // namespace Kavro
