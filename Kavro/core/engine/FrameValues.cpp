#include "core/engine/FrameValues.h"

namespace Kavro {

const ImageHandle& SDControlNet::imageFor(ControlNetImageState state) const
{
    switch (state) {
    case ControlNetImageState::original:
        return image;
    case ControlNetImageState::sketch:
        return imageSketch;
    case ControlNetImageState::depth:
        return imageDepth;
    case ControlNetImageState::pose:
        return imagePose;
    case ControlNetImageState::face:
        return imageFace;
    case ControlNetImageState::poseAndFace:
        return imageBoth;
    case ControlNetImageState::segmentation:
        return imageSegmented;
    case ControlNetImageState::segmentedSubject:
        return imageSegmentedSubject;
    case ControlNetImageState::segmentedBackground:
        return imageSegmentedBackground;
    }
    return image;
}

CNInfo::CNInfo(QString modelId, QString modelVersion, QString originalAttentionSuffix, QString splitAttentionSuffix,
               QString splitAttentionV2Suffix, bool supportsAttentionV2, bool quantized, bool isXL,
               QString modelShortName, double zipWeight)
    : modelId_(std::move(modelId)),
      modelVersion_(std::move(modelVersion)),
      originalAttentionSuffix_(std::move(originalAttentionSuffix)),
      splitAttentionSuffix_(std::move(splitAttentionSuffix)),
      splitAttentionV2Suffix_(std::move(splitAttentionV2Suffix)),
      supportsAttentionV2_(supportsAttentionV2),
      quantized_(quantized),
      isXL_(isXL),
      modelShortName_(std::move(modelShortName)),
      zipWeight_(zipWeight)
{
}

}  // namespace Kavro
