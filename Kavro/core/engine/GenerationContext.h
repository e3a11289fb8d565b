#pragma once

// core/engine: the generation engine. The settings hub (GenerationContext), the run (Pipeline),
// its flags, state and stores, image helpers, the NSFW detector, the upscaler and the bundled
// image models.
//
// The hub of every generation setting: the prompts, the run settings with the twins the controls
// edit, the safe-content switch, the compute units, the starting image and ControlNet inputs, the
// video and animation switches, the loaded Pipeline, the screen's GenerationState and the preview.
// It lives on the main thread; settings are restored from the user defaults once, at
// construction, and every assignment of a published property notifies, also of an equal value.
//
// A generation takes its request from the hub on the main thread and runs on a thread of its own;
// progress comes back through the main queue, so screens only ever see main-thread state.

#include "core/engine/FrameValues.h"
#include "core/engine/GenerationEnums.h"
#include "core/engine/GenerationState.h"
#include "core/common/ImageHandle.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/Pipeline.h"
#include "core/engine/RunLine.h"
#include "core/engine/UpscalerLibrary.h"
#include "core/request/ModelDefaults.h"
#include "platform/CurrentValueSubject.h"
#include "platform/DeviceProfile.h"

#include <StableDiffusion/MLModel.h>

#include <QDeadlineTimer>
#include <QFuture>
#include <QObject>
#include <QSizeF>
#include <QTimer>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kavro {

class LoRALibrary;
class VAELibrary;
class ControlNetLibrary;
class Settings;
class ToolState;
class UserDefaults;

class GenerationContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool stopCNinvertPreprocess READ stopCNinvertPreprocess WRITE setStopCNinvertPreprocess NOTIFY stopCNinvertPreprocessChanged)
    Q_PROPERTY(QString positivePrompt_Control READ positivePrompt_Control WRITE setPositivePrompt_Control NOTIFY positivePrompt_ControlChanged)
    Q_PROPERTY(bool rememberLastPrompt READ rememberLastPrompt WRITE setRememberLastPrompt NOTIFY rememberLastPromptChanged)
    Q_PROPERTY(bool promptWeighting READ promptWeighting WRITE setPromptWeighting NOTIFY promptWeightingChanged)
    // Runs end with the tiny decoder added for the model's family instead of the model's own
    // decoder (kept for the next start; off by default).
    Q_PROPERTY(bool tinyFinalDecode READ tinyFinalDecode WRITE setTinyFinalDecode NOTIFY tinyFinalDecodeChanged)
    Q_PROPERTY(QString embeddingNotice READ embeddingNotice NOTIFY embeddingNoticeChanged)
    Q_PROPERTY(QString promptNotice READ promptNotice NOTIFY promptNoticeChanged)
    Q_PROPERTY(QString samplerNotice READ samplerNotice NOTIFY samplerNoticeChanged)
    Q_PROPERTY(QString positivePrompt READ positivePrompt WRITE setPositivePrompt NOTIFY positivePromptChanged)
    Q_PROPERTY(QString stylePrompt_Control READ stylePrompt_Control WRITE setStylePrompt_Control NOTIFY stylePrompt_ControlChanged)
    Q_PROPERTY(QString stylePrompt READ stylePrompt WRITE setStylePrompt NOTIFY stylePromptChanged)
    Q_PROPERTY(QString negativePrompt_Control READ negativePrompt_Control WRITE setNegativePrompt_Control NOTIFY negativePrompt_ControlChanged)
    Q_PROPERTY(QString negativePrompt READ negativePrompt WRITE setNegativePrompt NOTIFY negativePromptChanged)
    Q_PROPERTY(float steps_Control READ steps_Control WRITE setSteps_Control NOTIFY steps_ControlChanged)
    Q_PROPERTY(float steps READ steps WRITE setSteps NOTIFY stepsChanged)
    Q_PROPERTY(double numImages READ numImages WRITE setNumImages NOTIFY numImagesChanged)
    Q_PROPERTY(double seed_Control READ seed_Control WRITE setSeed_Control NOTIFY seed_ControlChanged)
    Q_PROPERTY(double seed READ seed WRITE setSeed NOTIFY seedChanged)
    Q_PROPERTY(float guidanceScale_Control READ guidanceScale_Control WRITE setGuidanceScale_Control NOTIFY guidanceScale_ControlChanged)
    Q_PROPERTY(float guidanceScale READ guidanceScale WRITE setGuidanceScale NOTIFY guidanceScaleChanged)
    // "Clip skip" of the next run (SamplingRanges::clipSkip), kept for the next start as the sampler is.
    Q_PROPERTY(int clipSkip READ clipSkip WRITE setClipSkip NOTIFY clipSkipChanged)
    Q_PROPERTY(double previews_Control READ previews_Control WRITE setPreviews_Control NOTIFY previews_ControlChanged)
    Q_PROPERTY(double previews READ previews WRITE setPreviews NOTIFY previewsChanged)
    Q_PROPERTY(bool disableSafety READ disableSafety WRITE setDisableSafety NOTIFY disableSafetyChanged)
    Q_PROPERTY(double strength_Control READ strength_Control WRITE setStrength_Control NOTIFY strength_ControlChanged)
    Q_PROPERTY(double strength READ strength WRITE setStrength NOTIFY strengthChanged)
    Q_PROPERTY(bool isGeneratingPreprocessImage READ isGeneratingPreprocessImage WRITE setIsGeneratingPreprocessImage NOTIFY isGeneratingPreprocessImageChanged)
    Q_PROPERTY(bool isUpscalingImage READ isUpscalingImage WRITE setIsUpscalingImage NOTIFY isUpscalingImageChanged)
    Q_PROPERTY(bool startingImageZoomPanIsOn READ startingImageZoomPanIsOn WRITE setStartingImageZoomPanIsOn NOTIFY startingImageZoomPanIsOnChanged)
    Q_PROPERTY(double siZoomScale_Control READ siZoomScale_Control WRITE setSiZoomScale_Control NOTIFY siZoomScale_ControlChanged)
    Q_PROPERTY(double siZoomScale READ siZoomScale WRITE setSiZoomScale NOTIFY siZoomScaleChanged)
    Q_PROPERTY(QSizeF siDragOffset_Control READ siDragOffset_Control WRITE setSiDragOffset_Control NOTIFY siDragOffset_ControlChanged)
    Q_PROPERTY(QSizeF siDragOffset READ siDragOffset WRITE setSiDragOffset NOTIFY siDragOffsetChanged)
    Q_PROPERTY(double siRotation_Control READ siRotation_Control WRITE setSiRotation_Control NOTIFY siRotation_ControlChanged)
    Q_PROPERTY(double siRotation READ siRotation WRITE setSiRotation NOTIFY siRotationChanged)
    Q_PROPERTY(bool controlNetZoomPanIsOn READ controlNetZoomPanIsOn WRITE setControlNetZoomPanIsOn NOTIFY controlNetZoomPanIsOnChanged)
    Q_PROPERTY(double cnZoomScale_Control READ cnZoomScale_Control WRITE setCnZoomScale_Control NOTIFY cnZoomScale_ControlChanged)
    Q_PROPERTY(double cnZoomScale READ cnZoomScale WRITE setCnZoomScale NOTIFY cnZoomScaleChanged)
    Q_PROPERTY(QSizeF cnDragOffset_Control READ cnDragOffset_Control WRITE setCnDragOffset_Control NOTIFY cnDragOffset_ControlChanged)
    Q_PROPERTY(QSizeF cnDragOffset READ cnDragOffset WRITE setCnDragOffset NOTIFY cnDragOffsetChanged)
    Q_PROPERTY(double cnRotation_Control READ cnRotation_Control WRITE setCnRotation_Control NOTIFY cnRotation_ControlChanged)
    Q_PROPERTY(double cnRotation READ cnRotation WRITE setCnRotation NOTIFY cnRotationChanged)
    Q_PROPERTY(bool linkStartingImageControlNetIsOn READ linkStartingImageControlNetIsOn WRITE setLinkStartingImageControlNetIsOn NOTIFY linkStartingImageControlNetIsOnChanged)
    Q_PROPERTY(bool disableSafetyOnStartup READ disableSafetyOnStartup WRITE setDisableSafetyOnStartup NOTIFY disableSafetyOnStartupChanged)
    Q_PROPERTY(bool autoAddGeneratedItemToGallery READ autoAddGeneratedItemToGallery WRITE setAutoAddGeneratedItemToGallery NOTIFY autoAddGeneratedItemToGalleryChanged)
    Q_PROPERTY(qint64 numberOfImages READ numberOfImages WRITE setNumberOfImages NOTIFY numberOfImagesChanged)
    Q_PROPERTY(int computeUnits READ computeUnitsValue WRITE setComputeUnitsValue NOTIFY computeUnitsChanged)
    // Whether the next model load may use 8-bit products (the user's switch); like the compute
    // units, a change applies with the next load.
    Q_PROPERTY(bool eightBitProducts READ eightBitProducts WRITE setEightBitProducts NOTIFY eightBitProductsChanged)
    Q_PROPERTY(bool hasPipeline READ hasPipeline NOTIFY pipelineChanged)
    Q_PROPERTY(bool runInHandCancelled READ runInHandCancelled NOTIFY runInHandChanged)
    Q_PROPERTY(Kavro::ImageHandle previewImage READ previewImage WRITE setPreviewImage NOTIFY previewImageChanged)
    Q_PROPERTY(Kavro::ImageHandle startingImage READ startingImage WRITE setStartingImage NOTIFY startingImageChanged)
    // Repaints part of the starting image (white repaints, black keeps); kept with the starting
    // image and gone with it. Blur: pixels the kept area's edge is feathered over. Only masked: the
    // masked region is generated at the model's size and pasted back.
    Q_PROPERTY(Kavro::ImageHandle maskImage READ maskImage WRITE setMaskImage NOTIFY maskImageChanged)
    Q_PROPERTY(int maskBlur READ maskBlur WRITE setMaskBlur NOTIFY maskBlurChanged)
    Q_PROPERTY(bool onlyMasked READ onlyMasked WRITE setOnlyMasked NOTIFY onlyMaskedChanged)
    // The picture's size in pixels (0: the model's own side), and the two-pass hires fix.
    Q_PROPERTY(int imageWidth READ imageWidth WRITE setImageWidth NOTIFY imageSizeChanged)
    Q_PROPERTY(int imageHeight READ imageHeight WRITE setImageHeight NOTIFY imageSizeChanged)
    Q_PROPERTY(bool hiresFix READ hiresFix WRITE setHiresFix NOTIFY hiresChanged)

