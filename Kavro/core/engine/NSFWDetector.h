#pragma once

// Tells how likely an image is to be unsafe, with the bundled classifier "NSFW.mlmodelc": the
// answer is the confidence of the class labelled exactly "NSFW". Every call is synchronous and
// answers through its completion before it returns.
//
// A missing or broken classifier does not stop the program: the detector keeps the load error,
// reports itself unavailable and answers every check with an error. The run refuses to generate
// while the safe-content filter is on and the detector is unavailable.

#include "core/engine/BundledModels.h"
#include "core/engine/ImageHelpers.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace Kavro {

class NSFWDetector {
public:
    struct Error {
        QString message;
    };
    struct Success {
        float nsfwConfidence = 0;
    };
    using DetectionResult = std::variant<Error, Success>;
    using Completion = std::function<void(const DetectionResult&)>;

    static inline const QString noImageMessage = QStringLiteral("either cgImage or ciImage must be set inside of UIImage");
    static inline const QString noObservationMessage = QStringLiteral("Detection failed: No NSFW Observation found");

    // Loads "<folder>" (a compiled classifier) once; a failure is kept, not thrown. Its precision
    // decision is kept in `decisionsFolder` when given (see ImageClassifierModel::load).
    explicit NSFWDetector(std::filesystem::path modelFolder, const std::filesystem::path& decisionsFolder = {});
    // The detector of the app's bundled "NSFW.mlmodelc", created on first use, its precision
    // decision kept in the application-support folder.
    static NSFWDetector& shared();

    bool isAvailable() const { return classifier_ != nullptr; }
    const std::filesystem::path& modelFolder() const { return modelFolder_; }
    // Why the classifier did not load; empty while it is available.
    const std::string& loadError() const { return loadError_; }

    // Classifies the image the request stands for; no image answers noImageMessage without running
    // the classifier.
    void check(const QImage* image, const Completion& completion) const;
    void detect(const QImage* image, const Completion& completion) const { check(image, completion); }
    void detect(const PixelBuffer& pixelBuffer, const Completion& completion) const;

    // The same, returning the result.
    DetectionResult detect(const QImage& image) const;

    // Makes the classifier's first call on a sample image, so the first image a run checks does
    // not wait for what a first call costs (its precision check on the first start, its kernels
    // on every start). Once per detector; nothing when it is unavailable.
    void prepare() const;
    // The same on a dedicated thread (which a quitting app waits for), returning at once: a check
    // that comes meanwhile waits for the classifier, which runs one call at a time. The detector
    // must outlive that thread (the shared one does). Without a thread to run on it does nothing:
    // the first check then makes the first call.
    void prepareInBackground() const;

private:
    mutable std::once_flag prepared_;
    mutable std::once_flag warmUpStarted_;
    std::filesystem::path modelFolder_;
    std::unique_ptr<ImageClassifierModel> classifier_;
    std::string loadError_;
};

}  // namespace Kavro
