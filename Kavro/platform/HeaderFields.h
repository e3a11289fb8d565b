#pragma once

// A header line ends at CR or LF: a name or a value that holds either (or a NUL) would let what
// follows arrive as a header of its own. Requests with such a field are refused before anything
// is sent.

#include <QByteArray>

#include <utility>
#include <vector>

namespace Kavro {

inline constexpr const char* unsendableHeaderText = "A request header holds a line break; nothing was sent.";

inline bool isSendableHeaderField(const QByteArray& field)
{
    return !field.contains('\r') && !field.contains('\n') && !field.contains('\0');
}

inline bool areSendableHeaders(const std::vector<std::pair<QByteArray, QByteArray>>& headers)
{
    for (const auto& [name, value] : headers)
        if (!isSendableHeaderField(name) || !isSendableHeaderField(value))
            return false;
    return true;
}

}  // namespace Kavro
