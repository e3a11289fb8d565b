// The controls panel following the model: the sampler and schedule type kept in step with the
// generation and offered for the model in use, and what changes when another model is chosen.

#include "ui/controls/ControlsPanelViewModel.h"

#include "core/catalogue/ModelCatalogue.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/GenerationEnums.h"
#include "core/request/ModelDefaults.h"
#include "core/request/SamplingRanges.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/UserDefaults.h"
#include "ui/main/MainScreenViewModel.h"

namespace Kavro {

void ControlsPanelViewModel::appeared()
{
    syncSchedulerFromContext();
    if (disclosedPromptStyle_)
        syncPresetOnAppear();
}

void ControlsPanelViewModel::syncSchedulerFromContext()
{
    const StableDiffusionScheduler scheduler = parts_.generation->scheduler();
    setIsLCMscheduler(rawValue(scheduler) == "LCM (Latent Consistency Model)");
    clampForLCMScheduler();
}

void ControlsPanelViewModel::onSchedulerChange(StableDiffusionScheduler scheduler)
{
    setIsLCMscheduler(scheduler == StableDiffusionScheduler::lcmScheduler);
}

void ControlsPanelViewModel::clampForLCMScheduler()
{
    if (!isLCMscheduler_)
        return;
    GenerationContext& generation = *parts_.generation;
    // An LCM run's own values where the ones before are beyond its ranges.
    constexpr ModelDefaults lcm = defaultsForModel(true, false);
    if (generation.steps() > SamplingRanges::stepsMaximum(true))
        generation.setSteps(lcm.steps);
    if (generation.guidanceScale() > SamplingRanges::guidanceMaximum(true))
        generation.setGuidanceScale(lcm.guidance);
}

std::vector<StableDiffusionScheduler> ControlsPanel::samplersFor(const ModelInfo* model, bool lcmLoRAAttached)
{
    if (model && (model->isSD3 || model->isSD3XL))
        return {};
    const bool lcm = allowsLCMSampler(model, lcmLoRAAttached);
    std::vector<StableDiffusionScheduler> samplers;
    // By section, each in the table's order.
    for (const auto section : {SamplerSection::kavro, SamplerSection::kDiffusion, SamplerSection::secondOrder, SamplerSection::stochastic,
                                SamplerSection::cfgPP})
        for (const auto& row : samplerTable)
            if (row.section == section && row.inWindow && (lcm || row.scheduler != StableDiffusionScheduler::lcmScheduler))
                samplers.push_back(row.scheduler);
    return samplers;
}

std::vector<TimeStepSpacing> ControlsPanel::scheduleTypes()
{
    std::vector<TimeStepSpacing> types;
    for (const auto& row : scheduleTable)
        if (row.inWindow)
            types.push_back(row.spacing);
    return types;
}

QString ControlsPanel::samplerSectionTitle(StableDiffusionScheduler scheduler)
{
    switch (samplerRow(scheduler).section) {
    case SamplerSection::kavro:
        return QStringLiteral("Timestep samplers");
    case SamplerSection::kDiffusion:
        return QStringLiteral("k-diffusion");
    case SamplerSection::secondOrder:
        return QStringLiteral("Second order");
    case SamplerSection::stochastic:
        return QStringLiteral("SDE");
    case SamplerSection::cfgPP:
        return QStringLiteral("CFG++");
    }
    return {};
}

bool ControlsPanel::takesScheduleType(StableDiffusionScheduler scheduler)
{
    return samplerRow(scheduler).readsSchedule;
}

QString ControlsPanel::samplerSummary(StableDiffusionScheduler scheduler, TimeStepSpacing spacing)
{
    const QString name = samplerLabel(scheduler);
    return takesScheduleType(scheduler) ? name + QStringLiteral(" · ") + scheduleTypeLabel(spacing) : name;
}

std::vector<StableDiffusionScheduler> ControlsPanelViewModel::samplers() const
{
    std::optional<ModelInfo> model;
    if (parts_.catalogue)
        model = parts_.catalogue->model(startupModelId().toStdString());
    auto offered = ControlsPanel::samplersFor(model ? &*model : nullptr, parts_.generation->lcmLoRAAttached());
    // A sampler chosen while it was allowed (LCM), or by a recipe (one the list does not offer),
    // stays shown as chosen.
    const StableDiffusionScheduler chosen = parts_.generation->scheduler();
    if (!offered.empty() && chosen != StableDiffusionScheduler::discreteFlowScheduler &&
        std::find(offered.begin(), offered.end(), chosen) == offered.end())
        offered.push_back(chosen);
    return offered;
}

QStringList ControlsPanelViewModel::samplerNames() const
{
    QStringList names;
    for (const StableDiffusionScheduler scheduler : samplers())
        names << samplerLabel(scheduler);
    return names;
}

QStringList ControlsPanelViewModel::samplerSections() const
{
    QStringList sections;
    for (const StableDiffusionScheduler scheduler : samplers())
        sections << ControlsPanel::samplerSectionTitle(scheduler);
    return sections;
}

int ControlsPanelViewModel::samplerIndex() const
{
    const auto offered = samplers();
    const auto found = std::find(offered.begin(), offered.end(), parts_.generation->scheduler());
    return found == offered.end() ? -1 : int(found - offered.begin());
}

bool ControlsPanelViewModel::scheduleTypeOffered() const
{
    return samplerOffered() && ControlsPanel::takesScheduleType(parts_.generation->scheduler());
}

QStringList ControlsPanelViewModel::scheduleTypeNames() const
{
    QStringList names;
    for (const TimeStepSpacing spacing : ControlsPanel::scheduleTypes())
        names << scheduleTypeLabel(spacing);
    return names;
}

int ControlsPanelViewModel::scheduleTypeIndex() const
{
    const auto types = ControlsPanel::scheduleTypes();
    const auto found = std::find(types.begin(), types.end(), parts_.generation->timeStepSpacing());
    return found == types.end() ? -1 : int(found - types.begin());
}

QString ControlsPanelViewModel::samplerSummary() const
{
    return ControlsPanel::samplerSummary(parts_.generation->scheduler(), parts_.generation->timeStepSpacing());
}

void ControlsPanelViewModel::chooseSampler(int index)
{
    const auto offered = samplers();
    if (index < 0 || std::size_t(index) >= offered.size())
        return;
    parts_.generation->setScheduler(offered[std::size_t(index)]);
    clampForLCMScheduler();
}

void ControlsPanelViewModel::chooseScheduleType(int index)
{
    const auto types = ControlsPanel::scheduleTypes();
    if (index < 0 || std::size_t(index) >= types.size())
        return;
    parts_.generation->setTimeStepSpacing(types[std::size_t(index)]);
}

void ControlsPanelViewModel::onModelChange(const QString& modelId)
{
    if (!parts_.catalogue)
        return;
    const std::optional<ModelInfo> entry = parts_.catalogue->model(modelId.toStdString());
    if (!entry)
        return;
    setModelWaitingRestart(QString::fromStdString(entry->modelId) != startupModelId());
}

}  // namespace Kavro
