#pragma once

// Text compared without regard to ASCII case: header names, device names.

#include <string>
#include <string_view>

namespace Kavro {

inline std::string asciiLowered(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

}  // namespace Kavro
