#pragma once

// Optional values published to QML: a null QVariant when absent.

#include <QVariant>

#include <optional>

namespace Kavro {

template <class T>
QVariant optionalVariant(const std::optional<T>& value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

}  // namespace Kavro
