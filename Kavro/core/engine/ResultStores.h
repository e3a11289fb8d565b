#pragma once

// The shared stores beside the generation hub: the images of the current batch, the tool
// switches, the canvas tool's tiles and images, and the animation batch state. They hold data
// only, live on the main thread, and notify on every assignment, also of an equal value.

#include "core/engine/FrameValues.h"
#include "core/engine/GenerationEnums.h"
#include "core/common/ImageHandle.h"

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kavro {

class UserDefaults;

// One image of a batch; also the element of a network job's image list.
struct BatchImage {
    QUuid id = QUuid::createUuid();
    // The identifier the run gave the image when it started it.
    std::optional<QUuid> imgID;
    ImageHandle image;
    std::uint32_t seed = 0;
    // A time stamp: whole seconds since 1970 when the image was finished. (The `interval` of a
    // run's outcome and of a network job result is a duration instead.)
    std::optional<double> interval;
    bool isNSFW = false;
};

struct BatchGridQuad {
    QUuid id = QUuid::createUuid();
    int indexNum = 0;
};

// Small setter helper shared by the stores: assign, then notify.
#define KAVRO_STORE_SETTER(Class, Type, name, Setter)                                                             \
    void Setter(const Type& value)                                                                               \
    {                                                                                                            \
        name##_ = value;                                                                                         \
        emit name##Changed();                                                                                    \
    }

class BatchResults : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<Kavro::BatchImage> batchImages READ batchImages WRITE setBatchImages NOTIFY batchImagesChanged)
    Q_PROPERTY(std::optional<int> viewingBatchImageIndex READ viewingBatchImageIndex WRITE setViewingBatchImageIndex NOTIFY viewingBatchImageIndexChanged)
    Q_PROPERTY(std::vector<Kavro::BatchGridQuad> batchGridQuads READ batchGridQuads WRITE setBatchGridQuads NOTIFY batchGridQuadsChanged)

public:
    explicit BatchResults(QObject* parent = nullptr) : QObject(parent) {}
    static BatchResults& shared();

    const std::vector<BatchImage>& batchImages() const { return batchImages_; }
    const std::optional<int>& viewingBatchImageIndex() const { return viewingBatchImageIndex_; }
    const std::vector<BatchGridQuad>& batchGridQuads() const { return batchGridQuads_; }

    KAVRO_STORE_SETTER(BatchResults, std::vector<BatchImage>, batchImages, setBatchImages)
    KAVRO_STORE_SETTER(BatchResults, std::optional<int>, viewingBatchImageIndex, setViewingBatchImageIndex)
    KAVRO_STORE_SETTER(BatchResults, std::vector<BatchGridQuad>, batchGridQuads, setBatchGridQuads)

signals:
    void batchImagesChanged();
    void viewingBatchImageIndexChanged();
    void batchGridQuadsChanged();

private:
    std::vector<BatchImage> batchImages_;
    std::optional<int> viewingBatchImageIndex_;
    std::vector<BatchGridQuad> batchGridQuads_;
};

class ToolState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool eraserIsOn READ eraserIsOn WRITE setEraserIsOn NOTIFY eraserIsOnChanged)
    Q_PROPERTY(bool canvasIsOn READ canvasIsOn WRITE setCanvasIsOn NOTIFY canvasIsOnChanged)
    Q_PROPERTY(bool realTimeGenerationIsOn READ realTimeGenerationIsOn WRITE setRealTimeGenerationIsOn NOTIFY realTimeGenerationIsOnChanged)
    Q_PROPERTY(std::optional<QString> shouldDoUpscaleWithModel READ shouldDoUpscaleWithModel WRITE setShouldDoUpscaleWithModel NOTIFY shouldDoUpscaleWithModelChanged)
    Q_PROPERTY(bool disclosedStartingImage READ disclosedStartingImage WRITE setDisclosedStartingImage NOTIFY disclosedStartingImageChanged)
    Q_PROPERTY(bool disclosedControlNet READ disclosedControlNet WRITE setDisclosedControlNet NOTIFY disclosedControlNetChanged)

