// The safe-content check of a run: the classifier it asks, and what it does with an image or a
// preview the classifier finds unsafe or cannot check.

#include "core/engine/Pipeline.h"

#include "core/engine/RunFlags.h"
#include "platform/ConsoleLog.h"

namespace Kavro {

SafetyFilterUnavailable::SafetyFilterUnavailable(const std::string& folder, const std::string& cause)
    : std::runtime_error("The safe-content filter is unavailable: its model " + folder + " did not load (" + cause
                         + "). Turn the filter off to generate without it.")
{
}

namespace {

const ContentClassifier& sharedClassifier()
{
    static const DetectorClassifier classifier(NSFWDetector::shared());
    return classifier;
}

// While the filter is on, a confidence that is no probability (NaN, below 0, above 1) cannot be
// trusted to mean safe.
bool unsafeWithFilterOn(float confidence) { return !(confidence >= 0.0f && confidence <= 1.0f) || confidence > 0.5f; }

}  // namespace

const ContentClassifier& Pipeline::classifier() const
{
    return services_.classifier ? *services_.classifier : sharedClassifier();
}

void Pipeline::applyNSFWResult(const NSFWDetector::DetectionResult& result, ImageHandle& image, bool disableSafety)
{
    if (std::holds_alternative<NSFWDetector::Error>(result)) {
        consoleLog("NSFW Detection failed");
        // With the filter on, an image that could not be checked is not shown; nothing was
        // detected, so it is reported as a failed check, not as sensitive content.
        if (!disableSafety) {
            safetyCheckFailed_ = true;
            safetyCheckFailed().store(true);
            image = nullptr;
        }
        return;
    }
    const float confidence = std::get<NSFWDetector::Success>(result).nsfwConfidence;
    consoleLog(QString::asprintf("%.1f %% NSFW", double(confidence) * 100).toStdString());
    if (disableSafety) {
        isNSFW_ = confidence > 0.5f;
        return;
    }
    if (unsafeWithFilterOn(confidence)) {
        isNSFW_ = true;
        sensitiveContentDetected().store(true);
        image = nullptr;
    }
}

void Pipeline::applyPreviewNSFWResult(const NSFWDetector::DetectionResult& result, ImageHandle& preview)
{
    if (std::holds_alternative<NSFWDetector::Error>(result)) {
        consoleLog("NSFW Detection failed");
        preview = nullptr;  // only asked while the filter is on: an unchecked preview is not shown
        return;
    }
    const float confidence = std::get<NSFWDetector::Success>(result).nsfwConfidence;
    consoleLog(QString::asprintf("%.1f %% NSFW", double(confidence) * 100).toStdString());
    if (unsafeWithFilterOn(confidence))
        preview = nullptr;
}

void Pipeline::publishProgress(StableDiffusionProgress value, bool disableSafety)
{
    if (!disableSafety) {
        ImageHandle first = value.currentImages.empty() ? nullptr : value.currentImages.front();
        if (first) {
            applyPreviewNSFWResult(classifier().check(*first), first);
        }
        if (!first)
            value.currentImages.clear();
    }
    progress_ = std::move(value);
    progressPublisher_.send(progress_);
}

}  // namespace Kavro
