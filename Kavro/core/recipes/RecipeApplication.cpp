#include "core/recipes/RecipeApplication.h"

#include "core/engine/ImageHelpers.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/LoRAPrompt.h"
#include "core/request/SamplingRanges.h"
#include "core/engine/SizeRule.h"
#include "core/recipes/ControlNetRecipe.h"

#include <algorithm>
#include <set>

namespace Kavro {
namespace {

// The recipe's ControlNets among those added (by hash, then name) switched on with its settings;
// the others that are on, off.
void applyControlNets(const std::vector<AddedControlNet>& added, const std::vector<ControlNetRecipeUnit>& units,
                      const RecipeSurroundings& surroundings, RecipeApplication& application)
{
    RecipeRestore& restore = application.restore;
    std::vector<NamedHash> installed;
    for (const auto& entry : added)
        installed.push_back({entry.name, entry.hash});
    const ControlNetRecipeMatch match = matchInstalledControlNets(units, installed);
    QStringList missing;
    for (const QString& name : match.missing)
        missing << QStringLiteral("The ControlNet %1 is not added; add it with Add ControlNet… to match the recipe").arg(name);
    addBoundedNotes(restore.notApplied, missing, QStringLiteral("%1 more ControlNets of the recipe are not added"));
    std::set<QString> used;
    for (const auto& unit : match.installed) {
        auto entry = std::find_if(added.begin(), added.end(), [&](const auto& e) { return e.name == unit.model; });
        if (entry == added.end() || !used.insert(unit.model).second)
            continue;
        ControlNetLibrary::Settings settings = entry->settings;
        settings.enabled = true;
        settings.weight = unit.weight;
        settings.guidanceStart = unit.guidanceStart;
        settings.guidanceEnd = unit.guidanceEnd;
        if (const auto mode = StableDiffusion::controlImageResizeModeNamed(unit.resizeMode.toStdString()))
            settings.resizeMode = *mode;
        if (const auto preprocessor = StableDiffusion::controlPreprocessorNamed(unit.module.toStdString())) {
            settings.preprocessor = *preprocessor;
        } else {
            // Preprocessors that need models of their own (depth, pose) have none here.
            settings.preprocessor = StableDiffusion::ControlPreprocessor::none;
            restore.notApplied << QStringLiteral("The ControlNet \"%1\" was prepared by \"%2\", which Kavro does not have: "
                                                 "its preprocessor is None, so choose a control image already prepared")
                                      .arg(unit.model, unit.module);
        }
        if (unit.thresholdA)
            settings.lowThreshold = *unit.thresholdA;
        if (unit.thresholdB)
            settings.highThreshold = *unit.thresholdB;
        application.controlNets.emplace_back(unit.model, settings);
        restore.settingsApplied = true;
        if (!surroundings.hasControlImage || !surroundings.hasControlImage(unit.model))
            restore.notApplied << QStringLiteral("The ControlNet \"%1\" has no control image yet: choose one before you generate")
                                      .arg(unit.model);
    }
    // The recipe was made with only these: others that are on go off, which stays.
    for (const auto& entry : added) {
        if (!entry.settings.enabled || used.count(entry.name))
            continue;
        ControlNetLibrary::Settings settings = entry.settings;
        settings.enabled = false;
        application.controlNets.emplace_back(entry.name, settings);
        restore.changed << QStringLiteral("The ControlNet \"%1\" is now off, as the recipe does not use it").arg(entry.name);
    }
}

const ModelInfo* catalogueEntry(const ModelListSnapshot& models, const std::string& modelId)
{
    if (!models)
        return nullptr;
    for (const ModelInfo& model : *models)
        if (model.modelId == modelId)
            return &model;
    return nullptr;
}

struct RecipeModel {
    std::optional<ModelInfo> entry;
    bool byHash = false;
};

// The installed model a recipe names, by its hash first and then by name.
RecipeModel recipeModel(const RecipeSurroundings& surroundings, const QString& hash, const QString& name)
{
    const ModelListSnapshot& models = surroundings.models;
    if (!models)
        return {};
    const std::string selectedId = surroundings.selectedModel ? surroundings.selectedModel->modelId : std::string();
    // The selected model first among equals: one checkpoint may be installed twice.
    std::vector<const ModelInfo*> candidates;
    for (const ModelInfo& model : *models)
        candidates.insert(model.modelId == selectedId ? candidates.begin() : candidates.end(), &model);
    if (!hash.isEmpty() && surroundings.modelHash)
        for (const ModelInfo* model : candidates)
            if (recipeHashNames(hash, surroundings.modelHash(*model)))
                return {*model, true};
    if (!name.isEmpty())
        for (const ModelInfo* model : candidates)
            if (name.compare(QString::fromStdString(model->modelShortName), Qt::CaseInsensitive) == 0 ||
                name.compare(QString::fromStdString(model->modelId), Qt::CaseInsensitive) == 0)
                return {*model, false};
    return {};
}

QString shownName(const ModelInfo& model)
{
    return QString::fromStdString(model.modelShortName.empty() ? model.modelId : model.modelShortName);
}

}  // namespace

RecipeApplication recipeApplication(const RecipeSettings& read, const RecipeControls& controls,
                                    const RecipeSurroundings& surroundings)
{
    RecipeApplication application;
    RecipeRestore& restore = application.restore;
    RecipeSettings recipe = read;
    // A LoRA added under the recipe's name but from another file is used all the same: said.
    QStringList otherFiles;
    for (const NamedHash& wanted : recipe.loraHashes)
        for (const NamedHash& added : surroundings.loras)
            if (added.name == wanted.name && wanted.hash.size() >= 8 && !added.hash.isEmpty() &&
                !added.hash.startsWith(wanted.hash, Qt::CaseInsensitive))
                otherFiles << QStringLiteral("The LoRA \"%1\" added here is another file than the recipe's (%2), so "
                                             "its pictures may differ")
                                  .arg(wanted.name, wanted.hash);
    matchInstalledFiles(recipe, surroundings.loras, surroundings.embeddings);
    QStringList& notApplied = restore.notApplied;
    notApplied = recipe.notes + otherFiles;
    if (surroundings.controlNetsUnreadable) {
        notApplied << QStringLiteral("The ControlNets could not be set: %1").arg(*surroundings.controlNetsUnreadable);
    } else if (surroundings.controlNets) {
        applyControlNets(*surroundings.controlNets, recipe.controlNetUnits, surroundings, application);
    } else {
        QStringList missing;
        for (const auto& unit : recipe.controlNetUnits)
            missing << QStringLiteral("The ControlNet %1 is not added").arg(unit.model);
        addBoundedNotes(notApplied, missing, QStringLiteral("%1 more ControlNets of the recipe are not added"));
    }

    application.prompt = recipe.prompt;
    application.negativePrompt = recipe.negativePrompt.value_or(QString());
    restore.promptApplied = true;
    // The recipe ran with the LoRAs its prompt names and no others: one left on in the list would
    // run too, unseen in the recipe, so it goes off, which stays.
    const std::vector<PromptLoRA> named = takeLoRATags(application.prompt).loras;
    bool lcmLoRAStaysOn = false;
    for (const QString& on : surroundings.lorasOn) {
        const bool inPrompt = std::any_of(named.begin(), named.end(), [&](const PromptLoRA& lora) {
            return lora.name.compare(on, Qt::CaseInsensitive) == 0;
        });
        if (inPrompt) {
            lcmLoRAStaysOn = lcmLoRAStaysOn || LoRALibrary::isLCMLoRA(on);
            continue;
        }
        application.lorasOff << on;
        restore.changed << QStringLiteral("The LoRA \"%1\" is now off, as the recipe does not use it").arg(on);
    }

    const std::optional<ModelInfo>& selected = surroundings.selectedModel;
    if (recipe.scheduler) {
        const ModelInfo* entry = selected ? catalogueEntry(surroundings.models, selected->modelId) : nullptr;
        // The prompt that runs is the recipe's, with the LoRAs it names.
        const bool lcmLoRAAttached = LoRALibrary::promptNamesLCMLoRA(recipe.prompt) || lcmLoRAStaysOn;
        if (*recipe.scheduler != StableDiffusionScheduler::lcmScheduler || allowsLCMSampler(entry, lcmLoRAAttached)) {
            application.scheduler = *recipe.scheduler;
            restore.settingsApplied = true;
        } else {
            notApplied << QStringLiteral("The LCM sampler runs only with an LCM model or an LCM LoRA");
        }
    }
    if (recipe.spacing) {
        application.spacing = *recipe.spacing;
        restore.settingsApplied = true;
    }
    // Numbers go in as the controls allow them, for the sampler now chosen.
    const bool lcm = application.scheduler.value_or(controls.scheduler) == StableDiffusionScheduler::lcmScheduler;
    const auto clamped = [&](const char* name, double value, const QString& text, double minimum, double maximum) {
        const double fitted = std::clamp(value, minimum, maximum);
        if (fitted != value)
            notApplied << QStringLiteral("%1 %2 is beyond what the control allows: set to %3")
                              .arg(QString::fromLatin1(name), text, QString::number(fitted));
        restore.settingsApplied = true;
        return fitted;
    };
    // A recipe that names no VAE was decoded by its model's own.
    if (surroundings.vaes && selected) {
        if (recipe.vaeName.isEmpty() && recipe.vaeHash.isEmpty()) {
            application.vae = QString();
        } else {
            const auto& added = *surroundings.vaes;
            auto found = std::find_if(added.begin(), added.end(), [&](const VAELibrary::Entry& entry) {
                return recipe.vaeHash.size() >= 8 && entry.hash.startsWith(recipe.vaeHash, Qt::CaseInsensitive);
            });
            if (found == added.end())
                found = std::find_if(added.begin(), added.end(), [&](const VAELibrary::Entry& entry) {
                    return !recipe.vaeName.isEmpty() && (entry.source.compare(recipe.vaeName, Qt::CaseInsensitive) == 0 ||
                                                         entry.name.compare(recipe.vaeName, Qt::CaseInsensitive) == 0);
                });
            const QString named = recipe.vaeName.isEmpty() ? recipe.vaeHash : recipe.vaeName;
            const PipelineModelKind kind = selected->isSD3 || selected->isSD3XL ? PipelineModelKind::sd3
                                           : selected->isXL                    ? PipelineModelKind::sdxl
                                                                               : PipelineModelKind::sd;
            if (found == added.end())
                notApplied << QStringLiteral("The recipe's VAE \"%1\" has not been added; add it with Add VAE… to match the recipe").arg(named);
            else if (const QString why = VAELibrary::misfit(*found, kind); !why.isEmpty())
                notApplied << why;
            else
                application.vae = found->name;
        }
        restore.settingsApplied = restore.settingsApplied || application.vae.has_value();
    }
    if (recipe.clipSkip) {
        application.clipSkip = int(clamped("Clip skip", *recipe.clipSkip, QString::number(*recipe.clipSkip),
                                           SamplingRanges::clipSkip.minimum, SamplingRanges::clipSkip.maximum));
    }
    if (recipe.seed) {
        application.seed = double(*recipe.seed);
        restore.settingsApplied = true;
    }
    if (recipe.steps)
        application.steps = float(clamped("Steps", *recipe.steps, QString::number(*recipe.steps), SamplingRanges::stepsMinimum,
                                          SamplingRanges::stepsMaximum(lcm)));
    if (recipe.guidanceScale)
        application.guidanceScale =
            float(clamped("CFG scale", *recipe.guidanceScale, QString::number(*recipe.guidanceScale),
                          SamplingRanges::guidanceMinimum, SamplingRanges::guidanceMaximum(lcm)));
    if (recipe.strength) {
        application.strength = *recipe.strength;
        restore.settingsApplied = true;
    }
    // Only an image-to-image recipe (one with a denoising strength of its own) starts from a picture.
    if (const auto& guide = controls.guideImageRunSize) {
        if (!recipe.strength)
            application.guideImageOff = true;
        else if (recipe.size && *recipe.size != *guide)
            notApplied << QStringLiteral("The guide image stays on: the run starts from it at its size, %1 × %2, not at the "
                                         "recipe's %3 × %4")
                              .arg(guide->width())
                              .arg(guide->height())
                              .arg(recipe.size->width())
                              .arg(recipe.size->height());
    }

    if (!recipe.modelName.isEmpty() || !recipe.modelHash.isEmpty()) {
        const RecipeModel model = recipeModel(surroundings, recipe.modelHash, recipe.modelName);
        const QString named = recipe.modelName.isEmpty() ? recipe.modelHash : recipe.modelName;
        const QString selectedName = selected ? shownName(*selected) : QString();
        const QString how = model.byHash ? QStringLiteral("same hash") : QStringLiteral("same name");
        if (model.entry && selected && model.entry->modelId == selected->modelId)
            restore.model = QStringLiteral("The recipe's model is the selected one, \"%1\" (%2)").arg(selectedName, how);
        else if (model.entry)
            notApplied << QStringLiteral("The recipe's model is \"%1\" (%2), not the selected one; select it to match "
                                         "the recipe")
                              .arg(shownName(*model.entry), how);
        else
            notApplied << QStringLiteral("The model \"%1\" is not the selected one (%2) nor any installed; import it to "
                                         "match the recipe")
                              .arg(named, selectedName);
    }
    if (selected) {
        const QSizeF ownSize = outputImageSize(OutputSizeSettings{
            selected->customSize ? std::optional(QSizeF(selected->customSize->width, selected->customSize->height))
                                 : std::nullopt,
            selected->isXL || selected->isSD3, selected->customSize.has_value()});
        const QSize own = ownSize.toSize();
        QSize size = own;
        if (recipe.size) {
            if (const auto refusal = imageSizeRefusal(*recipe.size, own, selected->isSD3)) {
                notApplied << QStringLiteral("Size %1").arg(*refusal);
            } else {
                size = *recipe.size;
                application.imageSize = size == own ? QSize(0, 0) : size;
                restore.settingsApplied = true;
            }
        }
        application.firstPassSize = size;
        application.hiresFix = recipe.hires.has_value();
        if (recipe.hires) {
            HiresSettings hires = *recipe.hires;
            hires.steps = int(clamped("Hires steps", hires.steps, QString::number(hires.steps), 0,
                                      SamplingRanges::hiresStepsMaximum));
            application.hires = hires;
            restore.settingsApplied = true;
            if (const auto refusal = imageSizeRefusal(hiresTargetSize(size, *recipe.hires), own, selected->isSD3))
                notApplied << QStringLiteral("The hires fix's size %1").arg(*refusal);
        }
    }
    return application;
}

QStringList recipeChanges(const RecipeApplication& application, const RecipeControls& before, const RecipeControls& after)
{
    QStringList changed;
    if (!before.stylePrompt.isEmpty())
        changed << QStringLiteral("The style prompt \"%1\" was emptied: the recipe's prompt holds its style").arg(before.stylePrompt);
    // The negative prompt stays for every later run too, and is easily missed below the prompt.
    if (after.negativePrompt != before.negativePrompt) {
        constexpr int longest = 80;
        const QString shown = after.negativePrompt.size() > longest ? after.negativePrompt.left(longest - 1) + QChar(0x2026)
                                                                    : after.negativePrompt;
        changed << (after.negativePrompt.isEmpty() ? QStringLiteral("The negative prompt is now empty")
                                                   : QStringLiteral("The negative prompt is now \"%1\"").arg(shown));
    }
    if (application.guideImageOff && before.guideImageRunSize && !after.guideImageRunSize)
        changed << (before.mask ? QStringLiteral("The guide image and its mask are now off: the recipe makes its picture from text")
                                : QStringLiteral("The guide image is now off: the recipe makes its picture from text"));
    // A sampler or schedule type stays for every later run, so a change is said.
    if (after.scheduler != before.scheduler)
        changed << QStringLiteral("The sampler is now %1").arg(samplerLabel(after.scheduler));
    if (after.spacing != before.spacing)
        changed << QStringLiteral("The schedule type is now %1").arg(scheduleTypeLabel(after.spacing));
    if (after.vae != before.vae)
        changed << (after.vae.isEmpty() ? QStringLiteral("The model now decodes with its own VAE")
                                        : QStringLiteral("The model now decodes with the VAE \"%1\"").arg(after.vae));
    if (const auto& size = application.firstPassSize) {
        if (after.imageSize != before.imageSize)
            changed << QStringLiteral("The size is now %1 × %2").arg(size->width()).arg(size->height());
        if (after.hiresFix != before.hiresFix || (after.hiresFix && after.hires != before.hires)) {
            if (!after.hiresFix) {
                changed << QStringLiteral("The hires fix is now off");
            } else {
                const HiresSettings& hires = after.hires;
                const QSize target = hiresTargetSize(*size, hires);
                changed << QStringLiteral("The hires fix is now on: to %1 × %2 with %3, %4 steps, denoising %5")
                               .arg(target.width())
                               .arg(target.height())
                               .arg(hires.upscaler,
                                    hires.steps > 0 ? QString::number(hires.steps) : QStringLiteral("the first pass's"),
                                    QString::number(hires.denoisingStrength));
            }
        }
    }
    // The numbers a recipe sets stay for every later run too: those it changed are named.
    QStringList numbers;
    if (after.steps != before.steps)
        numbers << QStringLiteral("steps %1").arg(double(after.steps));
    if (after.guidanceScale != before.guidanceScale)
        numbers << QStringLiteral("guidance scale %1").arg(double(after.guidanceScale));
    if (after.seed != before.seed)
        numbers << QStringLiteral("seed %1").arg(QString::number(after.seed, 'f', 0));
    if (after.clipSkip != before.clipSkip)
        numbers << QStringLiteral("clip skip %1").arg(after.clipSkip);
    if (!numbers.isEmpty())
        changed << QStringLiteral("Now set: %1").arg(numbers.join(QStringLiteral(", ")));
    return changed;
}

}  // namespace Kavro
