#include "pipelines/MaskedRun.h"

#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/EulerDiscreteScheduler.h>
#include <StableDiffusion/Inpainting.h>
#include <StableDiffusion/PipelineError.h>
#include <StableDiffusion/PipelineSteps.h>

#include <cmath>

namespace StableDiffusion {

namespace {

// kept × (1 − mask) + generated × mask, the mask [1, 1, h, w] spread over every channel.
MLShapedArray<float> blended(const MLShapedArray<float>& kept, const MLShapedArray<float>& generated,
                             const MLShapedArray<float>& mask) {
    const std::size_t plane = mask.scalarCount();
    return MLShapedArray<float>::filled(generated.shape(), [&](std::span<float> out) {
        const auto k = kept.scalars(), g = generated.scalars(), m = mask.scalars();
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float w = m[i % plane];
            out[i] = k[i] * (1.0f - w) + g[i] * w;
        }
    });
}

}  // namespace

void requireFittingMask(const PipelineConfiguration& configuration) {
    if (!configuration.maskImage) return;
    if (!configuration.startingImage) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "a mask without a starting image");
    }
    const CGImage& mask = *configuration.maskImage;
    const CGImage& image = *configuration.startingImage;
    if (mask.width() != image.width() || mask.height() != image.height()) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask,
                                    "a mask of " + std::to_string(mask.width()) + "x" + std::to_string(mask.height()) +
                                        " for a starting image of " + std::to_string(image.width()) + "x" +
                                        std::to_string(image.height()));
    }
    if (configuration.maskBlur < 0 || configuration.maskBlur > 256) {
        throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "a mask blur of " + std::to_string(configuration.maskBlur));
    }
}

std::optional<PipelineConfiguration> wholeImageInpainting(const PipelineConfiguration& configuration,
                                                          const Shape& unetSampleShape, const std::optional<Encoder>& encoder) {
    if (configuration.maskImage || unetSampleShape.size() != 4 || unetSampleShape[1] != inpaintingUnetChannels) {
        return std::nullopt;
    }
    PipelineConfiguration whole = configuration;
    if (!whole.startingImage) {
        if (!encoder) throw PipelineError(PipelineError::Code::startingImageProvidedWithoutEncoder);
        // A blank start of the run's size: the encoder's own at the model's own size.
        Shape imageShape = encoder->inputShape();
        if (imageShape.size() != 4) throw ShapeError("image encoder input must be [1, 3, H, W], got " + describeShape(imageShape));
        if (configuration.width != 0 || configuration.height != 0) {
            imageShape[2] = unetSampleShape[2] * latentScale;
            imageShape[3] = unetSampleShape[3] * latentScale;
        }
        whole.startingImage = CGImage(imageShape[3], imageShape[2]);
        whole.strength = 1.0f;
    }
    CGImage white(whole.startingImage->width(), whole.startingImage->height());
    for (auto& byte : white.mutablePixels()) byte = 255;
    whole.maskImage = std::move(white);
    return whole;
}

namespace {

// What a masked run needs before it copies anything: a mask and starting image of the run's size,
// whatever size the encoder was declared at: it takes any.
const PipelineConfiguration& checkedMaskedRun(const PipelineConfiguration& configuration, const Shape& unetSampleShape,
                                              const std::optional<Encoder>& encoder) {
    requireFittingMask(configuration);
    if (!configuration.maskImage) throw PipelineArgumentError(PipelineArgumentError::Kind::mask, "a masked run without a mask");
    if (!encoder) throw PipelineError(PipelineError::Code::startingImageProvidedWithoutEncoder);
    if (unetSampleShape.size() != 4) throw ShapeError("UNet sample must be [2, C, h, w], got " + describeShape(unetSampleShape));
    // A picture of another size would give latents of another shape: refused as the encoder
    // refuses an image it cannot take, before the mask is spread into floats at any size.
    const CGImage& mask = *configuration.maskImage;
    const ImageSize run = runImageSize(configuration, unetSampleShape, encoder);
    if (mask.width() != run.width || mask.height() != run.height) {
        throw Encoder::Error(Encoder::Error::Code::sampleInputShapeNotCorrect);
    }
    return configuration;
}

}  // namespace

MaskedRun::MaskedRun(const PipelineConfiguration& configuration, const Scheduler& scheduler,
                     const Shape& unetSampleShape, const std::optional<Encoder>& encoder, RandomSource& random)
    : guide_(*checkedMaskedRun(configuration, unetSampleShape, encoder).startingImage),
      mask_(*configuration.maskImage),
      maskBlur_(configuration.maskBlur) {
    inpaintingUnet_ = unetSampleShape[1] == inpaintingUnetChannels;
    const int height = unetSampleShape[2], width = unetSampleShape[3];
    const Shape latentShape{1, inpaintingUnet_ ? 4 : unetSampleShape[1], height, width};

    const MLShapedArray<float> binarised = binarisedMask(maskWeights(mask_));
    latentMask_ = maskForLatents(binarised, height, width);

    // One stream for the run, as image-to-image draws it: every image's noise, then the encoder's
    // samples (the starting image, then the masked image).
    noise_.reserve(static_cast<std::size_t>(configuration.imageCount));
    for (int i = 0; i < configuration.imageCount; ++i) noise_.emplace_back(random.normalShapedArray(latentShape, 0.0, 1.0));

    const bool fromNoise = configuration.strength >= 1.0f;
    // An inpainting model painting from noise never needs the starting image's own latents.
    if (!inpaintingUnet_ || !fromNoise) imageLatents_ = encoder->encode(guide_, configuration.encoderScaleFactor, random);
    if (inpaintingUnet_) {
        maskedLatents_ = encoder->encode(maskedImagePixels(guide_, binarised), configuration.encoderScaleFactor, random);
    }

    if (fromNoise) {
        // Noise-level schedulers start from noise as large as their first level.
        const float sigma = scheduler.initNoiseSigma();
        for (const auto& n : noise_) initialLatents_.push_back(sigma == 1.0f ? n : weightedSum({double{sigma}}, {n}));
    } else {
        timestepStrength_ = configuration.strength;
        initialLatents_ = scheduler.addNoise(*imageLatents_, noise_, configuration.strength);
    }
}

