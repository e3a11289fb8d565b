#include "core/request/RangePolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kavro {

namespace {

QString rangeNumber(double value) { return QString::number(value, 'g', 6); }

struct ValueNames {
    // The control's label, as the notices name it.
    const char* label;
    // As a refusal names it.
    const char* phrase;
};

ValueNames namesOf(RangedValue value)
{
    switch (value) {
    case RangedValue::steps: return {"Steps", "The step count"};
    case RangedValue::guidance: return {"CFG scale", "The guidance scale"};
    case RangedValue::strength: return {"Strength", "The strength"};
    case RangedValue::imageCount: return {"Batch", "The number of images"};
    case RangedValue::clipSkip: return {"Clip skip", "The clip skip"};
    case RangedValue::loraWeight: return {"LoRA weight", "The LoRA weight"};
    case RangedValue::controlNetWeight: return {"ControlNet weight", "The ControlNet weight"};
    case RangedValue::controlNetStart: return {"ControlNet start", "Where a ControlNet starts"};
    case RangedValue::controlNetEnd: return {"ControlNet end", "Where a ControlNet ends"};
    case RangedValue::maskBlur: return {"Mask blur", "The mask blur"};
    case RangedValue::hiresScale: return {"Hires scale", "The hires scale"};
    case RangedValue::hiresSteps: return {"Hires steps", "The hires steps"};
    case RangedValue::hiresDenoising: return {"Hires denoising strength", "The hires denoising strength"};
    }
    return {"Value", "The value"};
}

std::string refusalText(RangedValue value, double given, SamplingRanges::Range range)
{
    const QString phrase = QString::fromLatin1(namesOf(value).phrase);
    if (!std::isfinite(given) && value != RangedValue::strength)
        return (phrase + QStringLiteral(" is not a number")).toStdString();
    // The fewest of steps and of images is a limit of its own: no run has less.
    if (value == RangedValue::steps && given < SamplingRanges::stepsMinimum)
        return QStringLiteral("%1 %2 is not a whole number of at least 1").arg(phrase, rangeNumber(given)).toStdString();
    if (value == RangedValue::imageCount && given < SamplingRanges::imageCount.minimum)
        return QStringLiteral("%1 %2 is not at least 1").arg(phrase, rangeNumber(given)).toStdString();
    return QStringLiteral("%1 %2 is outside %3 … %4")
        .arg(phrase, rangeNumber(given), rangeNumber(range.minimum), rangeNumber(range.maximum))
        .toStdString();
}

}  // namespace

QString rangedValueName(RangedValue value) { return QString::fromLatin1(namesOf(value).label); }

OutOfRange::OutOfRange(RangedValue value, double given, SamplingRanges::Range range)
    : GenerationRequestError(refusalText(value, given, range)), value(value), given(given), range(range)
{
}

double RangeJudge::operator()(RangedValue value, double given, SamplingRanges::Range range)
{
    if (!std::isfinite(given))
        throw OutOfRange(value, given, range);
    if (range.contains(given))
        return given;
    if (policy_ == RangePolicy::refuse)
        throw OutOfRange(value, given, range);
    const double fitted = range.clamped(given);
    notices_ << QStringLiteral("%1 %2 is beyond what the control allows: set to %3")
                    .arg(rangedValueName(value), rangeNumber(given), rangeNumber(fitted));
    return fitted;
}

double RangeJudge::limit(RangedValue value, double given, SamplingRanges::Range limit) const
{
    if (!limit.contains(given))
        throw OutOfRange(value, given, limit);
    return given;
}

QStringList judgeSettings(GenerationSettings& settings, const ModelDefaults& defaults, RangePolicy policy)
{
    RangeJudge judge(policy);
    const auto scheduler = settings.scheduler.value_or(defaults.scheduler);
    const bool lcm = scheduler == StableDiffusionScheduler::lcmScheduler;
    const auto stepRange = SamplingRanges::steps(scheduler, settings.spacing.value_or(defaults.spacing));

    if (settings.steps) {
        judge.limit(RangedValue::steps, *settings.steps, {SamplingRanges::stepsMinimum, double(std::numeric_limits<int>::max())});
        settings.steps = int(judge(RangedValue::steps, *settings.steps, stepRange));
    }
    if (settings.guidanceScale)
        settings.guidanceScale = float(judge(RangedValue::guidance, *settings.guidanceScale, SamplingRanges::guidance(lcm)));
    if (settings.strength)
        judge.limit(RangedValue::strength, *settings.strength, SamplingRanges::strength);
    if (settings.clipSkip)
        settings.clipSkip = int(judge(RangedValue::clipSkip, *settings.clipSkip, SamplingRanges::clipSkip));
    judge.limit(RangedValue::imageCount, settings.imageCount, {SamplingRanges::imageCount.minimum, double(std::numeric_limits<int>::max())});
    settings.imageCount = int(judge(RangedValue::imageCount, settings.imageCount, SamplingRanges::imageCount));
    for (LoRAUse& lora : settings.loras)
        lora.weight = judge(RangedValue::loraWeight, lora.weight, SamplingRanges::loraWeight);
    for (ControlNetUse& control : settings.controlNets) {
        if (control.weight)
            control.weight = judge(RangedValue::controlNetWeight, *control.weight, SamplingRanges::controlNetWeight);
        if (control.guidanceStart)
            control.guidanceStart = judge(RangedValue::controlNetStart, *control.guidanceStart, SamplingRanges::controlNetGuidance);
        if (control.guidanceEnd) {
            // It ends where it starts at the earliest. An end before the start is no value out of
            // range: ComfyUI and the web UI take it (the unit then guides no step), and so does
            // every door here.
            const double start = control.guidanceStart.value_or(SamplingRanges::controlNetGuidance.minimum);
            control.guidanceEnd = std::max(start, judge(RangedValue::controlNetEnd, *control.guidanceEnd, SamplingRanges::controlNetGuidance));
        }
    }
    settings.maskBlur = int(judge(RangedValue::maskBlur, settings.maskBlur, SamplingRanges::maskBlur));
    if (settings.hires) {
        HiresSettings& hires = *settings.hires;
        if (!hires.resize)
            hires.upscale = judge(RangedValue::hiresScale, hires.upscale, SamplingRanges::hiresScale);
        hires.steps = int(judge(RangedValue::hiresSteps, hires.steps, SamplingRanges::hiresSteps));
        hires.denoisingStrength = judge.limit(RangedValue::hiresDenoising, hires.denoisingStrength, SamplingRanges::hiresDenoising);
    }
    return judge.notices();
}

}  // namespace Kavro
