#pragma once

// How a masked run was made, kept with its result: the mask's feathering, whether only the masked
// region was generated, and the kind of run (an inpainting model, or masked image-to-image on any
// model).

#include <QString>

#include <utility>
#include <vector>

namespace Kavro {

struct InpaintSettings {
    int maskBlur = 4;
    bool onlyMasked = false;
    int onlyMaskedPadding = 32;
    bool inpaintingModel = false;

    bool operator==(const InpaintSettings&) const = default;
};

// The settings in the text form of image parameters: "Mask blur: 4, Inpaint area: Only masked,
// Masked area padding: 36, Inpaint kind: Inpainting model". The padding is written only for
// "Only masked", where it applies, as the margin the crop took: the padding and the mask blur.
QString inpaintParameters(const InpaintSettings& settings);
// The same as key and value pairs, in that order, for a recipe's settings line.
std::vector<std::pair<QString, QString>> inpaintParameterPairs(const InpaintSettings& settings);

}  // namespace Kavro
