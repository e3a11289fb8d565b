// The controls panel's own values: the style presets, the steps, guidance and seed as the panel
// shows them, and the upscaling choice.

#include "ui/controls/ControlsPanelViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/ResultStores.h"
#include "platform/ConsoleLog.h"
#include "platform/UserDefaults.h"
#include "ui/controls/HelpContent.h"
#include "ui/controls/StylePreset.h"
#include "ui/kit/Motion.h"

namespace Kavro {

// --- Style presets ----------------------------------------------------------------------------------

QStringList ControlsPanelViewModel::presetNames() const
{
    QStringList names;
    for (const StylePreset& preset : StylePreset::presets())
        names << preset.name;
    return names;
}

void ControlsPanelViewModel::setSelectedPreset(int index)
{
    if (index < 0 || index >= int(StylePreset::presets().size()) || index == selectedPreset_)
        return;
    selectedPreset_ = index;
    emit selectedPresetChanged();
    applyPreset(index);
}

void ControlsPanelViewModel::applyPreset(int index)
{
    const QString& prompt = StylePreset::presets().at(std::size_t(index)).prompt;
    if (!prompt.isEmpty())
        parts_.generation->setStylePrompt(prompt);
}

void ControlsPanelViewModel::syncPresetOnStyleChange(const QString& stylePrompt)
{
    setSelectedPreset(ControlsPanel::presetIndexFor(stylePrompt));
}

void ControlsPanelViewModel::syncPresetOnAppear() { syncPresetOnStyleChange(parts_.generation->stylePrompt()); }

void ControlsPanelViewModel::clearStylePrompt() { parts_.generation->setStylePrompt(QString()); }

void ControlsPanelViewModel::updateClearButtonOpacity(const QString& stylePrompt)
{
    update(clearStyleButtonOpacity_, stylePrompt.isEmpty() ? 0.35 : 0.8, &ControlsPanelViewModel::clearStyleButtonOpacityChanged);
}

// The style field and its clear button follow the style prompt only while they are on screen.
void ControlsPanelViewModel::stylePromptChanged()
{
    // The settings hub notifies on every assignment; only a new text is a change here (clearing
    // an empty prompt changes nothing).
    const QString text = parts_.generation->stylePrompt();
    if (text == seenStylePrompt_)
        return;
    seenStylePrompt_ = text;
    if (!disclosedPromptStyle_)
        return;
    syncPresetOnStyleChange(text);
    updateClearButtonOpacity(text);
}

// --- Steps, guidance and seed -------------------------------------------------------------------------

QString ControlsPanelViewModel::stepsValueText() const { return ControlsPanel::stepsValueText(parts_.generation->steps()); }
QString ControlsPanelViewModel::stepsSummary() const { return ControlsPanel::stepsSummary(parts_.generation->steps()); }
QString ControlsPanelViewModel::guidanceText() const
{
    return ControlsPanel::guidanceText(parts_.generation->guidanceScale(), isLCMscheduler_);
}
QString ControlsPanelViewModel::guidanceSummary() const
{
    return ControlsPanel::guidanceSummary(parts_.generation->guidanceScale());
}
bool ControlsPanelViewModel::seedIsRandom() const { return parts_.generation->seed() == -1; }
QString ControlsPanelViewModel::seedText() const
{
    return formatNumber(QStringLiteral("%.0f"), parts_.generation->seed());
}
QString ControlsPanelViewModel::seedSummary() const { return ControlsPanel::seedSummary(parts_.generation->seed()); }

void ControlsPanelViewModel::stepsMoved(double value) { parts_.generation->setSteps(float(value)); }
void ControlsPanelViewModel::guidanceMoved(double value) { parts_.generation->setGuidanceScale(float(value)); }

void ControlsPanelViewModel::toggleRandomSeed()
{
    GenerationContext& generation = *parts_.generation;
    if (generation.seed() != -1) {
        generation.setSeed(-1);
        parts_.defaults->set(QLatin1String(ControlsPanel::seedKey), std::int64_t(-1));
        return;
    }
    std::uint32_t seed = parts_.lastGeneration ? parts_.lastGeneration->lastGeneratedSeed() : 0;
    if (seed == 0)
        seed = ControlsPanel::newRandomSeed(ControlsPanel::maxSeed, parts_.randomDraw);
    generation.setSeed(double(seed));
    parts_.defaults->set(QLatin1String(ControlsPanel::seedKey), double(seed));
}

bool ControlsPanelViewModel::filterSeedDigits(const QString& text)
{
    const std::optional<std::uint32_t> seed = ControlsPanel::filterSeedDigits(text);
    if (!seed)
        return false;
    parts_.generation->setSeed(double(*seed));
    return true;
}

// --- Upscaling ------------------------------------------------------------------------------------------

QStringList ControlsPanelViewModel::modelsUpscale() const
{
    QStringList models = ControlsPanel::upscalingModels();
    if (parts_.generation && parts_.generation->upscalerLibrary())
        models += parts_.generation->upscalerLibrary()->names();
    return models;
}

void ControlsPanelViewModel::setModelUpscale(const QString& value)
{
    if (value == modelUpscale_)
        return;
    modelUpscale_ = value;
    emit modelUpscaleChanged();
    storeUpscalingModel(value);
}

void ControlsPanelViewModel::storeUpscalingModel(const QString& value)
{
    QString stored = value;
    if (parts_.lastGeneration) {
        parts_.lastGeneration->setSelectedUpscalingModel(value);
        stored = parts_.lastGeneration->selectedUpscalingModel();
    }
    consoleLog(stored.toStdString());
    parts_.defaults->set(QLatin1String(ControlsPanel::selectedUpscalingModelKey), stored);
}

QUrl ControlsPanelViewModel::faqAddress() const { return helpLinks().faq; }
QUrl ControlsPanelViewModel::communityAddress() const { return helpLinks().community; }

}  // namespace Kavro