MLShapedArray<float> MaskedRun::unetSample(const MLShapedArray<float>& latents, bool inpaintingUnet, bool unconditionedRow) const {
    if (!inpaintingUnet) return guidanceRowsOf(latents, unconditionedRow);
    if (!maskedLatents_) throw PipelineError(PipelineError::Code::missingUnetInputs);
    return guidanceRowsOf(MLShapedArray<float>::concatenating({latents, latentMask_, *maskedLatents_}, 1), unconditionedRow);
}

void MaskedRun::keepUnmaskedArea(std::vector<MLShapedArray<float>>& latents, std::vector<MLShapedArray<float>>& denoised,
                                 const std::vector<int>& timeSteps, int step, const Scheduler& scheduler,
                                 bool inpaintingUnet) const {
    if (inpaintingUnet || !imageLatents_) return;
    const std::size_t next = static_cast<std::size_t>(step) + 1;
    // The noise the next step starts from: noise levels (sigma) for the Euler schedulers, whose
    // run is the tail of their schedule; the alpha products at the next timestep for the others.
    std::optional<std::pair<double, double>> weights;
    if (next < timeSteps.size()) {
        if (const auto* euler = dynamic_cast<const EulerSchedulerBase*>(&scheduler)) {
            const std::size_t index = scheduler.timeSteps().size() - timeSteps.size() + next;
            weights = {1.0, double{euler->levelOfCall(index)}};
        } else if (const auto* dpm = dynamic_cast<const DPMSolverMultistepScheduler*>(&scheduler);
                   dpm != nullptr && dpm->usingSigmaSchedule()) {
            // A noise-level schedule keeps alpha and sigma per position of its run.
            const std::size_t index = scheduler.timeSteps().size() - timeSteps.size() + next;
            if (index < dpm->alpha_t().size()) weights = {dpm->alpha_t()[index], dpm->sigma_t()[index]};
        } else {
            const auto& acp = scheduler.alphasCumProd();
            const int t = timeSteps[next];
            const double a = t >= 0 && static_cast<std::size_t>(t) < acp.size() ? acp[static_cast<std::size_t>(t)] : 1.0;
            weights = {std::sqrt(a), std::sqrt(1.0 - a)};
        }
    }
    for (std::size_t i = 0; i < latents.size(); ++i) {
        MLShapedArray<float> kept = *imageLatents_;
        if (weights) kept = weightedSum({weights->first, weights->second}, {*imageLatents_, noise_[i]});
        latents[i] = blended(kept, latents[i], latentMask_);
        denoised[i] = blended(*imageLatents_, denoised[i], latentMask_);
    }
}

PipelineImages MaskedRun::composited(PipelineImages images) const {
    if (inpaintingUnet_) return images;
    for (auto& image : images) {
        if (image && image->width() == guide_.width() && image->height() == guide_.height()) {
            image = compositedOverGuide(*image, guide_, mask_, maskBlur_);
        }
    }
    return images;
}

PipelineImages generateOnlyMasked(const PipelineConfiguration& configuration, int modelWidth, int modelHeight,
                                  const std::function<PipelineImages(const PipelineConfiguration&)>& generate) {
    requireFittingMask(configuration);
    const CGImage& guide = *configuration.startingImage;
    const CGImage& mask = *configuration.maskImage;
    // The region reaches past the mask by the feathering too, so the paste-back has room for it.
    const auto region = maskedRegion(mask, configuration.onlyMaskedPadding + configuration.maskBlur, modelWidth, modelHeight);
    if (!region) return PipelineImages(static_cast<std::size_t>(std::max(configuration.imageCount, 0)), guide);

    PipelineConfiguration inner = configuration;
    inner.onlyMasked = false;
    inner.startingImage = croppedImage(guide, *region).resized(modelWidth, modelHeight);
    // Scaled as an image, the mask's edge turns grey; the models see it binarised.
    inner.maskImage = croppedImage(mask, *region).resized(modelWidth, modelHeight);
    PipelineImages images = generate(inner);

    for (auto& image : images) {
        if (image) image = pastedOverGuide(image->resized(region->width, region->height), *region, guide, mask, configuration.maskBlur);
    }
    return images;
}

}  // namespace StableDiffusion
