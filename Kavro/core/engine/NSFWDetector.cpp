#include "core/engine/NSFWDetector.h"

#include "core/shell/AppServices.h"

#include <exception>

namespace Kavro {

NSFWDetector::NSFWDetector(std::filesystem::path modelFolder, const std::filesystem::path& decisionsFolder)
    : modelFolder_(std::move(modelFolder))
{
    try {
        classifier_ = ImageClassifierModel::load(modelFolder_, decisionsFolder);
    } catch (const std::exception& error) {
        loadError_ = error.what();
    }
}

NSFWDetector& NSFWDetector::shared()
{
    static NSFWDetector detector(bundledModelPath(AppServices::shared().paths().bundledModelsFolder(), nsfwModelName),
                                 AppServices::shared().paths().bundledModelDecisionsFolder());
    return detector;
}

void NSFWDetector::check(const QImage* image, const Completion& completion) const
{
    if (!image || image->isNull()) {
        completion(Error{noImageMessage});
        return;
    }
    if (!classifier_) {
        completion(Error{QStringLiteral("NSFW model unavailable (%1): %2")
                             .arg(QString::fromStdString(modelFolder_.string()), QString::fromStdString(loadError_))});
        return;
    }
    std::vector<std::pair<std::string, float>> classes;
    try {
        classes = classifier_->classify(*image);
    } catch (const std::exception&) {
        completion(Error{noObservationMessage});
        return;
    }
    for (const auto& [label, confidence] : classes) {
        if (label == "NSFW") {
            completion(Success{confidence});
            return;
        }
    }
    completion(Error{noObservationMessage});
}

void NSFWDetector::detect(const PixelBuffer& pixelBuffer, const Completion& completion) const
{
    const auto image = imageFromPixelBuffer(pixelBuffer);
    check(image ? &*image : nullptr, completion);
}

NSFWDetector::DetectionResult NSFWDetector::detect(const QImage& image) const
{
    DetectionResult result = Error{noObservationMessage};
    check(&image, [&](const DetectionResult& answer) { result = answer; });
    return result;
}

}  // namespace Kavro
