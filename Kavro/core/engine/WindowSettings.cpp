/*
 * Turns the values a GenerationContext holds into a request ready to run, in two stages.
 * windowSettings only reads the controls and refuses numbers that cannot become a count or a seed;
 * windowRequest then has those settings clamped, builds the request from them and fills in what
 * needs the window's libraries: LoRAs, the VAE and the ControlNets. Clamping has to come before
 * the request is built, and the libraries' picks after it, since they overwrite fields of the
 * request. Nothing is kept here between calls.
 */
#include "core/engine/WindowSettings.h"

#include "core/common/NumberText.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/LoRAPrompt.h"
#include "core/engine/ResultStores.h"
#include "core/engine/VAELibrary.h"
#include "core/request/ModelDefaults.h"
#include "core/request/RangePolicy.h"
#include "core/request/RequestPreparation.h"
#include "core/request/SamplingRanges.h"
#include "core/request/SettingsRequest.h"

#include <cmath>
#include <limits>
#include <set>

namespace Kavro {

namespace {

// Held as a double so that a value can be compared with it before the cast to int: casting a
// floating value beyond int's range is undefined.
constexpr double largestCount = std::numeric_limits<int>::max();

// Returns a copy of the model's record, so callers need not keep the package; none while no
// package is loaded.
std::optional<ModelInfo> windowModel(const GenerationContext& controls)
{
    if (const auto package = controls.loadedPackage())
        return package->model;
    return std::nullopt;
}

// Negative (or not a number) asks for a random seed; there is no 32-bit seed at 2^32 or above.
std::optional<std::uint32_t> seedOf(double seed)
{
    // NaN needs its own test: it compares false with any number, so it would slip past both range
    // checks to the cast below.
    if (std::isnan(seed) || seed < 0)
        return std::nullopt;
    if (seed > SamplingRanges::seedMaximum)
        throw GenerationRequestError("The seed " + doubleText(seed) + " is beyond the largest seed, " +
                                     std::to_string(SamplingRanges::seedMaximum));
    // The cast drops a fraction: 42.9 gives seed 42.
    return static_cast<std::uint32_t>(seed);
}

// Rounds up, so 20.2 becomes 21 steps and 0.3 becomes 1, while 0, NaN and infinity are refused.
int stepsOf(float value)
{
    const double steps = std::ceil(static_cast<double>(value));
    if (!std::isfinite(steps) || steps < 1 || steps > largestCount)
        throw GenerationRequestError("The step count " + floatText(value) + " is not a whole number of at least 1");
    return static_cast<int>(steps);
}

int previewsOf(double previews)
{
    // Negative infinity is refused here too, before the last line turns other negative counts into
    // 0; 2.9 previews become 2.
    if (!std::isfinite(previews) || previews > largestCount)
        throw GenerationRequestError("The number of previews " + doubleText(previews) + " is not a count");
    return previews < 0 ? 0 : static_cast<int>(previews);
}

// The LoRAs switched on in the library, less those the prompt's tags name (the tag's weight wins).
std::vector<LoRAUse> libraryLoRAs(const LoRALibrary& library, const QString& prompt)
{
    std::set<QString> tagged;
    for (const PromptLoRA& lora : takeLoRATags(prompt).loras)
        tagged.insert(lora.name);
    // With no tags passed in, the choice holds what the library itself has switched on; the tagged
    // ones are skipped below.
    const LoRALibrary::Choice on = library.choose({});
    std::vector<LoRAUse> loras;
    // hashes gives the name and loras the weight at the same index, so the walk stops at the
    // shorter list.
    for (std::size_t i = 0; i < on.hashes.size() && i < on.loras.size(); ++i)
        if (!tagged.contains(on.hashes[i].name))
            loras.push_back({on.hashes[i].name, on.loras[i].weight});
    return loras;
}

// Pairs the library's choice for the loaded model's family with the images in the window's
// records, by index. The list is empty without a library or a pipeline, and for an SD3 model.
std::vector<ControlNetUse> libraryControlNets(const GenerationContext& controls)
{
    const Pipeline* pipeline = controls.pipeline().get();
    if (!controls.controlNetLibrary() || !pipeline || pipeline->modelKind() == PipelineModelKind::sd3)
        return {};
    const ControlNetLibrary::Choice choice = controls.controlNetLibrary()->choose(pipeline->modelFamily());
    const std::vector<SDControlNet> records = controls.currentControlNets();
    std::vector<ControlNetUse> uses;
    for (std::size_t i = 0; i < choice.names.size() && i < choice.guidance.size(); ++i) {
        const auto& guidance = choice.guidance[i];
        ControlNetUse use;
        use.name = QString::fromStdString(choice.names[i]);
        // A ControlNet with no record at its index, or no image selected there, is still listed,
        // just without an image.
        if (i < records.size() && records[i].selectedImage())
            use.image = *records[i].selectedImage();
        use.weight = guidance.conditioningScale;
        use.guidanceStart = guidance.guidanceStart;
        use.guidanceEnd = guidance.guidanceEnd;
        use.preprocessor = guidance.controlImage.preprocessor;
        use.resizeMode = guidance.controlImage.resizeMode;
        uses.push_back(std::move(use));
    }
    return uses;
}

}  // namespace

GenerationSettings windowSettings(const GenerationContext& controls)
{
    GenerationSettings settings;
    const std::optional<ModelInfo> model = windowModel(controls);
    if (model)
        settings.model = QString::fromStdString(model->modelId);
    settings.prompt = controls.positivePrompt();
    settings.stylePrompt = controls.stylePrompt();
    settings.negativePrompt = controls.negativePrompt();
    settings.steps = stepsOf(controls.steps());
    settings.guidanceScale = controls.guidanceScale();
    settings.seed = seedOf(controls.seed());
    settings.scheduler = controls.scheduler();
    settings.spacing = controls.timeStepSpacing();
    settings.clipSkip = controls.clipSkip();
    // The VAE chosen for the loaded model, when one was; its own otherwise.
    settings.vae = QString();
    // The choice is looked up by model id, so the VAE stays empty while no model is loaded.
    if (controls.vaeLibrary() && model)
        settings.vae = controls.vaeLibrary()->chosenFor(QString::fromStdString(model->modelId));
    // A side left to the model is the loaded model's own side: settings name whole sizes.
    if (const int width = controls.imageWidth(), height = controls.imageHeight(); width > 0 || height > 0) {
        // With a native size of 512 x 512, a width of 768 and a height of 0 give 768 x 512.
        // Without a native size the open side stays 0; with both sides open the size is not set at
        // all.
        const std::optional<QSize> own = controls.pipeline() ? controls.pipeline()->nativeImageSize() : std::nullopt;
        settings.size = QSize(width > 0 ? width : own ? own->width() : 0, height > 0 ? height : own ? own->height() : 0);
    }
    if (controls.loraLibrary())
        settings.loras = libraryLoRAs(*controls.loraLibrary(), settings.prompt);
    // A mask is passed on only together with a starting image.
    if (controls.startingImage()) {
        settings.startingImage = *controls.startingImage();
        if (controls.maskImage())
            settings.maskImage = *controls.maskImage();
    }
    settings.strength = controls.strength();
    settings.maskBlur = controls.maskBlur();
    settings.onlyMasked = controls.onlyMasked();
    settings.controlNets = libraryControlNets(controls);
    if (controls.hiresFix())
        settings.hires = controls.hiresSettings();
    // Animation and real-time generation make one picture at a time.
    if (controls.animationIsOn() || controls.toolState().realTimeGenerationIsOn()) {
        // The number in the controls is not read here, so a bad one is not refused either.
        settings.imageCount = 1;
    } else {
        const qint64 count = controls.numberOfImages();
        if (count < 1 || count > largestCount)
            throw GenerationRequestError("The number of images " + std::to_string(count) + " is not at least 1");
        settings.imageCount = static_cast<int>(count);
    }
    settings.previews = previewsOf(controls.previews());
    settings.tinyFinalDecode = controls.tinyFinalDecode();
    settings.disableSafety = controls.disableSafety();
    return settings;
}

PreparedRequest windowRequest(const GenerationContext& controls)
{
    GenerationSettings settings = windowSettings(controls);
    const std::optional<ModelInfo> model = windowModel(controls);
    const ModelDefaults defaults = model ? defaultsForModel(*model) : plainModelDefaults;
    // Judging comes first because settingsRequest builds from the values as they stand: one
    // clamped later would not reach the request.
    const QStringList notices = judgeSettings(settings, defaults, RangePolicy::clamp);
    AppRunSettings app;
    app.promptWeighting = controls.promptWeighting();
    app.tinyFinalDecode = controls.tinyFinalDecode();
    app.disableSafety = controls.disableSafety();
    GenerationRequest request = settingsRequest(settings, defaults, app);

    // The LoRAs switched on in the library and those the prompt's tags name.
    const std::vector<PromptLoRA> tagged = takeLoRATags(settings.prompt).loras;
    const LoRALibrary* loras = controls.loraLibrary();
    const LoRALibrary::Choice chosen = loras ? loras->choose(tagged) : LoRALibrary::Choice{};
    QStringList unknown = chosen.unknown;
    // Without a library no tag can be resolved, so each tagged name counts as unknown.
    if (!loras)
        for (const PromptLoRA& lora : tagged)
            unknown.push_back(lora.name);
    if (!unknown.isEmpty())
        throw GenerationRequestError("The prompt names a LoRA that has not been added: \"" +
                                     unknown.join(QStringLiteral("\", \"")).toStdString() + "\". Add it with Add LoRA… first.");
    // This choice was made with the tags, so it replaces the list in settings.loras, which left
    // the tagged LoRAs out.
    request.loras = chosen.loras;
    request.loraHashes = chosen.hashes;

    if (const QString vae = settings.vae.value_or(QString()); !vae.isEmpty() && controls.vaeLibrary() && controls.pipeline()) {
        try {
            request.autoencoder = controls.vaeLibrary()->load(vae, controls.pipeline()->modelKind());
        } catch (const VAEChoiceError& error) {
            // Rethrown as the error type this function promises, with the text for the user
            // unchanged.
            throw GenerationRequestError(error.what());
        }
        // load has thrown by now for a name the library does not know, so there is an entry to
        // read.
        const auto entry = controls.vaeLibrary()->entry(vae);
        request.vae = {entry->source.isEmpty() ? entry->name : entry->source, entry->hash};
    }

    if (controls.controlNetLibrary())
        controls.chooseControlNets(request);
    else
        controls.controlNetInputImages(request.controlNetImages);
    PreparedRequest prepared = prepareRequest(std::move(request), RangePolicy::clamp);
    // Notices from judging the settings go before those of the preparation step.
    prepared.notices = notices + prepared.notices;
    return prepared;
}

}  // namespace Kavro
