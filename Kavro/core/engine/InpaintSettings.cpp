#include "core/engine/InpaintSettings.h"

namespace Kavro {

QString inpaintParameters(const InpaintSettings& settings)
{
    QString text = QStringLiteral("Mask blur: %1, Inpaint area: %2")
                       .arg(settings.maskBlur)
                       .arg(settings.onlyMasked ? QStringLiteral("Only masked") : QStringLiteral("Whole picture"));
    if (settings.onlyMasked)
        text += QStringLiteral(", Masked area padding: %1").arg(settings.onlyMaskedPadding);
    text += QStringLiteral(", Inpaint kind: %1")
                .arg(settings.inpaintingModel ? QStringLiteral("Inpainting model") : QStringLiteral("Masked image-to-image"));
    return text;
}

}  // namespace Kavro