public:
    // Reads "disclosedStartingImage" and "disclosedControlNet" once; absent or not a flag: false.
    explicit ToolState(const UserDefaults& defaults, QObject* parent = nullptr);
    static ToolState& shared();

    bool eraserIsOn() const { return eraserIsOn_; }
    bool canvasIsOn() const { return canvasIsOn_; }
    bool realTimeGenerationIsOn() const { return realTimeGenerationIsOn_; }
    const std::optional<QString>& shouldDoUpscaleWithModel() const { return shouldDoUpscaleWithModel_; }
    bool disclosedStartingImage() const { return disclosedStartingImage_; }
    bool disclosedControlNet() const { return disclosedControlNet_; }

    KAVRO_STORE_SETTER(ToolState, bool, eraserIsOn, setEraserIsOn)
    KAVRO_STORE_SETTER(ToolState, bool, canvasIsOn, setCanvasIsOn)
    KAVRO_STORE_SETTER(ToolState, bool, realTimeGenerationIsOn, setRealTimeGenerationIsOn)
    KAVRO_STORE_SETTER(ToolState, std::optional<QString>, shouldDoUpscaleWithModel, setShouldDoUpscaleWithModel)
    KAVRO_STORE_SETTER(ToolState, bool, disclosedStartingImage, setDisclosedStartingImage)
    KAVRO_STORE_SETTER(ToolState, bool, disclosedControlNet, setDisclosedControlNet)

signals:
    void eraserIsOnChanged();
    void canvasIsOnChanged();
    void realTimeGenerationIsOnChanged();
    void shouldDoUpscaleWithModelChanged();
    void disclosedStartingImageChanged();
    void disclosedControlNetChanged();

private:
    bool eraserIsOn_ = false;
    bool canvasIsOn_ = false;
    bool realTimeGenerationIsOn_ = false;
    std::optional<QString> shouldDoUpscaleWithModel_;
    bool disclosedStartingImage_;
    bool disclosedControlNet_;
};

class CanvasResults : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<Kavro::CanvasImage> canvasImages READ canvasImages WRITE setCanvasImages NOTIFY canvasImagesChanged)
    Q_PROPERTY(std::optional<QSizeF> activeCanvasQuadrant READ activeCanvasQuadrant WRITE setActiveCanvasQuadrant NOTIFY activeCanvasQuadrantChanged)
    Q_PROPERTY(bool doCanvasBlending READ doCanvasBlending WRITE setDoCanvasBlending NOTIFY doCanvasBlendingChanged)
    Q_PROPERTY(Kavro::ImageHandle canvasOriginalImage READ canvasOriginalImage WRITE setCanvasOriginalImage NOTIFY canvasOriginalImageChanged)
    Q_PROPERTY(Kavro::ImageHandle canvasCNImage READ canvasCNImage WRITE setCanvasCNImage NOTIFY canvasCNImageChanged)
    Q_PROPERTY(Kavro::ImageHandle canvasCompImage READ canvasCompImage WRITE setCanvasCompImage NOTIFY canvasCompImageChanged)
    Q_PROPERTY(bool isPreparingCanvasFinalImage READ isPreparingCanvasFinalImage WRITE setIsPreparingCanvasFinalImage NOTIFY isPreparingCanvasFinalImageChanged)
    Q_PROPERTY(Kavro::ImageHandle canvasFinalImage READ canvasFinalImage WRITE setCanvasFinalImage NOTIFY canvasFinalImageChanged)
    Q_PROPERTY(int beforeEneteringCanvasHadBatchSetToNumImages READ beforeEneteringCanvasHadBatchSetToNumImages WRITE setBeforeEneteringCanvasHadBatchSetToNumImages NOTIFY beforeEneteringCanvasHadBatchSetToNumImagesChanged)

