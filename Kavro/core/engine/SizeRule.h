#pragma once

// Whether a picture size fits a model, in the user's words: the one rule the controls, the
// recipes, the headless jobs and the run all apply to a chosen size (the library's ImageSize.h
// holds the rule itself; this adds the models that make only their own size).

#include <QSize>
#include <QString>

#include <optional>

namespace Kavro {

// Why `size` does not fit a model of `native` size (see ImageSize.h), as the user reads it; none
// when it does. An SD3 model runs at its own size only (`ownSizeOnly`).
std::optional<QString> imageSizeRefusal(QSize size, QSize native, bool ownSizeOnly = false);

}  // namespace Kavro