public:
    using ControlNetImageState = Kavro::ControlNetImageState;

    static inline const QString& defaultPositivePrompt = DefaultPrompts::positive;
    static inline const QString& defaultStylePrompt = DefaultPrompts::style;
    static inline const QString& defaultNegativePrompt = DefaultPrompts::negative;

    // Restores the settings from `defaults`; the profile decides whether the preview count is
    // restored and saved (only with the desktop's Mac rules). `settings` gives the selected model
    // for the default output size (null: none, the SD default). `toolState` is read by generate for
    // the real-time switch (null: the shared one).
    GenerationContext(UserDefaults& defaults, DeviceProfile profile, const Settings* settings = nullptr,
                      ToolState* toolState = nullptr, QObject* parent = nullptr);
    ~GenerationContext() override;

    // The app's instance, built on first use from the app's services.
    static GenerationContext& shared();

    // --- Properties, in declaration order -------------------------------------------------------
    bool stopCNinvertPreprocess() const { return stopCNinvertPreprocess_; }
    const StableDiffusionScheduler& scheduler() const { return scheduler_; }
    const TimeStepSpacing& timeStepSpacing() const { return timeStepSpacing_; }
    const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
    const GenerationState& state() const { return state_; }
    const QString& positivePrompt_Control() const { return positivePrompt_Control_; }
    bool rememberLastPrompt() const { return rememberLastPrompt_; }
    // Prompts read with weights, BREAK and chunks beyond 75 tokens; saved at once.
    bool promptWeighting() const { return promptWeighting_; }
    bool tinyFinalDecode() const { return tinyFinalDecode_; }
    const QString& positivePrompt() const { return positivePrompt_; }
    const QString& stylePrompt_Control() const { return stylePrompt_Control_; }
    const QString& stylePrompt() const { return stylePrompt_; }
    const QString& negativePrompt_Control() const { return negativePrompt_Control_; }
    const QString& negativePrompt() const { return negativePrompt_; }
    float steps_Control() const { return steps_Control_; }
    float steps() const { return steps_; }
    double numImages() const { return numImages_; }
    double seed_Control() const { return seed_Control_; }
    double seed() const { return seed_; }
    const AnimationBatchState& animationBatchState() const { return animationBatchState_; }
    float guidanceScale_Control() const { return guidanceScale_Control_; }
    float guidanceScale() const { return guidanceScale_; }
    double previews_Control() const { return previews_Control_; }
    double previews() const { return previews_; }
    const ImageHandle& previewImage() const { return previewImage_; }
    const std::vector<NembaBatchProgressImage>& batchPreviewImages() const { return batchPreviewImages_; }
    bool disableSafety() const { return disableSafety_; }
    const StableDiffusion::MLComputeUnits& computeUnits() const { return computeUnits_; }
    bool eightBitProducts() const { return eightBitProducts_; }
    const std::string& computeDevice() const { return computeDevice_; }
    const ImageHandle& startingImage() const { return startingImage_; }
    const ImageHandle& maskImage() const { return maskImage_; }
    int maskBlur() const { return maskBlur_; }
    bool onlyMasked() const { return onlyMasked_; }
    double strength_Control() const { return strength_Control_; }
    double strength() const { return strength_; }
    const std::optional<CNInfo>& currentControlNet() const { return currentControlNet_; }
    // The ControlNets a run uses, as records. With a ControlNet library they are a view of it:
    // those a run of the loaded model takes (see chooseControlNets), each holding its control
    // image as its original form (none when it has none yet); without one, the list set. The run
    // and the cost estimate both read this list.
    std::vector<SDControlNet> currentControlNets() const;
    const std::vector<SDControlNet>& pausedCurrentControlNets() const { return pausedCurrentControlNets_; }
    const ControlNetImageState& cnImageState() const { return cnImageState_; }
    bool isGeneratingPreprocessImage() const { return isGeneratingPreprocessImage_; }
    bool isUpscalingImage() const { return isUpscalingImage_; }
    bool isReversingVideoPlayback() const { return isReversingVideoPlayback_; }
    bool startingImageZoomPanIsOn() const { return startingImageZoomPanIsOn_; }
    double siZoomScale_Control() const { return siZoomScale_Control_; }
    double siZoomScale() const { return siZoomScale_; }
    const QSizeF& siDragOffset_Control() const { return siDragOffset_Control_; }
    const QSizeF& siDragOffset() const { return siDragOffset_; }
    double siRotation_Control() const { return siRotation_Control_; }
    double siRotation() const { return siRotation_; }
    bool controlNetZoomPanIsOn() const { return controlNetZoomPanIsOn_; }
    double cnZoomScale_Control() const { return cnZoomScale_Control_; }
    double cnZoomScale() const { return cnZoomScale_; }
    const QSizeF& cnDragOffset_Control() const { return cnDragOffset_Control_; }
    const QSizeF& cnDragOffset() const { return cnDragOffset_; }
    double cnRotation_Control() const { return cnRotation_Control_; }
    double cnRotation() const { return cnRotation_; }
    const InpaintPanoMaskType& cnInpaintPanoMaskType() const { return cnInpaintPanoMaskType_; }
    bool linkStartingImageControlNetIsOn() const { return linkStartingImageControlNetIsOn_; }
    bool setToTrueWhenDone_linkStartingImageControlNetIsOn() const { return setToTrueWhenDone_linkStartingImageControlNetIsOn_; }
    const std::optional<QUrl>& siImportedVideoURL() const { return siImportedVideoURL_; }
    const std::vector<VideoImages>& siVideoFrames() const { return siVideoFrames_; }
    bool siIsExtractingvideoFrames() const { return siIsExtractingvideoFrames_; }
    qint64 siActiveVideoFrame_Control() const { return siActiveVideoFrame_Control_; }
    qint64 siActiveVideoFrame() const { return siActiveVideoFrame_; }
    const std::optional<QUrl>& cnImportedVideoURL() const { return cnImportedVideoURL_; }
    const std::vector<VideoImages>& cnVideoFrames() const { return cnVideoFrames_; }
    const std::vector<VideoImages>& cnVideoFramesFace() const { return cnVideoFramesFace_; }
    const std::vector<VideoImages>& cnVideoFramesPose() const { return cnVideoFramesPose_; }
    const std::vector<VideoImages>& cnVideoFramesBoth() const { return cnVideoFramesBoth_; }
    const std::vector<VideoImages>& cnVideoFramesDepth() const { return cnVideoFramesDepth_; }
    const std::vector<VideoImages>& cnVideoFramesSketch() const { return cnVideoFramesSketch_; }
    const std::vector<VideoImages>& cnVideoFramesSegmented() const { return cnVideoFramesSegmented_; }
    const std::vector<VideoImages>& cnVideoFramesSegmentedSubject() const { return cnVideoFramesSegmentedSubject_; }
    const std::vector<VideoImages>& cnVideoFramesSegmentedBackground() const { return cnVideoFramesSegmentedBackground_; }
    qint64 controlNetEditingIndex() const { return controlNetEditingIndex_; }
    bool cnIsExtractingvideoFrames() const { return cnIsExtractingvideoFrames_; }
    qint64 cnActiveVideoFrame_Control() const { return cnActiveVideoFrame_Control_; }
    qint64 cnActiveVideoFrame() const { return cnActiveVideoFrame_; }
    bool pauseIsExtractingvideoFrames() const { return pauseIsExtractingvideoFrames_; }
    const std::vector<VideoImages>& generatedVideoFrames() const { return generatedVideoFrames_; }
    bool animationIsOn() const { return animationIsOn_; }
    bool stopBatchGenerationAfterThisFrame() const { return stopBatchGenerationAfterThisFrame_; }
    float preprocessingProgress() const { return preprocessingProgress_; }
    float upscalingVideoProgress() const { return upscalingVideoProgress_; }
    bool cancelUpscalingVideo() const { return cancelUpscalingVideo_; }
    qint64 currentVideoFrameIndex() const { return currentVideoFrameIndex_; }
    bool dontUpdate_siZoomScale() const { return dontUpdate_siZoomScale_; }
    bool dontUpdate_cnZoomScale() const { return dontUpdate_cnZoomScale_; }
    bool dontUpdate_siDragOffset() const { return dontUpdate_siDragOffset_; }
    bool dontUpdate_cnDragOffset() const { return dontUpdate_cnDragOffset_; }
    bool dontUpdate_siRotation() const { return dontUpdate_siRotation_; }
    bool dontUpdate_cnRotation() const { return dontUpdate_cnRotation_; }
    bool isEditingKeyFrameIndex() const { return isEditingKeyFrameIndex_; }
    qint64 editingKeyFrameIndex() const { return editingKeyFrameIndex_; }
    double frameRate() const { return frameRate_; }
    double generatedVideoSeconds() const { return generatedVideoSeconds_; }
    bool useLastImageAsGuideImageInAnimation() const { return useLastImageAsGuideImageInAnimation_; }
    bool useLastImageAsCNImageInAnimation() const { return useLastImageAsCNImageInAnimation_; }
    bool saveFramesFolder() const { return saveFramesFolder_; }
    bool disableSafetyOnStartup() const { return disableSafetyOnStartup_; }
    bool autoAddGeneratedItemToGallery() const { return autoAddGeneratedItemToGallery_; }
    qint64 numberOfImages() const { return numberOfImages_; }

    void setStopCNinvertPreprocess(bool value) { assign(stopCNinvertPreprocess_, value, &GenerationContext::stopCNinvertPreprocessChanged); }
    void setScheduler(const StableDiffusionScheduler& value) { assign(scheduler_, value, &GenerationContext::schedulerChanged); }
    void setTimeStepSpacing(const TimeStepSpacing& value) { assign(timeStepSpacing_, value, &GenerationContext::timeStepSpacingChanged); }
    int clipSkip() const { return clipSkip_; }
    // Brought into SamplingRanges::clipSkip.
    void setClipSkip(int value);
    void setPipeline(const std::shared_ptr<Pipeline>& value);
    void setState(const GenerationState& value)
    {
        if (!std::holds_alternative<GenerationStates::Running>(state_)
            && std::holds_alternative<GenerationStates::Running>(value))
            ++runsStarted_;
        assign(state_, value, &GenerationContext::stateChanged);
    }
    // How often the state has turned to running: work that began under one run (an upscale)
    // can tell whether another has started since.
    std::uint64_t runsStarted() const { return runsStarted_; }
    void setPositivePrompt_Control(const QString& value) { assign(positivePrompt_Control_, value, &GenerationContext::positivePrompt_ControlChanged); }
    void setRememberLastPrompt(bool value);
    void setPromptWeighting(bool value);
    void setTinyFinalDecode(bool value);
    // Where the user's embeddings are; each run reads them from there. None: runs use none.
    void setEmbeddingsFolder(std::optional<std::filesystem::path> folder) { embeddingsFolder_ = std::move(folder); }
    const std::optional<std::filesystem::path>& embeddingsFolder() const { return embeddingsFolder_; }
    // The upscalers the user added, which the upscaling and hires choices may name. A stored hires
    // upscaler that names one of them is taken back once it is set.
    void setUpscalerLibrary(std::optional<UpscalerLibrary> library);
    const std::optional<UpscalerLibrary>& upscalerLibrary() const { return upscalerLibrary_; }
    // Whether `name` is one the hires fix can enlarge with: a latent mode, a bundled upscaler or an added one.
    bool knowsHiresUpscaler(const QString& name) const;
    // Set as each run starts: the embeddings its prompts name that the loaded model cannot take.
    const QString& embeddingNotice() const { return embeddingNotice_; }
    // Set as each run starts: what reading its prompts' weights and chunks changed.
    const QString& promptNotice() const { return promptNotice_; }
    // Set as a model is prepared: a kept sampler the model cannot run, and what took its place.
    const QString& samplerNotice() const { return samplerNotice_; }
    void setSamplerNotice(const QString& value) { assign(samplerNotice_, value, &GenerationContext::samplerNoticeChanged); }
    void setPositivePrompt(const QString& value) { assign(positivePrompt_, value, &GenerationContext::positivePromptChanged); }
    void setStylePrompt_Control(const QString& value) { assign(stylePrompt_Control_, value, &GenerationContext::stylePrompt_ControlChanged); }
    void setStylePrompt(const QString& value) { assign(stylePrompt_, value, &GenerationContext::stylePromptChanged); }
    void setNegativePrompt_Control(const QString& value) { assign(negativePrompt_Control_, value, &GenerationContext::negativePrompt_ControlChanged); }
    void setNegativePrompt(const QString& value) { assign(negativePrompt_, value, &GenerationContext::negativePromptChanged); }
    void setSteps_Control(float value) { assign(steps_Control_, value, &GenerationContext::steps_ControlChanged); }
    void setSteps(float value) { assign(steps_, value, &GenerationContext::stepsChanged); }
    void setNumImages(double value) { assign(numImages_, value, &GenerationContext::numImagesChanged); }
    void setSeed_Control(double value) { assign(seed_Control_, value, &GenerationContext::seed_ControlChanged); }
    void setSeed(double value) { assign(seed_, value, &GenerationContext::seedChanged); }
    void setAnimationBatchState(const AnimationBatchState& value) { assign(animationBatchState_, value, &GenerationContext::animationBatchStateChanged); }
    void setGuidanceScale_Control(float value) { assign(guidanceScale_Control_, value, &GenerationContext::guidanceScale_ControlChanged); }
    void setGuidanceScale(float value) { assign(guidanceScale_, value, &GenerationContext::guidanceScaleChanged); }
    void setPreviews_Control(double value) { assign(previews_Control_, value, &GenerationContext::previews_ControlChanged); }
    void setPreviews(double value);
    void setPreviewImage(const ImageHandle& value) { assign(previewImage_, value, &GenerationContext::previewImageChanged); }
    void setBatchPreviewImages(const std::vector<NembaBatchProgressImage>& value) { assign(batchPreviewImages_, value, &GenerationContext::batchPreviewImagesChanged); }
    void setDisableSafety(bool value);
    void setComputeUnits(const StableDiffusion::MLComputeUnits& value);
    void setEightBitProducts(bool value) { assign(eightBitProducts_, value, &GenerationContext::eightBitProductsChanged); }
    // The device the next load computes on: "auto", "cpu" or a device's name.
    void setComputeDevice(const std::string& value) { assign(computeDevice_, value, &GenerationContext::computeDeviceChanged); }
    // Another image takes the mask with it: a mask fits only the image it was painted on.
    void setStartingImage(const ImageHandle& value)
    {
        if (value != startingImage_ && maskImage_)
            setMaskImage(nullptr);
        assign(startingImage_, value, &GenerationContext::startingImageChanged);
    }
    void setMaskImage(const ImageHandle& value) { assign(maskImage_, value, &GenerationContext::maskImageChanged); }
    void setMaskBlur(int value) { assign(maskBlur_, std::clamp(value, 0, 64), &GenerationContext::maskBlurChanged); }
    void setOnlyMasked(bool value) { assign(onlyMasked_, value, &GenerationContext::onlyMaskedChanged); }
    int imageWidth() const { return imageWidth_; }
    int imageHeight() const { return imageHeight_; }
    // Starting images and masks are made at the chosen size from then on.
    void setImageWidth(int value);
    void setImageHeight(int value);
    bool hiresFix() const { return hiresFix_; }
    void setHiresFix(bool value) { assign(hiresFix_, value, &GenerationContext::hiresChanged); }
    const HiresSettings& hiresSettings() const { return hiresSettings_; }
    void setHiresSettings(const HiresSettings& value) { assign(hiresSettings_, value, &GenerationContext::hiresChanged); }
    // Asks the guide image's mask editor to open (the result pane's "Inpaint This").
    void requestPaintMask() { emit paintMaskRequested(); }
    // A ControlNet, LoRA or embedding was added elsewhere than its own section (the model import):
    // the sections on screen read their folders again.
    void announceAddedFiles() { emit filesAdded(); }
    void setStrength_Control(double value) { assign(strength_Control_, value, &GenerationContext::strength_ControlChanged); }
    void setStrength(double value) { assign(strength_, value, &GenerationContext::strengthChanged); }
    void setCurrentControlNet(const std::optional<CNInfo>& value) { assign(currentControlNet_, value, &GenerationContext::currentControlNetChanged); }
    void setCurrentControlNets(const std::vector<SDControlNet>& value) { assign(currentControlNets_, value, &GenerationContext::currentControlNetsChanged); }
    void setPausedCurrentControlNets(const std::vector<SDControlNet>& value) { assign(pausedCurrentControlNets_, value, &GenerationContext::pausedCurrentControlNetsChanged); }
    void setCnImageState(const ControlNetImageState& value) { assign(cnImageState_, value, &GenerationContext::cnImageStateChanged); }
    void setIsGeneratingPreprocessImage(bool value) { assign(isGeneratingPreprocessImage_, value, &GenerationContext::isGeneratingPreprocessImageChanged); }
    void setIsUpscalingImage(bool value) { assign(isUpscalingImage_, value, &GenerationContext::isUpscalingImageChanged); }
    void setIsReversingVideoPlayback(bool value) { assign(isReversingVideoPlayback_, value, &GenerationContext::isReversingVideoPlaybackChanged); }
    void setStartingImageZoomPanIsOn(bool value) { assign(startingImageZoomPanIsOn_, value, &GenerationContext::startingImageZoomPanIsOnChanged); }
    void setSiZoomScale_Control(double value) { assign(siZoomScale_Control_, value, &GenerationContext::siZoomScale_ControlChanged); }
    void setSiZoomScale(double value) { assign(siZoomScale_, value, &GenerationContext::siZoomScaleChanged); }
    void setSiDragOffset_Control(const QSizeF& value) { assign(siDragOffset_Control_, value, &GenerationContext::siDragOffset_ControlChanged); }
    void setSiDragOffset(const QSizeF& value) { assign(siDragOffset_, value, &GenerationContext::siDragOffsetChanged); }
    void setSiRotation_Control(double value) { assign(siRotation_Control_, value, &GenerationContext::siRotation_ControlChanged); }
    void setSiRotation(double value) { assign(siRotation_, value, &GenerationContext::siRotationChanged); }
    void setControlNetZoomPanIsOn(bool value) { assign(controlNetZoomPanIsOn_, value, &GenerationContext::controlNetZoomPanIsOnChanged); }
    void setCnZoomScale_Control(double value) { assign(cnZoomScale_Control_, value, &GenerationContext::cnZoomScale_ControlChanged); }
    void setCnZoomScale(double value) { assign(cnZoomScale_, value, &GenerationContext::cnZoomScaleChanged); }
    void setCnDragOffset_Control(const QSizeF& value) { assign(cnDragOffset_Control_, value, &GenerationContext::cnDragOffset_ControlChanged); }
    void setCnDragOffset(const QSizeF& value) { assign(cnDragOffset_, value, &GenerationContext::cnDragOffsetChanged); }
    void setCnRotation_Control(double value) { assign(cnRotation_Control_, value, &GenerationContext::cnRotation_ControlChanged); }
    void setCnRotation(double value) { assign(cnRotation_, value, &GenerationContext::cnRotationChanged); }
    void setCnInpaintPanoMaskType(const InpaintPanoMaskType& value) { assign(cnInpaintPanoMaskType_, value, &GenerationContext::cnInpaintPanoMaskTypeChanged); }
    void setLinkStartingImageControlNetIsOn(bool value) { assign(linkStartingImageControlNetIsOn_, value, &GenerationContext::linkStartingImageControlNetIsOnChanged); }
    void setSetToTrueWhenDone_linkStartingImageControlNetIsOn(bool value) { assign(setToTrueWhenDone_linkStartingImageControlNetIsOn_, value, &GenerationContext::setToTrueWhenDone_linkStartingImageControlNetIsOnChanged); }
    void setSiImportedVideoURL(const std::optional<QUrl>& value) { assign(siImportedVideoURL_, value, &GenerationContext::siImportedVideoURLChanged); }
    void setSiVideoFrames(const std::vector<VideoImages>& value) { assign(siVideoFrames_, value, &GenerationContext::siVideoFramesChanged); }
    void setSiIsExtractingvideoFrames(bool value) { assign(siIsExtractingvideoFrames_, value, &GenerationContext::siIsExtractingvideoFramesChanged); }
    void setSiActiveVideoFrame_Control(qint64 value) { assign(siActiveVideoFrame_Control_, value, &GenerationContext::siActiveVideoFrame_ControlChanged); }
    void setSiActiveVideoFrame(qint64 value);
    void setCnImportedVideoURL(const std::optional<QUrl>& value) { assign(cnImportedVideoURL_, value, &GenerationContext::cnImportedVideoURLChanged); }
    void setCnVideoFrames(const std::vector<VideoImages>& value) { assign(cnVideoFrames_, value, &GenerationContext::cnVideoFramesChanged); }
    void setCnVideoFramesFace(const std::vector<VideoImages>& value) { assign(cnVideoFramesFace_, value, &GenerationContext::cnVideoFramesFaceChanged); }
    void setCnVideoFramesPose(const std::vector<VideoImages>& value) { assign(cnVideoFramesPose_, value, &GenerationContext::cnVideoFramesPoseChanged); }
    void setCnVideoFramesBoth(const std::vector<VideoImages>& value) { assign(cnVideoFramesBoth_, value, &GenerationContext::cnVideoFramesBothChanged); }
    void setCnVideoFramesDepth(const std::vector<VideoImages>& value) { assign(cnVideoFramesDepth_, value, &GenerationContext::cnVideoFramesDepthChanged); }
    void setCnVideoFramesSketch(const std::vector<VideoImages>& value) { assign(cnVideoFramesSketch_, value, &GenerationContext::cnVideoFramesSketchChanged); }
    void setCnVideoFramesSegmented(const std::vector<VideoImages>& value) { assign(cnVideoFramesSegmented_, value, &GenerationContext::cnVideoFramesSegmentedChanged); }
    void setCnVideoFramesSegmentedSubject(const std::vector<VideoImages>& value) { assign(cnVideoFramesSegmentedSubject_, value, &GenerationContext::cnVideoFramesSegmentedSubjectChanged); }
    void setCnVideoFramesSegmentedBackground(const std::vector<VideoImages>& value) { assign(cnVideoFramesSegmentedBackground_, value, &GenerationContext::cnVideoFramesSegmentedBackgroundChanged); }
    void setControlNetEditingIndex(qint64 value) { assign(controlNetEditingIndex_, value, &GenerationContext::controlNetEditingIndexChanged); }
    void setCnIsExtractingvideoFrames(bool value) { assign(cnIsExtractingvideoFrames_, value, &GenerationContext::cnIsExtractingvideoFramesChanged); }
    void setCnActiveVideoFrame_Control(qint64 value) { assign(cnActiveVideoFrame_Control_, value, &GenerationContext::cnActiveVideoFrame_ControlChanged); }
    void setCnActiveVideoFrame(qint64 value);
    void setPauseIsExtractingvideoFrames(bool value) { assign(pauseIsExtractingvideoFrames_, value, &GenerationContext::pauseIsExtractingvideoFramesChanged); }
    void setGeneratedVideoFrames(const std::vector<VideoImages>& value) { assign(generatedVideoFrames_, value, &GenerationContext::generatedVideoFramesChanged); }
    void setAnimationIsOn(bool value) { assign(animationIsOn_, value, &GenerationContext::animationIsOnChanged); }
    void setStopBatchGenerationAfterThisFrame(bool value) { assign(stopBatchGenerationAfterThisFrame_, value, &GenerationContext::stopBatchGenerationAfterThisFrameChanged); }
    void setPreprocessingProgress(float value) { assign(preprocessingProgress_, value, &GenerationContext::preprocessingProgressChanged); }
    void setUpscalingVideoProgress(float value) { assign(upscalingVideoProgress_, value, &GenerationContext::upscalingVideoProgressChanged); }
    void setCancelUpscalingVideo(bool value) { assign(cancelUpscalingVideo_, value, &GenerationContext::cancelUpscalingVideoChanged); }
    void setCurrentVideoFrameIndex(qint64 value) { assign(currentVideoFrameIndex_, value, &GenerationContext::currentVideoFrameIndexChanged); }
    void setDontUpdate_siZoomScale(bool value) { dontUpdate_siZoomScale_ = value; }
    void setDontUpdate_cnZoomScale(bool value) { dontUpdate_cnZoomScale_ = value; }
    void setDontUpdate_siDragOffset(bool value) { dontUpdate_siDragOffset_ = value; }
    void setDontUpdate_cnDragOffset(bool value) { dontUpdate_cnDragOffset_ = value; }
    void setDontUpdate_siRotation(bool value) { dontUpdate_siRotation_ = value; }
    void setDontUpdate_cnRotation(bool value) { dontUpdate_cnRotation_ = value; }
    void setIsEditingKeyFrameIndex(bool value) { isEditingKeyFrameIndex_ = value; }
    void setEditingKeyFrameIndex(qint64 value) { assign(editingKeyFrameIndex_, value, &GenerationContext::editingKeyFrameIndexChanged); }
    void setFrameRate(double value) { assign(frameRate_, value, &GenerationContext::frameRateChanged); }
    void setGeneratedVideoSeconds(double value) { assign(generatedVideoSeconds_, value, &GenerationContext::generatedVideoSecondsChanged); }
    void setUseLastImageAsGuideImageInAnimation(bool value) { assign(useLastImageAsGuideImageInAnimation_, value, &GenerationContext::useLastImageAsGuideImageInAnimationChanged); }
    void setUseLastImageAsCNImageInAnimation(bool value) { assign(useLastImageAsCNImageInAnimation_, value, &GenerationContext::useLastImageAsCNImageInAnimationChanged); }
    void setSaveFramesFolder(bool value) { assign(saveFramesFolder_, value, &GenerationContext::saveFramesFolderChanged); }
    void setDisableSafetyOnStartup(bool value);
    void setAutoAddGeneratedItemToGallery(bool value) { assign(autoAddGeneratedItemToGallery_, value, &GenerationContext::autoAddGeneratedItemToGalleryChanged); }
    void setNumberOfImages(qint64 value);

    bool hasPipeline() const { return pipeline_ != nullptr; }
    int computeUnitsValue() const { return static_cast<int>(computeUnits_); }
    void setComputeUnitsValue(int value);

    // Readable from any thread: copies the main thread keeps current.
    StableDiffusion::MLComputeUnits computeUnitsForAnyThread() const { return computeUnitsMirror_.load(); }
    bool disableSafetyForAnyThread() const { return disableSafetyMirror_.load(); }

    // Publishes the default output size for image work on any thread. While a pipeline is loaded
    // it is the size of the package that loaded, whatever has been chosen since: a units change
    // applies with the next load. With none loaded, the size of the package the selected model
    // would load with the units chosen now. Runs at construction, on every compute-unit change and
    // whenever the pipeline is stored; whoever selects another model calls it too (main thread).
    void refreshOutputSizeSettings();
    // Which variant a model would load with the given units (the installed one first); empty:
    // the variant it would download.
    using PackageVariantResolver = std::function<AttentionVariant(const ModelInfo&, StableDiffusion::MLComputeUnits)>;
    void setPackageVariantResolver(PackageVariantResolver resolver);
    // The loaded pipeline's package, if the loader described it.
    std::optional<LoadedPackage> loadedPackage() const;

    // --- Operations --------------------------------------------------------------------------------

    // Copies each value into its _Control twin (sixteen pairs), notifying every write.
    Q_INVOKABLE void syncControlValues();
    // Removes the starting image and resets its zoom, rotation, offset and video frames.
    Q_INVOKABLE void clearStartingImage();
    // The image each ControlNet input's chosen form holds, in order; inputs without one are skipped.
    void controlNetInputImages(std::vector<ImageHandle>& images) const;
    // The ControlNets of the library a run of the loaded model uses (those on that fit its
    // family, none for a model of another kind), with their images, guidance and recipe; throws
    // GenerationRequestError for one that is on without a control image.
    void chooseControlNets(GenerationRequest& request) const;
    // Shows a step's preview: clears it on step 0 or with previews off, shows the step's first image.
    void updatePreviewImage(const StableDiffusionProgress& progress);
    // Follows the held pipeline's progress (nothing when none is held).
    void observePipelineProgress();

    // Saves the settings, takes the request and runs it on the hub's generation thread. The future
    // fails with "No pipeline" when no model is loaded, with GenerationRequestError for a setting
    // no run can use, and with any error of the run. Main thread only.
    // `cancellation` is the run's own token: cancelling it stops this run, whatever pipeline the
    // hub holds by then.
    QFuture<GenerationOutcome> generate(StableDiffusion::CancellationToken cancellation = {});
    // Asks every run not yet ended to stop at the next point it can (the app is quitting).
    void cancelRuns();
    // The run the screen shows, from the generate tap to the end of its automatic upscale: its
    // token, which the generate action makes and hands to generate.
    void setRunInHand(StableDiffusion::CancellationToken run);
    const StableDiffusion::CancellationToken& runInHand() const { return runInHand_; }
    bool runInHandCancelled() const { return runInHand_.isCancelled(); }
    // The progress of the image upscale the screen shows (the automatic one of the run in hand, or
    // one started from the result); none while no upscale runs.
    const std::optional<ImageUpscaleProgress>& imageUpscaleProgress() const { return imageUpscaleProgress_; }
    void setImageUpscaleProgress(const std::optional<ImageUpscaleProgress>& value)
    {
        if (value != imageUpscaleProgress_)
            assign(imageUpscaleProgress_, value, &GenerationContext::imageUpscaleProgressChanged);
    }
    // The cancel control: the run in hand stops at the next point it can.
    Q_INVOKABLE void cancelRunInHand();
    // Waits until the runs have ended or the deadline has passed; true when none is left.
    bool waitForRuns(QDeadlineTimer deadline);
    // The request generate would run now (windowRequest, WindowSettings.h); throws GenerationRequestError.
    GenerationRequest makeRequest() const;
    // Where generate reads the real-time switch: the one given at construction, else the shared one.
    const ToolState& toolState() const;
    // Where the LoRAs a run applies come from; none: a prompt naming one is refused.
    void setLoRALibrary(LoRALibrary* library) { loraLibrary_ = library; }
    // The VAEs a run may decode with: the one chosen for the loaded model goes into its request.
    void setVAELibrary(VAELibrary* library) { vaeLibrary_ = library; }
    VAELibrary* vaeLibrary() const { return vaeLibrary_; }
    LoRALibrary* loraLibrary() const { return loraLibrary_; }
    // Said by whoever switches LoRAs outside their section (a restored recipe).
    void announceLoRAsChanged() { emit lorasChanged(); }
    // An LCM LoRA is on in the library or named by the prompt, so the LCM sampler may run.
    bool lcmLoRAAttached() const;
    // Where the ControlNets a run of an SD 1.x/2.x or XL model uses come from (those on that fit its
    // family); none: no run uses one.
    void setControlNetLibrary(ControlNetLibrary* library) { controlNetLibrary_ = library; }
    ControlNetLibrary* controlNetLibrary() const { return controlNetLibrary_; }
    // Said by whoever changes the ControlNets' settings outside their section (a restored recipe).
    void announceControlNetsChanged() { emit controlNetsChanged(); }

