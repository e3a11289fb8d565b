#include "headless/HeadlessJob.h"

#include "core/request/ModelDefaults.h"
#include "core/request/RequestPreparation.h"
#include "core/request/SamplingRanges.h"
#include "core/request/SettingsRequest.h"
#include "core/engine/LoRAPrompt.h"
#include "core/recipes/ImageRecipe.h"
#include "core/recipes/RunRecipe.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <set>

namespace Kavro {

namespace {


[[noreturn]] void refuse(const QString& text) { throw HeadlessError(text.toStdString()); }

// The LCM sampler needs an LCM model or an LCM LoRA that is on.
bool allowsLCMSampler(const ModelInfo& model, const std::vector<LoRAUse>& loras)
{
    return Kavro::allowsLCMSampler(&model, std::any_of(loras.begin(), loras.end(), [](const LoRAUse& lora) {
                                       return lora.weight != 0.0 && LoRALibrary::isLCMLoRA(lora.name);
                                   }));
}

// The LoRAs of the prompt's tags, then the job's own; a name given twice takes its last weight.
std::vector<LoRAUse> lorasOf(const std::vector<PromptLoRA>& tagged, const std::vector<LoRAUse>& given)
{
    std::vector<LoRAUse> loras;
    const auto add = [&](const QString& name, double weight) {
        for (LoRAUse& lora : loras)
            if (lora.name.compare(name, Qt::CaseInsensitive) == 0) {
                lora.weight = weight;
                return;
            }
        loras.push_back({name, weight});
    };
    for (const PromptLoRA& lora : tagged)
        add(lora.name, lora.weight);
    for (const LoRAUse& lora : given)
        add(lora.name, lora.weight);
    return loras;
}

}  // namespace

PreparedJob prepareJob(const GenerationSettings& asked, const HeadlessCatalogue& catalogue, RangePolicy policy)
{
    if (asked.model.trimmed().isEmpty())
        refuse(QStringLiteral("No model is named: name one of the installed models"));
    PreparedJob prepared;
    prepared.model = catalogue.requireModel(asked.model);
    const ModelInfo& model = prepared.model.model;
    const ModelDefaults defaults = defaultsForModel(model);
    const AppRunSettings app = catalogue.runSettings();
    GenerationRequest& request = prepared.request;
    QStringList& notices = prepared.notices;
    // The values within their ranges, by the door's policy.
    GenerationSettings job = asked;
    try {
        notices << judgeSettings(job, defaults, policy);
    } catch (const GenerationRequestError& error) {
        throw HeadlessError(error.what());
    }

    // `<lora:NAME:WEIGHT>` tags turn LoRAs on; the request takes them out of the prompt.
    const std::vector<LoRAUse> loras = lorasOf(takeLoRATags(job.prompt).loras, job.loras);
    std::vector<StableDiffusion::LoRA> loraFiles;
    std::vector<NamedHash> loraHashes;
    for (const LoRAUse& use : loras) {
        const LoRALibrary::Entry entry = catalogue.requireLoRA(use.name);
        if (!entry.problem.isEmpty())
            refuse(QStringLiteral("The LoRA \"%1\" cannot be used: %2").arg(entry.name, entry.problem));
        if (!std::isfinite(use.weight))
            refuse(QStringLiteral("The LoRA \"%1\" has no usable weight").arg(entry.name));
        if (use.weight == 0.0)
            continue;
        loraFiles.push_back({entry.file, use.weight});
        loraHashes.push_back({entry.name, entry.hash});
    }

    // The sampler only where the model runs it; unset, the one the app chooses as the model loads.
    if (job.scheduler) {
        if (model.isSD3 || model.isSD3XL) {
            notices << QStringLiteral("An SD3 model runs its own sampler: %1 is not used").arg(samplerLabel(*job.scheduler));
            job.scheduler.reset();
        } else if (*job.scheduler == StableDiffusionScheduler::lcmScheduler && !allowsLCMSampler(model, loras)) {
            refuse(QStringLiteral("The LCM sampler runs only with an LCM model or an LCM LoRA"));
        } else if (*job.scheduler == StableDiffusionScheduler::discreteFlowScheduler) {
            refuse(QStringLiteral("The Discrete Flow sampler runs only with SD3 models"));
        }
    }
    request = settingsRequest(job, defaults, app);
    request.loras = std::move(loraFiles);
    request.loraHashes = std::move(loraHashes);
    // The VAE the job names, else the one the app runs the model with.
    if (const QString vae = job.vae.value_or(catalogue.chosenVAE(prepared.model)); !vae.trimmed().isEmpty()) {
        const VAELibrary library(catalogue.paths().vaeFolder());
        try {
            request.autoencoder = library.load(vae, prepared.model.kind);
        } catch (const VAEChoiceError& error) {
            refuse(QString::fromUtf8(error.what()));
        }
        const auto entry = library.entry(vae);
        request.vae = {entry->source.isEmpty() ? entry->name : entry->source, entry->hash};
    }

    if (job.size && (job.size->width() < 1 || job.size->height() < 1))
        refuse(QStringLiteral("The image size %1x%2 is not a size").arg(job.size->width()).arg(job.size->height()));

    // A starting image, and what of it is repainted.
    if (!job.maskImage.isNull() && job.startingImage.isNull())
        refuse(QStringLiteral("A mask repaints part of a starting image: give the starting image too"));
    // The run takes the picture's size, fitted to the model, as the app's guide image does.
    if (!job.startingImage.isNull() && job.size && *job.size != job.startingImage.size() && !job.onlyMasked)
        notices << QStringLiteral("A run from a starting image takes the image's size: %1x%2 is not used")
                       .arg(job.size->width())
                       .arg(job.size->height());

    // ControlNets steer SD 1.x, 2.x and XL models, each one of its family.
    if (!job.controlNets.empty()) {
        if (prepared.model.kind == PipelineModelKind::sd3)
            refuse(QStringLiteral("ControlNets run only with Stable Diffusion 1.x, 2.x and XL models; \"%1\" is not one")
                       .arg(prepared.model.name));
        const QString family = ControlNetLibrary::modelFamily(prepared.model.folder);
        std::vector<ControlNetLibrary::Entry> chosen;
        std::set<QString> named;
        for (const ControlNetUse& use : job.controlNets) {
            ControlNetLibrary::Entry entry = catalogue.requireControlNet(use.name);
            if (!named.insert(entry.name).second)
                refuse(QStringLiteral("The ControlNet \"%1\" is named twice").arg(entry.name));
            if (const QString misfit = ControlNetLibrary::misfit(entry, family); !misfit.isEmpty())
                refuse(QStringLiteral("The ControlNet \"%1\" does not fit the model \"%2\": %3")
                           .arg(entry.name, prepared.model.name, misfit));
            if (use.image.isNull())
                refuse(QStringLiteral("The ControlNet \"%1\" has no control image").arg(entry.name));
            ControlNetLibrary::Settings& settings = entry.settings;
            settings.enabled = true;
            if (use.weight)
                settings.weight = *use.weight;
            if (use.guidanceStart)
                settings.guidanceStart = *use.guidanceStart;
            if (use.guidanceEnd)
                settings.guidanceEnd = *use.guidanceEnd;
            if (use.preprocessor)
                settings.preprocessor = *use.preprocessor;
            if (use.resizeMode)
                settings.resizeMode = *use.resizeMode;
            chosen.push_back(entry);
            request.controlNetImages.push_back(makeImageHandle(use.image));
        }
        ControlNetLibrary::Choice choice = ControlNetLibrary::choiceOf(chosen);
        request.controlNetNames = std::move(choice.names);
        request.controlNetGuidance = std::move(choice.guidance);
        request.controlNetRecipe = std::move(choice.recipe);
    }

    if (job.hires) {
        const HiresSettings& hires = *job.hires;
        if (!isKnownHiresUpscaler(hires.upscaler) && !catalogue.upscaler(hires.upscaler))
            refuse(QStringLiteral("No hires upscaler is named \"%1\"").arg(hires.upscaler));
        if (!latentUpscaleNamed(hires.upscaler))
            catalogue.requireUpscaler(hires.upscaler);
    }
    prepared.seedsFollowOn = job.seedsFollowOn;
    try {
        PreparedRequest fitted = prepareRequest(std::move(request), policy);
        request = std::move(fitted.request);
        notices << fitted.notices;
    } catch (const GenerationRequestError& error) {
        throw HeadlessError(error.what());
    }
    return prepared;
}

RecipeJob jobFromRecipe(const GenerationParameters& parameters, const HeadlessCatalogue& catalogue)
{
    // A hires upscaler the user added replays with it, as the bundled ones do.
    RecipeSettings recipe = recipeSettings(parameters, [&](const QString& name) { return catalogue.upscaler(name).has_value(); });
    std::vector<NamedHash> loras;
    for (const auto& entry : catalogue.loras())
        loras.push_back({entry.name, entry.hash});
    std::vector<NamedHash> embeddings;
    for (const auto& embedding : catalogue.embeddings())
        embeddings.push_back({embedding.name, embedding.hash});
    // LoRAs and embeddings installed under other names but with the recipe's hashes are renamed
    // in the prompts; those not installed at all are said.
    matchInstalledFiles(recipe, loras, embeddings);

    RecipeJob read;
    read.notices = recipe.notes;
    GenerationSettings& job = read.job;
    job = recipe;
    // The sampler only where the model below runs it.
    job.scheduler.reset();

    // The model: one installed with the recipe's hash, else one of its name.
    if (!recipe.modelName.isEmpty() || !recipe.modelHash.isEmpty()) {
        const auto models = catalogue.models();
        const InstalledModel* found = nullptr;
        for (const InstalledModel& model : models)
            if (!found && recipeHashNames(recipe.modelHash, model.hash))
                found = &model;
        for (const InstalledModel& model : models)
            if (!found && !recipe.modelName.isEmpty() &&
                (recipe.modelName.compare(model.name, Qt::CaseInsensitive) == 0 ||
                 recipe.modelName.compare(QString::fromStdString(model.model.modelId), Qt::CaseInsensitive) == 0))
                found = &model;
        if (found)
            job.model = found->name;
        else
            read.notices << QStringLiteral("The recipe's model \"%1\" is not installed; import it to match the recipe")
                                .arg(recipe.modelName.isEmpty() ? recipe.modelHash : recipe.modelName);
    }

    // The VAE: one added with the recipe's hash, else one of its name; a recipe that names none was
    // decoded by its model's own.
    job.vae = QString();
    if (!recipe.vaeName.isEmpty() || !recipe.vaeHash.isEmpty()) {
        const VAELibrary vaes(catalogue.paths().vaeFolder());
        auto found = vaes.entryWithHash(recipe.vaeHash);
        if (!found)
            found = vaes.entry(recipe.vaeName);
        if (found)
            job.vae = found->name;
        else
            read.notices << QStringLiteral("The recipe's VAE \"%1\" has not been added: the model's own decodes; add it to match the recipe")
                                .arg(recipe.vaeName.isEmpty() ? recipe.vaeHash : recipe.vaeName);
    }

    if (recipe.scheduler) {
        const std::optional<InstalledModel> model = job.model.isEmpty() ? std::nullopt : catalogue.model(job.model);
        std::vector<LoRAUse> tagged;
        for (const PromptLoRA& lora : takeLoRATags(job.prompt).loras)
            tagged.push_back({lora.name, lora.weight});
        if (*recipe.scheduler == StableDiffusionScheduler::lcmScheduler && !(model && allowsLCMSampler(model->model, tagged)))
            read.notices << QStringLiteral("The LCM sampler runs only with an LCM model or an LCM LoRA");
        else if (!(model && (model->model.isSD3 || model->model.isSD3XL)))
            job.scheduler = recipe.scheduler;
    }
    for (const ControlNetRecipeUnit& unit : recipe.controlNetUnits)
        read.notices << QStringLiteral("The recipe's ControlNet \"%1\" needs its control image, which the picture does not carry")
                            .arg(unit.model);

    // A masked run's mask settings, for a mask given beside the recipe.
    if (const auto blur = parameters.value(QStringLiteral("Mask blur")); blur && blur->toInt() >= 0)
        job.maskBlur = blur->toInt();
    if (const auto area = parameters.value(QStringLiteral("Inpaint area")))
        job.onlyMasked = area->compare(QLatin1String("Only masked"), Qt::CaseInsensitive) == 0;
    // Every other value the recipe holds sets nothing here, and is said.
    static const QStringList taken = {
        QStringLiteral("Steps"), QStringLiteral("CFG scale"), QStringLiteral("Seed"), QStringLiteral("Sampler"),
        QStringLiteral("Schedule type"), QStringLiteral("Denoising strength"), QStringLiteral("Size"), QStringLiteral("Model"),
        QStringLiteral("Model hash"), QStringLiteral("Lora hashes"), QStringLiteral("TI hashes"), QStringLiteral("Hires upscale"),
        QStringLiteral("Hires resize"), QStringLiteral("Hires steps"), QStringLiteral("Hires upscaler"),
        QStringLiteral("Mask blur"), QStringLiteral("Inpaint area"), QStringLiteral("Clip skip"),
        QStringLiteral("VAE"), QStringLiteral("VAE hash"),
        // What made the picture, not how.
        QStringLiteral("Version"), QStringLiteral("Postprocess upscaler")};
    static const QRegularExpression controlNet(QStringLiteral("^ControlNet \\d+$"));
    for (const auto& [key, value] : parameters.settings) {
        if (taken.contains(key) || controlNet.match(key).hasMatch())
            continue;
        read.notices << QStringLiteral("The recipe's \"%1: %2\" is not applied").arg(key, value);
    }
    // A recipe's values come from wherever the picture was made: each is brought into its range here.
    const std::optional<InstalledModel> model = job.model.isEmpty() ? std::nullopt : catalogue.model(job.model);
    try {
        read.notices << judgeSettings(job, model ? defaultsForModel(model->model) : plainModelDefaults, RangePolicy::clamp);
    } catch (const GenerationRequestError& error) {
        throw HeadlessError(error.what());
    }
    return read;
}

RecipeJob jobFromRecipePng(const QByteArray& png, const HeadlessCatalogue& catalogue)
{
    const ImageRecipe read = recipeOfPng(png);
    if (!read.parameters)
        throw HeadlessError((read.notes.isEmpty() ? QStringLiteral("The image carries no generation parameters")
                                                  : read.notes.join(QStringLiteral("; ")))
                                .toStdString());
    RecipeJob job = jobFromRecipe(*read.parameters, catalogue);
    job.notices = read.notes + job.notices;
    return job;
}

}  // namespace Kavro
