#include "core/engine/Upscaler.h"

#include "core/common/BackgroundWork.h"
#include "core/shell/AppServices.h"
#include "core/engine/RunFlags.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"

#include <QPointer>
#include <QRunnable>

#include <cmath>
#include <exception>

namespace Kavro {

UpscalerModel chooseUpscalerModel(const QString& setting, const QString& name)
{
    if (setting == QLatin1String("Real-ESRGAN"))
        return UpscalerModel::general;
    if (setting == QLatin1String("OFF"))
        return name == QLatin1String("Real-ESRGAN") ? UpscalerModel::general : UpscalerModel::anime;
    return UpscalerModel::anime;
}

std::optional<QSize> upscaleTargetSize(int width, int height)
{
    if (width < 1 || height < 1)
        return std::nullopt;
    const double aspect = double(width) / double(height);
    const int side = Upscaler::outputSide;
    QSize target(side, side);
    if (aspect > 1)
        target.setHeight(static_cast<int>(std::round(side / aspect)));
    else if (aspect < 1)
        target.setWidth(static_cast<int>(std::round(aspect * side)));
    if (target.width() < 1 || target.height() < 1)
        return std::nullopt;
    return target;
}

Upscaler::Upscaler(std::filesystem::path bundledModelsFolder, std::filesystem::path windowsFolder,
                   std::optional<UpscalerLibrary> library)
    : bundledModelsFolder_(std::move(bundledModelsFolder)), windowsFolder_(std::move(windowsFolder)), library_(std::move(library))
{
}

Upscaler& Upscaler::shared()
{
    // Kept beside the app's data, so no start checks the models' precision again.
    const AppPaths& paths = AppServices::shared().paths();
    static Upscaler upscaler(paths.bundledModelsFolder(), paths.applicationSupport() / "bundled-model-windows",
                             UpscalerLibrary(paths.upscalersFolder(), paths.upscalerModelsFolder()));
    return upscaler;
}

std::optional<UpscalerLibrary::Entry> Upscaler::addedUpscaler(const QString& name) const
{
    return library_ ? library_->entry(name) : std::nullopt;
}

void Upscaler::upscaleInBackground(ImageHandle image, const QString& modelName, Completion completion, QObject* context,
                                   StableDiffusion::CancellationToken cancellation, Progress progress)
{
    shared().upscaleInBackground(std::move(image), modelName, LastGeneration::shared().selectedUpscalingModel(),
                                 std::move(completion), context, std::move(cancellation), std::move(progress));
}

namespace {

// Posts the completion once: with the result when the work hands one over, else with none when
// the work ends without one (an exception, an early return).
class CompletionOnce {
public:
    CompletionOnce(Upscaler::Completion completion, QObject* context)
        : completion_(std::move(completion)), context_(context), hasContext_(context != nullptr)
    {
    }
    CompletionOnce(const CompletionOnce&) = delete;
    CompletionOnce& operator=(const CompletionOnce&) = delete;
    ~CompletionOnce() { deliver(nullptr); }