signals:
    void controlNetsChanged();
    void lorasChanged();
    void stopCNinvertPreprocessChanged();
    void schedulerChanged();
    void timeStepSpacingChanged();
    void clipSkipChanged();
    void pipelineChanged();
    void runInHandChanged();
    void imageUpscaleProgressChanged();
    void stateChanged();
    void positivePrompt_ControlChanged();
    void rememberLastPromptChanged();
    void promptWeightingChanged();
    void tinyFinalDecodeChanged();
    void embeddingNoticeChanged();
    void promptNoticeChanged();
    void samplerNoticeChanged();
    void positivePromptChanged();
    void stylePrompt_ControlChanged();
    void stylePromptChanged();
    void negativePrompt_ControlChanged();
    void negativePromptChanged();
    void steps_ControlChanged();
    void stepsChanged();
    void numImagesChanged();
    void seed_ControlChanged();
    void seedChanged();
    void animationBatchStateChanged();
    void guidanceScale_ControlChanged();
    void guidanceScaleChanged();
    void previews_ControlChanged();
    void previewsChanged();
    void previewImageChanged();
    void batchPreviewImagesChanged();
    void disableSafetyChanged();
    void computeUnitsChanged();
    void eightBitProductsChanged();
    void computeDeviceChanged();
    void startingImageChanged();
    void maskImageChanged();
    void maskBlurChanged();
    void onlyMaskedChanged();
    void imageSizeChanged();
    void hiresChanged();
    void paintMaskRequested();
    void filesAdded();
    void strength_ControlChanged();
    void strengthChanged();
    void currentControlNetChanged();
    void currentControlNetsChanged();
    void pausedCurrentControlNetsChanged();
    void cnImageStateChanged();
    void isGeneratingPreprocessImageChanged();
    void isUpscalingImageChanged();
    void isReversingVideoPlaybackChanged();
    void startingImageZoomPanIsOnChanged();
    void siZoomScale_ControlChanged();
    void siZoomScaleChanged();
    void siDragOffset_ControlChanged();
    void siDragOffsetChanged();
    void siRotation_ControlChanged();
    void siRotationChanged();
    void controlNetZoomPanIsOnChanged();
    void cnZoomScale_ControlChanged();
    void cnZoomScaleChanged();
    void cnDragOffset_ControlChanged();
    void cnDragOffsetChanged();
    void cnRotation_ControlChanged();
    void cnRotationChanged();
    void cnInpaintPanoMaskTypeChanged();
    void linkStartingImageControlNetIsOnChanged();
    void setToTrueWhenDone_linkStartingImageControlNetIsOnChanged();
    void siImportedVideoURLChanged();
    void siVideoFramesChanged();
    void siIsExtractingvideoFramesChanged();
    void siActiveVideoFrame_ControlChanged();
    void siActiveVideoFrameChanged();
    void cnImportedVideoURLChanged();
    void cnVideoFramesChanged();
    void cnVideoFramesFaceChanged();
    void cnVideoFramesPoseChanged();
    void cnVideoFramesBothChanged();
    void cnVideoFramesDepthChanged();
    void cnVideoFramesSketchChanged();
    void cnVideoFramesSegmentedChanged();
    void cnVideoFramesSegmentedSubjectChanged();
    void cnVideoFramesSegmentedBackgroundChanged();
    void controlNetEditingIndexChanged();
    void cnIsExtractingvideoFramesChanged();
    void cnActiveVideoFrame_ControlChanged();
    void cnActiveVideoFrameChanged();
    void pauseIsExtractingvideoFramesChanged();
    void generatedVideoFramesChanged();
    void animationIsOnChanged();
    void stopBatchGenerationAfterThisFrameChanged();
    void preprocessingProgressChanged();
    void upscalingVideoProgressChanged();
    void cancelUpscalingVideoChanged();
    void currentVideoFrameIndexChanged();
    void editingKeyFrameIndexChanged();
    void frameRateChanged();
    void generatedVideoSecondsChanged();
    void useLastImageAsGuideImageInAnimationChanged();
    void useLastImageAsCNImageInAnimationChanged();
    void saveFramesFolderChanged();
    void disableSafetyOnStartupChanged();
    void autoAddGeneratedItemToGalleryChanged();
    void numberOfImagesChanged();

