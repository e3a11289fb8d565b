#pragma once

// Names that pick an entry of a folder the user adds to (VAEs, preview decoders), given from the
// window, a recipe or a request: a plain name stays a name, never a path out of the folder.

#include <QString>

namespace Kavro {

// Not empty, no separator, no "..", nothing hidden, no NUL, at most 255 characters.
inline bool isPlainEntryName(const QString& name)
{
    return !name.trimmed().isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QStringLiteral("..")) && !name.startsWith(QLatin1Char('.')) && !name.contains(QChar(0))
        && name.size() <= 255;
}

}  // namespace Kavro
