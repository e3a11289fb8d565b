#pragma once

// Small values held by the hub, the stores and the request document: a video frame, a canvas
// tile, one ControlNet input with its guide image in every prepared form, and the descriptor of an
// installable ControlNet model. Images are shared handles: copying a value shares its images, and
// equality compares them by identity, never by pixels.

#include "core/engine/GenerationEnums.h"
#include "core/common/ImageHandle.h"

#include <QSizeF>
#include <QString>
#include <QUuid>

#include <optional>

namespace Kavro {

struct VideoImages {
    ImageHandle image;
    // The frame's time within its video.
    std::optional<double> time;
};

struct CanvasImage {
    QUuid id;
    ImageHandle image;
    // The tile's place in the canvas.
    QSizeF quadrant;
};

struct SDControlNet {
    std::optional<QString> name;
    ImageHandle image;
    ImageHandle imageSegmented;
    ImageHandle imageSegmentedSubject;
    ImageHandle imageSegmentedBackground;
    ImageHandle imageSketch;
    ImageHandle imageDepth;
    ImageHandle imagePose;
    ImageHandle imageFace;
    ImageHandle imageBoth;
    std::optional<bool> isInverted;
    std::optional<bool> isInvertedSegment;
    std::optional<bool> isInvertedSegmentSubject;
    std::optional<bool> isInvertedSegmentBackground;
    std::optional<bool> isInvertedSketch;
    std::optional<bool> isInvertedDepth;
    std::optional<bool> isInvertedPose;
    std::optional<bool> isInvertedFace;
    std::optional<bool> isInvertedBoth;
    ControlNetImageState cnImageState = ControlNetImageState::original;

    // The image of the form `state` selects (original: image, poseAndFace: imageBoth, ...).
    const ImageHandle& imageFor(ControlNetImageState state) const;
    // The image of the selected form.
    const ImageHandle& selectedImage() const { return imageFor(cnImageState); }

    // Same name, the same image objects (or none) in all nine forms, equal flags, same form.
    friend bool operator==(const SDControlNet&, const SDControlNet&) = default;
};

// An installable ControlNet model; the fields mean what the catalogue entry's fields of the same
// names mean.
class CNInfo {
public:
    CNInfo(QString modelId, QString modelVersion, QString originalAttentionSuffix, QString splitAttentionSuffix,
           QString splitAttentionV2Suffix, bool supportsAttentionV2, bool quantized, bool isXL,
           QString modelShortName, double zipWeight);

    const QString& modelId() const { return modelId_; }
    const QString& modelVersion() const { return modelVersion_; }
    const QString& originalAttentionSuffix() const { return originalAttentionSuffix_; }
    const QString& splitAttentionSuffix() const { return splitAttentionSuffix_; }
    const QString& splitAttentionV2Suffix() const { return splitAttentionV2Suffix_; }
    bool supportsAttentionV2() const { return supportsAttentionV2_; }
    bool quantized() const { return quantized_; }
    bool isXL() const { return isXL_; }
    const QString& modelShortName() const { return modelShortName_; }
    double zipWeight() const { return zipWeight_; }

    // One model is one id: the other fields are not compared.
    friend bool operator==(const CNInfo& left, const CNInfo& right) { return left.modelId_ == right.modelId_; }

private:
    QString modelId_;
    QString modelVersion_;
    QString originalAttentionSuffix_;
    QString splitAttentionSuffix_;
    QString splitAttentionV2Suffix_;
    bool supportsAttentionV2_;
    bool quantized_;
    bool isXL_;
    QString modelShortName_;
    double zipWeight_;
};

}  // namespace Kavro