private:
    template <class T>
    void assign(T& field, const T& value, void (GenerationContext::*changed)())
    {
        field = value;
        emit(this->*changed)();
    }
    void saveSettings() const;
    // Drops the stored prompt and negative prompt: the next start begins with the defaults.
    void forgetPrompts() const;
    // The chosen size and hires fix, kept between launches as the other run settings are.
    void restoreSizeAndHires();
    void saveSizeAndHires() const;
    // Drops a chosen size the loaded model cannot make, quietly.
    void fitChosenSizeToModel();
    // The model's own output size settings: the loaded package's, else the selected model's.
    OutputSizeSettings ownOutputSizeSettings() const;
    void publishOutputSize();
    void receiveProgress(const std::optional<StableDiffusionProgress>& value);

    UserDefaults& defaults_;
    DeviceProfile profile_;
    const Settings* settings_;
    PackageVariantResolver packageVariantResolver_;
    ToolState* toolState_;
    LoRALibrary* loraLibrary_ = nullptr;
    VAELibrary* vaeLibrary_ = nullptr;
    ControlNetLibrary* controlNetLibrary_ = nullptr;

    bool stopCNinvertPreprocess_{false};
    StableDiffusionScheduler scheduler_{plainModelDefaults.scheduler};
    TimeStepSpacing timeStepSpacing_{plainModelDefaults.spacing};
    int clipSkip_ = plainModelDefaults.clipSkip;
    std::shared_ptr<Pipeline> pipeline_{};
    GenerationState state_{GenerationStates::Startup{}};
    QString positivePrompt_Control_{};
    bool rememberLastPrompt_{false};
    // While prompts are remembered, an edit is written a moment after typing pauses (and at the
    // latest when the hub goes): a prompt typed and never run is kept too.
    QTimer* promptSave_ = nullptr;
    void storePrompts() const;
    bool promptWeighting_{true};
    bool tinyFinalDecode_{false};
    std::optional<std::filesystem::path> embeddingsFolder_;
    std::optional<UpscalerLibrary> upscalerLibrary_;
    QString embeddingNotice_;
    QString promptNotice_;
    QString samplerNotice_;
    QString positivePrompt_{};
    QString stylePrompt_Control_{};
    QString stylePrompt_{};
    QString negativePrompt_Control_{};
    QString negativePrompt_{};
    float steps_Control_{plainModelDefaults.steps};
    float steps_{plainModelDefaults.steps};
    double numImages_{1.0};
    double seed_Control_{-1};
    double seed_{-1};
    AnimationBatchState animationBatchState_{AnimationBatchState::standBy};
    float guidanceScale_Control_{plainModelDefaults.guidance};
    float guidanceScale_{plainModelDefaults.guidance};
    double previews_Control_{0};
    double previews_{0};
    ImageHandle previewImage_{};
    std::vector<NembaBatchProgressImage> batchPreviewImages_{};
    bool disableSafety_{false};
    StableDiffusion::MLComputeUnits computeUnits_{StableDiffusion::MLComputeUnits::cpuAndNeuralEngine};
    bool eightBitProducts_{true};
    std::string computeDevice_{"auto"};
    ImageHandle startingImage_{};
    ImageHandle maskImage_{};
    int maskBlur_{4};
    bool onlyMasked_{false};
    int imageWidth_{0};
    int imageHeight_{0};
    bool hiresFix_{false};
    HiresSettings hiresSettings_{};
    double strength_Control_{0.5};
    double strength_{0.5};
    std::optional<CNInfo> currentControlNet_{};
    std::vector<SDControlNet> currentControlNets_{};
    std::vector<SDControlNet> pausedCurrentControlNets_{};
    ControlNetImageState cnImageState_{ControlNetImageState::original};
    bool isGeneratingPreprocessImage_{false};
    bool isUpscalingImage_{false};
    bool isReversingVideoPlayback_{false};
    bool startingImageZoomPanIsOn_{false};
    double siZoomScale_Control_{1.0};
    double siZoomScale_{1.0};
    QSizeF siDragOffset_Control_{0, 0};
    QSizeF siDragOffset_{0, 0};
    double siRotation_Control_{0};
    double siRotation_{0};
    bool controlNetZoomPanIsOn_{false};
    double cnZoomScale_Control_{1.0};
    double cnZoomScale_{1.0};
    QSizeF cnDragOffset_Control_{0, 0};
    QSizeF cnDragOffset_{0, 0};
    double cnRotation_Control_{0};
    double cnRotation_{0};
    InpaintPanoMaskType cnInpaintPanoMaskType_{InpaintPanoMaskType::left};
    bool linkStartingImageControlNetIsOn_{false};
    bool setToTrueWhenDone_linkStartingImageControlNetIsOn_{false};
    std::optional<QUrl> siImportedVideoURL_{};
    std::vector<VideoImages> siVideoFrames_{};
    bool siIsExtractingvideoFrames_{false};
    qint64 siActiveVideoFrame_Control_{0};
    qint64 siActiveVideoFrame_{0};
    std::optional<QUrl> cnImportedVideoURL_{};
    std::vector<VideoImages> cnVideoFrames_{};
    std::vector<VideoImages> cnVideoFramesFace_{};
    std::vector<VideoImages> cnVideoFramesPose_{};
    std::vector<VideoImages> cnVideoFramesBoth_{};
    std::vector<VideoImages> cnVideoFramesDepth_{};
    std::vector<VideoImages> cnVideoFramesSketch_{};
    std::vector<VideoImages> cnVideoFramesSegmented_{};
    std::vector<VideoImages> cnVideoFramesSegmentedSubject_{};
    std::vector<VideoImages> cnVideoFramesSegmentedBackground_{};
    qint64 controlNetEditingIndex_{0};
    bool cnIsExtractingvideoFrames_{false};
    qint64 cnActiveVideoFrame_Control_{0};
    qint64 cnActiveVideoFrame_{0};
    bool pauseIsExtractingvideoFrames_{false};
    std::vector<VideoImages> generatedVideoFrames_{};
    bool animationIsOn_{false};
    bool stopBatchGenerationAfterThisFrame_{false};
    float preprocessingProgress_{0};
    float upscalingVideoProgress_{0};
    bool cancelUpscalingVideo_{false};
    qint64 currentVideoFrameIndex_{0};
    bool dontUpdate_siZoomScale_{false};
    bool dontUpdate_cnZoomScale_{false};
    bool dontUpdate_siDragOffset_{false};
    bool dontUpdate_cnDragOffset_{false};
    bool dontUpdate_siRotation_{false};
    bool dontUpdate_cnRotation_{false};
    bool isEditingKeyFrameIndex_{false};
    qint64 editingKeyFrameIndex_{0};
    double frameRate_{8};
    double generatedVideoSeconds_{4};
    bool useLastImageAsGuideImageInAnimation_{true};
    bool useLastImageAsCNImageInAnimation_{true};
    bool saveFramesFolder_{false};
    bool disableSafetyOnStartup_{false};
    bool autoAddGeneratedItemToGallery_{false};
    qint64 numberOfImages_{1};
    Subscription progressSubscriber_;

    std::atomic<StableDiffusion::MLComputeUnits> computeUnitsMirror_{StableDiffusion::MLComputeUnits::cpuAndNeuralEngine};
    std::atomic<bool> disableSafetyMirror_{false};
    // Runs of this hub not finished yet; progress arriving when none is running is stale.
    int runsInFlight_ = 0;
    std::uint64_t runsStarted_ = 0;
    // The tokens of the runs not ended yet, for cancelling them (main thread).
    std::vector<StableDiffusion::CancellationToken> runTokens_;
    StableDiffusion::CancellationToken runInHand_;
    std::optional<ImageUpscaleProgress> imageUpscaleProgress_;
    RunLine runLine_;
};

}  // namespace Kavro
