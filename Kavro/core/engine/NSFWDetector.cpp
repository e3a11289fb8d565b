#include "core/engine/NSFWDetector.h"

#include "core/shell/AppServices.h"
#include "platform/DedicatedThreads.h"

#include <exception>
#include <system_error>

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

void NSFWDetector::prepare() const
{
    std::call_once(prepared_, [this] {
        if (!classifier_)
            return;
        // Varied colours, as an image has: an input of zeros tells a precision check nothing,
        // which then waits for the first real image.
        QImage sample(64, 64, QImage::Format_RGB32);
        for (int y = 0; y < sample.height(); ++y)
            for (int x = 0; x < sample.width(); ++x)
                sample.setPixel(x, y, qRgb(4 * x, 4 * y, (x * y) % 256));
        // A failure here shows again, and is reported, when an image is checked.
        (void)detect(sample);
    });
}

void NSFWDetector::prepareInBackground() const
{
    std::call_once(warmUpStarted_, [this] {
        if (!classifier_)
            return;
        try {
            startDedicatedThread("kavro-safety", [this] { prepare(); });
        } catch (const std::system_error&) {
        }
    });
}

NSFWDetector::DetectionResult NSFWDetector::detect(const QImage& image) const
{
    DetectionResult result = Error{noObservationMessage};
    check(&image, [&](const DetectionResult& answer) { result = answer; });
    return result;
}

}  // namespace Kavro
