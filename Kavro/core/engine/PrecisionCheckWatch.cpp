#include "core/engine/PrecisionCheckWatch.h"

#include "platform/MainPoster.h"

#include <array>
#include <string_view>
#include <system_error>

namespace Kavro {
namespace fs = std::filesystem;

namespace PrecisionCheck {

namespace {

struct KnownPart {
    std::string_view folder;
    const char* description;
    bool calledByEveryRun;
};

// In the order a run calls them.
constexpr std::array knownParts{
    KnownPart{"TextEncoder.mlmodelc", "the text encoder", true},
    KnownPart{"TextEncoder2.mlmodelc", "the second text encoder", true},
    KnownPart{"TextEncoderT5.mlmodelc", "the T5 text encoder", true},
    KnownPart{"VAEEncoder.mlmodelc", "the image encoder", false},
    KnownPart{"Unet.mlmodelc", "the image denoiser", true},
    KnownPart{"UnetChunk1.mlmodelc", "the image denoiser's first half", true},
    KnownPart{"UnetChunk2.mlmodelc", "the image denoiser's second half", true},
    KnownPart{"MultiModalDiffusionTransformer.mlmodelc", "the image denoiser", true},
    KnownPart{"ControlledUnet.mlmodelc", "the guided image denoiser", false},
    KnownPart{"UnetRefiner.mlmodelc", "the refiner", false},
    KnownPart{"VAEDecoder.mlmodelc", "the image decoder", true},
    // Kavro's own classifier, run after a picture is made.
    KnownPart{"NSFW.mlmodelc", "the safety filter", false},
};

}  // namespace

Part describe(const fs::path& compiledModel)
{
    const std::string name = compiledModel.filename().string();
    Part part;
    part.description = QString::fromStdString(compiledModel.stem().string());
    std::error_code error;
    for (const KnownPart& known : knownParts) {
        const bool isThis = known.folder == name;
        if (isThis)
            part.description = QString::fromUtf8(known.description);
        if (!known.calledByEveryRun || !fs::is_directory(compiledModel.parent_path() / known.folder, error))
            continue;
        ++part.count;
        if (isThis)
            part.index = part.count;
    }
    if (part.index == 0)
        part.count = 0;
    return part;
}

QString detailText(const QString& modelName, const Part& part)
{
    QString text = modelName + QStringLiteral(": ") + part.description;
    if (part.index > 0)
        text += QStringLiteral(", part %1 of %2").arg(part.index).arg(part.count);
    return text;
}

}  // namespace PrecisionCheck

PrecisionCheckWatch& PrecisionCheckWatch::shared()
{
    static PrecisionCheckWatch* watch = new PrecisionCheckWatch;
    return *watch;
}

PrecisionCheckWatch::PrecisionCheckWatch(QObject* parent) : QObject(parent) {}

void PrecisionCheckWatch::observeRuntime()
{
    shared();  // made here, on the main thread
    StableDiffusion::setPrecisionCheckObserver(
        [](const fs::path& model, StableDiffusion::PrecisionCheckEvent event) { shared().report(model, event); });
}

void PrecisionCheckWatch::setModelNamer(std::function<QString(const fs::path&)> namer) { namer_ = std::move(namer); }

void PrecisionCheckWatch::report(const fs::path& compiledModel, StableDiffusion::PrecisionCheckEvent event)
{
    const bool started = event == StableDiffusion::PrecisionCheckEvent::started;
    MainPoster::post(this, [this, compiledModel, started] { apply(compiledModel, started); });
}

void PrecisionCheckWatch::apply(const fs::path& compiledModel, bool started)
{
    if (!started) {
        checking_ = false;
        detail_.clear();
        fraction_ = -1;
        emit changed();
        return;
    }
    const fs::path folder = compiledModel.parent_path();
    QString name = namer_ ? namer_(folder) : QString();
    if (name.isEmpty())
        name = QString::fromStdString(folder.filename().string());
    checking_ = true;
    const PrecisionCheck::Part part = PrecisionCheck::describe(compiledModel);
    detail_ = PrecisionCheck::detailText(name, part);
    fraction_ = part.index > 0 && part.count > 0 ? double(part.index - 1) / part.count : -1;
    emit changed();
}

}  // namespace Kavro