    void deliver(ImageHandle image)
    {
        if (!completion_)
            return;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        // A context that has died drops the completion, as MainPoster does for a null context.
        QObject* context = hasContext_ ? context_.data() : nullptr;
        if (hasContext_ && !context)
            return;
        MainPoster::post(context, [completion = std::move(completion), image = std::move(image)] { completion(image); });
    }

private:
    Upscaler::Completion completion_;
    QPointer<QObject> context_;
    bool hasContext_;
};

}  // namespace

void Upscaler::upscaleInBackground(ImageHandle image, const QString& modelName, const QString& selectedUpscalingModel,
                                   Completion completion, QObject* context, StableDiffusion::CancellationToken cancellation,
                                   Progress progress)
{
    const UpscalerModel choice = chooseUpscalerModel(selectedUpscalingModel, modelName);
    const std::optional<UpscalerLibrary::Entry> added = addedUpscaler(selectedUpscalingModel);
    auto once = std::make_shared<CompletionOnce>(std::move(completion), context);
    Progress posted;
    if (progress) {
        const bool hasContext = context != nullptr;
        posted = [progress = std::move(progress), context = QPointer<QObject>(context), hasContext](int done, int total) {
            QObject* target = context.data();
            if (hasContext && !target)
                return;
            MainPoster::post(target, [progress, done, total] { progress(done, total); });
        };
    }
    try {
        startDedicatedThread("kavro-upscale", [this, image = std::move(image), choice, added, once, cancellation,
                                               posted = std::move(posted)]() mutable {
            // A quit cancels it; one that began already cancels it here.
            const auto tracking = BackgroundWork::track(cancellation);
            if (cancellation.isCancelled())
                return;
            try {
                once->deliver(added ? performUpscale(image, *added, cancellation, posted)
                                    : performUpscale(image, choice, cancellation, posted));
            } catch (const std::exception& error) {
                consoleLog(std::string("Error handling image request: ") + error.what());
            } catch (...) {
                consoleLog("Error handling image request");
            }
            // Anything not delivered above completes with no image when `once` goes.
        });
    } catch (const std::exception& error) {
        consoleLog(std::string("Error handling image request: ") + error.what());
        // `once` completes with no image as it goes.
    }
}

void Upscaler::releaseModels()
{
    std::lock_guard lock(modelInitialization_);
    cachedGeneralUpscaler_.reset();
    cachedAnimeUpscaler_.reset();
    cachedAddedUpscaler_.reset();
    cachedAddedSource_.clear();
}

std::shared_ptr<const ImageToImageModel> Upscaler::loadUpscalerModel(UpscalerModel choice)
{
    std::lock_guard lock(modelInitialization_);
    auto& chosen = choice == UpscalerModel::general ? cachedGeneralUpscaler_ : cachedAnimeUpscaler_;
    auto& other = choice == UpscalerModel::general ? cachedAnimeUpscaler_ : cachedGeneralUpscaler_;
    other.reset();
    cachedAddedUpscaler_.reset();
    cachedAddedSource_.clear();
    if (chosen)
        return chosen;
    const auto folder = bundledModelPath(bundledModelsFolder_,
                                         choice == UpscalerModel::general ? generalUpscalerModelName : animeUpscalerModelName);
    try {
        ++modelLoads_;
        chosen = ImageToImageModel::load(folder, tiling, {}, windowsFolder_);
    } catch (const std::exception& error) {
        consoleLog("Model initialization failed: " + folder.string() + ": " + error.what());
        return nullptr;
    }
    return chosen;
}

ImageHandle Upscaler::performUpscale(const ImageHandle& image, UpscalerModel choice,
                                     const StableDiffusion::CancellationToken& cancellation, const Progress& progress)
{
    const auto model = loadUpscalerModel(choice);
    if (cancellation.isCancelled())
        return nullptr;
    if (!model || !image || image->isNull())
        return nullptr;
    const auto target = upscaleTargetSize(image->width(), image->height());
    if (!target) {
        consoleLog("Error handling image request: the image is too narrow to upscale");
        return nullptr;
    }
    // The model is ready: the windows are known before the first one runs.
    if (progress)
        progress(0, model->tileCount());
    QImage upscaled;
    try {
        upscaled = model->predict(*image, cancellation, progress);
        if (upscaled.isNull())
            return nullptr;  // cancelled
    } catch (const std::exception& error) {
        consoleLog(std::string("Error handling image request: ") + error.what());
        return nullptr;
    }
    consoleLog("GOT UPSCALED");
    if (target->width() != target->height()) {
        const QRect crop((outputSide - target->width()) / 2, (outputSide - target->height()) / 2, target->width(), target->height());
        if (upscaled.rect().contains(crop))
            upscaled = upscaled.copy(crop);
        else
            consoleLog("Failed to crop image");
    }
    // The enlarged image keeps its source's recipe, at the size it has now.
    if (const QString recipe = upscaledRecipe(image->text(parametersKey), upscaled.size(),
                                              choice == UpscalerModel::general ? QStringLiteral("Real-ESRGAN")
                                                                               : QStringLiteral("Real-ESRGAN (Anime)"));
        !recipe.isEmpty())
        upscaled.setText(parametersKey, recipe);
    return makeImageHandle(std::move(upscaled));
}

std::shared_ptr<const UpscalerNetwork> Upscaler::loadAddedUpscaler(const UpscalerLibrary::Entry& added)
{
    std::lock_guard lock(modelInitialization_);
    cachedGeneralUpscaler_.reset();
    cachedAnimeUpscaler_.reset();
    const std::string source = added.file.string() + "\n" + UpscalerLibrary::fileStamp(added.file);
    if (cachedAddedUpscaler_ && cachedAddedSource_ == source)
        return cachedAddedUpscaler_;
    cachedAddedUpscaler_.reset();
    if (!library_)
        throw std::runtime_error("No upscalers were added");
    ++modelLoads_;
    cachedAddedUpscaler_ = UpscalerNetwork::load(library_->modelFolder(added));
    cachedAddedSource_ = source;
    return cachedAddedUpscaler_;
}

ImageHandle Upscaler::performUpscale(const ImageHandle& image, const UpscalerLibrary::Entry& added,
                                     const StableDiffusion::CancellationToken& cancellation, const Progress& progress)
{
    if (!image || image->isNull())
        throw std::runtime_error("There is no image to upscale");
    std::shared_ptr<const UpscalerNetwork> network;
    try {
        network = loadAddedUpscaler(added);
    } catch (const std::exception& error) {
        throw std::runtime_error("The upscaler \"" + added.name.toStdString() + "\" cannot be loaded: " + error.what());
    }
    if (cancellation.isCancelled())
        return nullptr;
    if (progress)
        progress(0, network->tileCount(image->width(), image->height()));
    QImage upscaled = network->predict(*image, cancellation, progress);
    if (upscaled.isNull())
        return nullptr;  // cancelled
    if (const QString recipe = upscaledRecipe(image->text(parametersKey), upscaled.size(), added.name); !recipe.isEmpty())
        upscaled.setText(parametersKey, recipe);
    return makeImageHandle(std::move(upscaled));
}

}  // namespace Kavro
