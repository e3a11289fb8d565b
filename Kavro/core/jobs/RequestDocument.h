#pragma once

// core/jobs: the generation request document and the records inside it (ControlNet inputs,
// images as stored in JSON).
//
// The generation request document: one whole job as plain data, an ordered list of key frames
// (each a full set of generation settings for one frame) plus the options of the whole job. It is
// the request record of a render-network job. Its JSON form is part of the network's format: which
// keys are always written, which are written as null and which are left out, which are required
// when read, and the fallbacks of names and colours are fixed per field below.

#include "core/jobs/ControlNetRecords.h"
#include "core/engine/FrameValues.h"
#include "core/engine/GenerationEnums.h"
#include "core/common/ImageHandle.h"
#include "core/engine/ImageHelpers.h"
#include "core/jobs/ImageRecords.h"
#include "core/common/JsonCoding.h"

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kavro {

class DeviceProfile;
class UserDefaults;

struct KeyFrameSettings {
    std::int64_t frameIndex = 0;
    bool isEnabled = false;
    std::optional<QString> positivePrompt;
    std::optional<QString> stylePrompt;
    std::optional<QString> negativePrompt;
    std::optional<double> seed;
    std::optional<float> steps;
    bool stepsIsEnabled = false;
    std::optional<float> guidanceScale;
    bool guidanceScaleIsEnabled = false;
    std::optional<QString> modelID;
    std::optional<QString> processing;
    ImageHandle startingImage;
    std::optional<bool> hasStartingImage;
    std::optional<double> strength;
    bool strengthIsEnabled = false;
    std::optional<std::vector<SDControlNet>> currentControlNets;
    std::optional<std::vector<JobSDControlNet>> currentControlNetsJob;
    std::optional<bool> useLastImageAsGuideImageInAnimation;
    std::optional<bool> useLastImageAsCNImageInAnimation;
    std::optional<bool> startingImageZoomPanIsOn;
    std::optional<double> siZoomScale;
    bool siZoomScaleIsEnabled = false;
    std::optional<QSizeF> siDragOffset;
    bool siDragOffsetIsEnabled = false;
    std::optional<double> siRotation;
    bool siRotationIsEnabled = true;
    std::optional<bool> controlNetZoomPanIsOn;
    std::optional<double> cnZoomScale;
    bool cnZoomScaleIsEnabled = false;
    std::optional<QSizeF> cnDragOffset;
    bool cnDragOffsetIsEnabled = false;
    std::optional<double> cnRotation;
    bool cnRotationIsEnabled = true;
    std::optional<RGBAColor> siImageBackgroundColor;
    std::optional<RGBAColor> cnImageBackgroundColor;
    std::optional<StableDiffusionScheduler> scheduler;
    std::optional<TimeStepSpacing> timeStepSpacing;

    // Prompts are written with typographic quotes straightened; the record keeps its own text.
    OrderedJson toJson(const std::string& path = {}) const;
    // Reads keys in writing order; the first failure ends the reading.
    static KeyFrameSettings fromJson(const OrderedJson& json, const std::string& path = {},
                                     const ImageDecoding& decoding = {});
};

struct Project {
    std::vector<KeyFrameSettings> keyFrames;
    bool animationIsOn = true;
    std::int64_t numberOfImages = 1;
    double previews = 0;
    QString selectedUpscalingModel;
    std::vector<VideoImages> siVideoFrames;
    std::vector<VideoImages> cnVideoFrames;
    std::vector<VideoImages> cnVideoFramesFace;
    std::vector<VideoImages> cnVideoFramesPose;
    std::vector<VideoImages> cnVideoFramesBoth;
    std::vector<VideoImages> cnVideoFramesSketch;
    std::vector<VideoImages> cnVideoFramesDepth;
    std::vector<VideoImages> cnVideoFramesSegmented;
    std::vector<VideoImages> cnVideoFramesSegmentedSubject;
    std::vector<VideoImages> cnVideoFramesSegmentedBackground;
    double frameRate = 0;
    double generatedVideoSeconds = 0;
    std::optional<bool> canvasIsOn = false;
    std::optional<std::vector<CanvasImage>> canvasImages = std::vector<CanvasImage>{};
    std::optional<bool> doCanvasBlending = false;
    std::optional<bool> disableSafety = false;
    std::optional<QUuid> jobID = QUuid::createUuid();

    // A new document with the initial values: previews and upscaler follow the device profile
    // and the user defaults.
    static Project make(std::vector<KeyFrameSettings> keyFrames, double frameRate, double generatedVideoSeconds,
                        const DeviceProfile& profile, const UserDefaults& defaults);

    OrderedJson toJson() const;
    // Every key is read; the initial values play no part. Throws JsonCodingError naming the key.
    static Project fromJson(const OrderedJson& json, const ImageDecoding& decoding = {});
    // The whole text: strict JSON (see JsonCoding.h), then the document.
    static Project decode(const QByteArray& text, const ImageDecoding& decoding = {});
    QByteArray encode() const;
};

// Initial preview count and upscaler name of a new document (rules shared with the settings hub).
double initialPreviews(const DeviceProfile& profile, const UserDefaults& defaults);
QString initialUpscalingModel(const DeviceProfile& profile, const UserDefaults& defaults);

// An observable list of key frames; main thread only.
class KeyFrames : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY keyFramesChanged)

public:
    using QObject::QObject;

    const std::vector<KeyFrameSettings>& keyFrames() const { return keyFrames_; }
    void setKeyFrames(std::vector<KeyFrameSettings> keyFrames);
    int count() const { return int(keyFrames_.size()); }

signals:
    void keyFramesChanged();

private:
    std::vector<KeyFrameSettings> keyFrames_;
};

}  // namespace Kavro
