// The result pane's rules that need no view model: the mode a generation state shows, the step
// counter, the failure and missing-image notices, the captions, the seed toggle and the upscale
// button's look.

#include "ui/result/ResultPaneViewModel.h"

#include "core/common/NumberText.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "platform/ErrorDescription.h"
#include "ui/kit/Motion.h"

#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineError.h>

#include <new>

namespace Kavro {

namespace ResultPane {

namespace GS = GenerationStates;

QString modeName(Mode mode)
{
    switch (mode) {
    case Mode::placeholder: return QStringLiteral("placeholder");
    case Mode::waiting: return QStringLiteral("waiting");
    case Mode::progress: return QStringLiteral("progress");
    case Mode::result: return QStringLiteral("result");
    case Mode::missingImage: return QStringLiteral("missingImage");
    case Mode::failed: return QStringLiteral("failed");
    case Mode::cancelled: return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enumerators. The switch has no default case, so a
    // compiler can warn when a new mode is not named here.
    return {};
}

// Tests the alternatives of the state one by one. A running state is progress only once
// stepCounter() has a figure to show, and a completed one without an image is missingImage, not
// result.
Mode modeFor(const GenerationState& state)
{
    if (std::holds_alternative<GS::Running>(state))
        return stepCounter(state) ? Mode::progress : Mode::waiting;
    if (const auto* complete = std::get_if<GS::Complete>(&state))
        return complete->image ? Mode::result : Mode::missingImage;
    if (std::holds_alternative<GS::Failed>(state))
        return Mode::failed;
    if (std::holds_alternative<GS::UserCanceled>(state))
        return Mode::cancelled;
    // What none of the tests above matched, GS::Startup among them, shows the placeholder.
    return Mode::placeholder;
}

std::optional<StepCounter> stepCounter(const GenerationState& state)
{
    const auto* running = std::get_if<GS::Running>(&state);
    // A step count below 1 gives no counter at all, which keeps the division below away from zero
    // and leaves modeFor() at waiting.
    if (!running || !running->progress || running->progress->progress.stepCount < 1)
        return std::nullopt;
    const auto& progress = running->progress->progress;
    // The step is counted from 0 and shown from 1: step 0 of 20 reads "1 / 20" with fraction 0.05,
    // and step 19 reads "20 / 20" with fraction 1. It is widened before 1 is added.
    const long long shownStep = static_cast<long long>(progress.step) + 1;
    return StepCounter{QString::number(shownStep) + QStringLiteral(" / ") + QString::number(progress.stepCount),
                       double(shownStep) / double(progress.stepCount)};
}

// Unlike stepCounter(), this counts finished pieces, so nothing is added to the figure: 3 done of
// 12 gives "3 / 12" after the text and the fraction 0.25.
StepCounter upscaleCounter(const ImageUpscaleProgress& progress)
{
    const QString text = QString::fromUtf8(upscalingText);
    // Without a usable total the text stands alone and the fraction is 0, so nothing is divided by
    // zero.
    if (progress.total < 1)
        return {text, 0};
    return {text + QLatin1Char(' ') + QString::number(progress.done) + QStringLiteral(" / ") + QString::number(progress.total),
            double(progress.done) / double(progress.total)};
}

// Picks the message in order: the description's text first, then the exception's type, then the
// description again as a quoted cause. The flag beside the message says whether the guide image is
// to blame; it makes dismissFailure() remove that image.
FailureNotice failureNotice(const std::exception_ptr& error, bool hasStartingImage)
{
    const std::string description = errorDescription(error);
    if (description.find("NN outputs") != std::string::npos)
        return {QString::fromLatin1(insufficientMemoryMessage), false};
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so an empty error skips the type
        // tests and goes on to the text below.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return {QString::fromLatin1(insufficientMemoryMessage), false};
    } catch (const StableDiffusion::MLModelError& modelError) {
        if (modelError.kind() == StableDiffusion::MLModelError::Kind::allocationFailed)
            return {QString::fromLatin1(insufficientMemoryMessage), false};
    } catch (const StableDiffusion::Encoder::Error& encoderError) {
        // A handler whose condition does not hold returns nothing and falls out of the try block.
        // The same shape error without a starting image therefore ends in the generic message with
        // its cause quoted.
        if (encoderError.code() == StableDiffusion::Encoder::Error::Code::sampleInputShapeNotCorrect && hasStartingImage)
            return {QString::fromLatin1(guideImageErrorMessage), true};
    } catch (const StableDiffusion::PipelineError& pipelineError) {
        // The message is the same with or without a guide image, but the flag is raised only when
        // there is one to remove.
        if (pipelineError.code() == StableDiffusion::PipelineError::Code::startingImageProvidedWithoutEncoder)
            return {QString::fromLatin1(guideImageWithoutEncoderMessage), hasStartingImage};
        if (pipelineError.code() == StableDiffusion::PipelineError::Code::latentsNotFinite)
            return {QString::fromLatin1(latentsNotFiniteMessage), false};
    } catch (const SafetyFilterUnavailable&) {
        return {QString::fromLatin1(filterUnavailableMessage), false};
    } catch (const GenerationRequestError& refused) {
        return {QString::fromStdString(refused.what()), false};
    } catch (const StableDiffusion::LoRAError& lora) {
        // Which LoRA does not fit, and why, is the whole message.
        return {QString::fromStdString(lora.what()), false};
    } catch (...) {
    }
    // The generation hub's refusal to run without a loaded model.
    if (description == "No pipeline")
        return {QString::fromLatin1(noModelLoadedMessage), false};
    // Whatever else failed says what it was: the first line of its description, kept short.
    QString cause = QString::fromStdString(description).section(QLatin1Char('\n'), 0, 0).trimmed();
    // The ellipsis counts towards the limit: a longer cause keeps longestQuotedCause - 1
    // characters and ends up exactly longestQuotedCause long.
    if (cause.size() > longestQuotedCause)
        cause = cause.left(longestQuotedCause - 1) + QStringLiteral("…");
    QString message = QString::fromLatin1(genericErrorMessage);
    if (!cause.isEmpty())
        message += QLatin1Char('\n') + cause;
    return {message, false};
}

// With disableSafety set both flags are ignored and the general message is used. Otherwise
// detected content takes precedence over a failed check when both are raised.
QString missingImageMessage(bool disableSafety, bool sensitiveContentDetected, bool safetyCheckFailed)
{
    if (!disableSafety && sensitiveContentDetected)
        return QStringLiteral("Sensitive content detected.");
    if (!disableSafety && safetyCheckFailed)
        return QString::fromLatin1(safetyCheckFailedMessage);
    return QStringLiteral("An error occurred,\nplease try again.");
}

QString seedToggleName(SeedToggle toggle)
{
    switch (toggle) {
    case SeedToggle::none: return QStringLiteral("none");
    case SeedToggle::useSeed: return QStringLiteral("useSeed");
    case SeedToggle::randomize: return QStringLiteral("randomize");
    }
    return {};
}

// Names what a tap would do, not the present setting. For an image with seed 42, a setting of 42
// offers randomize, -1 offers useSeed, and 7 offers none. Each 32-bit seed has an exact double, so
// the equality test is exact, and no unsigned seed can equal -1.
SeedToggle seedToggle(double seedSetting, std::uint32_t imageSeed)
{
    if (seedSetting == double(imageSeed))
        return SeedToggle::randomize;
    if (seedSetting == -1)
        return SeedToggle::useSeed;
    return SeedToggle::none;
}

QString stepsAndGuidance(int steps, float guidance)
{
    return QStringLiteral("Steps: ") + QString::number(steps) + QStringLiteral(" | Guidance: ") + floatQText(guidance);
}

QString resultCaption(std::optional<double> interval, int steps, float guidance)
{
    // A result kept from an earlier session has no time of its own.
    if (!interval)
        return stepsAndGuidance(steps, guidance);
    // Only an absent interval drops the time; an interval of 0 is still written out.
    return formatNumber(QStringLiteral("Generated in %.1fs"), interval.value_or(0)) + QStringLiteral(" | ")
           + stepsAndGuidance(steps, guidance);
}

// Seed 42 and the name "a cat" give "42_a cat". Characters a file name cannot hold are left in;
// shareFileName() takes them out.
QString shareName(std::uint32_t seed, const QString& name) { return QString::number(seed) + QLatin1Char('_') + name; }

// Both sides must be within the limit, which is itself allowed; one longer side is enough to
// refuse. A null handle gives false.
bool canBeUpscaled(const ImageHandle& image)
{
    return image && image->width() <= largestUpscalableSide && image->height() <= largestUpscalableSide;
}

QString upscaleLookName(UpscaleLook look)
{
    switch (look) {
    case UpscaleLook::upscaling: return QStringLiteral("upscaling");
    case UpscaleLook::enlargeable: return QStringLiteral("enlargeable");
    case UpscaleLook::undo: return QStringLiteral("undo");
    case UpscaleLook::disabled: return QStringLiteral("disabled");
    }
    return {};
}

// The order sets the precedence. An image that can still grow is offered enlargement even when an
// earlier one is kept; undo appears only once the shown image is too large to go further.
UpscaleLook upscaleLook(bool isUpscaling, bool canBeUpscaled, bool hasImageBeforeUpscale)
{
    if (isUpscaling)
        return UpscaleLook::upscaling;
    if (canBeUpscaled)
        return UpscaleLook::enlargeable;
    if (hasImageBeforeUpscale)
        return UpscaleLook::undo;
    return UpscaleLook::disabled;
}

}  // namespace ResultPane

}  // namespace Kavro