public:
    explicit CanvasResults(QObject* parent = nullptr) : QObject(parent) {}
    static CanvasResults& shared();

    // Clears the shared store's tiles and images (see clear()).
    static void reset();
    // Empties the tiles, the quadrant and the images and ends any final-image preparation, one
    // notification each; the blending switch and the remembered batch size stay.
    void clear();

    const std::vector<CanvasImage>& canvasImages() const { return canvasImages_; }
    const std::optional<QSizeF>& activeCanvasQuadrant() const { return activeCanvasQuadrant_; }
    bool doCanvasBlending() const { return doCanvasBlending_; }
    const ImageHandle& canvasOriginalImage() const { return canvasOriginalImage_; }
    const ImageHandle& canvasCNImage() const { return canvasCNImage_; }
    const ImageHandle& canvasCompImage() const { return canvasCompImage_; }
    bool isPreparingCanvasFinalImage() const { return isPreparingCanvasFinalImage_; }
    const ImageHandle& canvasFinalImage() const { return canvasFinalImage_; }
    int beforeEneteringCanvasHadBatchSetToNumImages() const { return beforeEneteringCanvasHadBatchSetToNumImages_; }

    KAVRO_STORE_SETTER(CanvasResults, std::vector<CanvasImage>, canvasImages, setCanvasImages)
    KAVRO_STORE_SETTER(CanvasResults, std::optional<QSizeF>, activeCanvasQuadrant, setActiveCanvasQuadrant)
    KAVRO_STORE_SETTER(CanvasResults, bool, doCanvasBlending, setDoCanvasBlending)
    KAVRO_STORE_SETTER(CanvasResults, ImageHandle, canvasOriginalImage, setCanvasOriginalImage)
    KAVRO_STORE_SETTER(CanvasResults, ImageHandle, canvasCNImage, setCanvasCNImage)
    KAVRO_STORE_SETTER(CanvasResults, ImageHandle, canvasCompImage, setCanvasCompImage)
    KAVRO_STORE_SETTER(CanvasResults, bool, isPreparingCanvasFinalImage, setIsPreparingCanvasFinalImage)
    KAVRO_STORE_SETTER(CanvasResults, ImageHandle, canvasFinalImage, setCanvasFinalImage)
    KAVRO_STORE_SETTER(CanvasResults, int, beforeEneteringCanvasHadBatchSetToNumImages, setBeforeEneteringCanvasHadBatchSetToNumImages)

signals:
    void canvasImagesChanged();
    void activeCanvasQuadrantChanged();
    void doCanvasBlendingChanged();
    void canvasOriginalImageChanged();
    void canvasCNImageChanged();
    void canvasCompImageChanged();
    void isPreparingCanvasFinalImageChanged();
    void canvasFinalImageChanged();
    void beforeEneteringCanvasHadBatchSetToNumImagesChanged();

private:
    std::vector<CanvasImage> canvasImages_;
    std::optional<QSizeF> activeCanvasQuadrant_;
    bool doCanvasBlending_ = true;
    ImageHandle canvasOriginalImage_;
    ImageHandle canvasCNImage_;
    ImageHandle canvasCompImage_;
    bool isPreparingCanvasFinalImage_ = false;
    ImageHandle canvasFinalImage_;
    int beforeEneteringCanvasHadBatchSetToNumImages_ = 1;
};

// No shared instance: the application creates one at start-up and hands it to the views.
class AnimationBatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kavro::AnimationBatchState animationBatchState READ animationBatchState WRITE setAnimationBatchState NOTIFY animationBatchStateChanged)

public:
    explicit AnimationBatch(QObject* parent = nullptr) : QObject(parent) {}

    AnimationBatchState animationBatchState() const { return animationBatchState_; }
    KAVRO_STORE_SETTER(AnimationBatch, AnimationBatchState, animationBatchState, setAnimationBatchState)

signals:
    void animationBatchStateChanged();

private:
    AnimationBatchState animationBatchState_ = AnimationBatchState::standBy;
};

#undef KAVRO_STORE_SETTER

}  // namespace Kavro
