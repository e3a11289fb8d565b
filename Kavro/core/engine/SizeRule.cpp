#include "core/engine/SizeRule.h"

#include <StableDiffusion/ImageSize.h>

#include <string>

namespace Kavro {

std::optional<QString> imageSizeRefusal(QSize size, QSize native, bool ownSizeOnly)
{
    const auto refusal = ownSizeOnly && size != native
                             ? std::optional<std::string>("this model makes only its own size")
                             : StableDiffusion::imageSizeRefusal({size.width(), size.height()}, {native.width(), native.height()});
    if (!refusal)
        return std::nullopt;
    return QStringLiteral("%1x%2 does not fit the model (%3x%4): %5")
        .arg(size.width())
        .arg(size.height())
        .arg(native.width())
        .arg(native.height())
        .arg(QString::fromStdString(*refusal));
}

}  // namespace Kavro
