#include "core/engine/InpaintSettings.h"

#include <QStringList>

namespace Kavro {

std::vector<std::pair<QString, QString>> inpaintParameterPairs(const InpaintSettings& settings)
{
    std::vector<std::pair<QString, QString>> pairs{
        {QStringLiteral("Mask blur"), QString::number(settings.maskBlur)},
        {QStringLiteral("Inpaint area"), settings.onlyMasked ? QStringLiteral("Only masked") : QStringLiteral("Whole picture")},
    };
    if (settings.onlyMasked)
        // The margin the crop took around the mask: the padding and the blur's reach.
        pairs.emplace_back(QStringLiteral("Masked area padding"), QString::number(settings.onlyMaskedPadding + settings.maskBlur));
    pairs.emplace_back(QStringLiteral("Inpaint kind"),
                       settings.inpaintingModel ? QStringLiteral("Inpainting model") : QStringLiteral("Masked image-to-image"));
    return pairs;
}

QString inpaintParameters(const InpaintSettings& settings)
{
    QStringList parts;
    for (const auto& [key, value] : inpaintParameterPairs(settings))
        parts << key + QStringLiteral(": ") + value;
    return parts.join(QStringLiteral(", "));
}

}  // namespace Kavro
