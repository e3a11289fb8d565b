#include "core/request/SettingsRequest.h"

#include "core/engine/LoRAPrompt.h"

namespace Kavro {

GenerationRequest settingsRequest(const GenerationSettings& settings, const ModelDefaults& defaults, const AppRunSettings& app)
{
    GenerationRequest request;
    // `<lora:NAME:WEIGHT>` tags turn LoRAs on and never reach the text encoder.
    request.prompt = takeLoRATags(settings.prompt).text;
    request.stylePrompt = settings.stylePrompt;
    request.negativePrompt = settings.negativePrompt.value_or(DefaultPrompts::negative);
    request.promptWeighting = app.promptWeighting;
    request.disableSafety = settings.disableSafety.value_or(app.disableSafety);

    request.scheduler = settings.scheduler.value_or(defaults.scheduler);
    request.timeStepSpacing = settings.spacing.value_or(defaults.spacing);
    request.stepCount = settings.steps.value_or(defaults.steps);
    request.guidanceScale = settings.guidanceScale.value_or(defaults.guidance);
    request.seed = settings.seed;
    request.clipSkip = settings.clipSkip.value_or(defaults.clipSkip);
    if (settings.size) {
        request.width = settings.size->width();
        request.height = settings.size->height();
    }

    request.strength = settings.strength.value_or(defaults.strength);
    request.startingImage = makeImageHandle(settings.startingImage);
    if (request.startingImage && !settings.maskImage.isNull()) {
        // A mask fits only the image it was painted on.
        const QSize onto = request.startingImage->size();
        request.maskImage = makeImageHandle(settings.maskImage.size() == onto
                                                ? settings.maskImage
                                                : settings.maskImage.scaled(onto, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    request.maskBlur = settings.maskBlur;
    request.onlyMasked = settings.onlyMasked;
    request.hires = settings.hires;

    request.imageCount = settings.imageCount;
    request.previews = settings.previews;
    request.previewDrawing = settings.previewDrawing;
    request.tinyFinalDecode = settings.tinyFinalDecode || app.tinyFinalDecode;
    return request;
}

}  // namespace Kavro
