#pragma once

// What a run waits on while one of its models makes its first call in mixed precision, which the
// runtime also runs in 32-bit floats to compare (minutes for a large model): the model, the part
// being checked and where that part stands among the parts a run calls. The runtime tells it from
// the predicting thread; it publishes on the main thread.

#include <StableDiffusion/PrecisionDecisions.h>

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>

namespace Kavro {

namespace PrecisionCheck {

// A part of a model folder in words, and its place among the parts a run calls in order (text
// encoders, denoiser, image decoder) that the folder holds; `index` 0 for a part outside them
// (the image encoder, a refiner, a bundled model).
struct Part {
    QString description;  // "the image denoiser"
    int index = 0;
    int count = 0;
};
Part describe(const std::filesystem::path& compiledModel);

inline constexpr const char* preparingText = "Preparing the model for this computer…";

// "Dreamy: the image denoiser, part 2 of 3"; without a place, "Dreamy: the image encoder".
QString detailText(const QString& modelName, const Part& part);

}  // namespace PrecisionCheck

class PrecisionCheckWatch : public QObject {
    Q_OBJECT
public:
    static PrecisionCheckWatch& shared();
    explicit PrecisionCheckWatch(QObject* parent = nullptr);

    // Has the runtime report to the shared watch. Once, at start.
    static void observeRuntime();
    // The name the user knows a model folder by; empty: the folder's name.
    void setModelNamer(std::function<QString(const std::filesystem::path& folder)> namer);

    // From any thread.
    void report(const std::filesystem::path& compiledModel, StableDiffusion::PrecisionCheckEvent event);

    bool checking() const { return checking_; }
    // "Dreamy: the image denoiser, part 2 of 3" while checking; empty otherwise.
    QString detail() const { return detail_; }
    // How far the check has come among the parts a run calls: the parts done before the one being
    // checked, as a fraction (part 2 of 3: 1/3); negative while the part has no place among them
    // or nothing is checked.
    double fraction() const { return fraction_; }

signals:
    void changed();

private:
    void apply(const std::filesystem::path& compiledModel, bool started);

    std::function<QString(const std::filesystem::path&)> namer_;
    bool checking_ = false;
    QString detail_;
    double fraction_ = -1;
};

}  // namespace Kavro
