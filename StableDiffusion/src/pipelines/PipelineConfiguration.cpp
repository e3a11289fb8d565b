#include <StableDiffusion/PipelineConfiguration.h>

#include <span>

namespace StableDiffusion {

namespace {

// FNV-1a over the fields' bytes, fed in field order.
class Hasher {
public:
    void bytes(std::span<const std::uint8_t> data) {
        for (std::uint8_t byte : data) {
            state_ ^= byte;
            state_ *= 0x100000001b3ull;
        }
    }
    template <typename T>
    void value(const T& v) {
        bytes(std::as_bytes(std::span<const T, 1>(&v, 1)));
    }
    void bytes(std::span<const std::byte> data) {
        bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    void number(float v) { value(v == 0.0f ? 0.0f : v); }  // -0 equals +0, so they must hash alike
    void text(const std::string& s) {
        value(s.size());
        bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Size and pixel bytes; spare bytes at the ends of rows do not take part, as in ==.
    void image(const CGImage& image) {
        value(image.width());
        value(image.height());
        const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * 4;
        for (int y = 0; y < image.height(); ++y) {
            bytes(image.pixels().subspan(static_cast<std::size_t>(y) * image.bytesPerRow(), rowBytes));
        }
    }
    std::size_t result() const { return static_cast<std::size_t>(state_); }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ull;
};

}  // namespace

std::size_t PipelineConfiguration::hashValue() const {
    Hasher h;
    h.text(prompt);
    h.text(negativePrompt);
    h.value(promptWeighting);
    h.value(std::uint8_t(startingImage ? 1 : 0));
    if (startingImage) h.image(*startingImage);
    h.value(width);
    h.value(height);
    h.value(std::uint8_t(startingLatent ? 1 : 0));
    if (startingLatent) {
        for (int d : startingLatent->shape()) h.value(d);
        for (float v : startingLatent->scalars()) h.number(v);
    }
    h.value(std::uint8_t(maskImage ? 1 : 0));
    if (maskImage) h.image(*maskImage);
    h.value(maskBlur);
    h.value(onlyMasked);
    h.value(onlyMaskedPadding);
    h.number(strength);
    h.number(refinerStart);
    h.value(imageCount);
    h.value(stepCount);
    h.value(seed);
    h.number(guidanceScale);
    h.value(controlNetInputs.size());
    for (const auto& image : controlNetInputs) h.image(image);
    h.value(controlNetGuidance.size());
    for (const auto& guidance : controlNetGuidance) {
        h.number(guidance.conditioningScale);
        h.number(guidance.guidanceStart);
        h.number(guidance.guidanceEnd);
        h.value(static_cast<int>(guidance.controlImage.preprocessor));
        h.value(guidance.controlImage.lowThreshold);
        h.value(guidance.controlImage.highThreshold);
        h.value(static_cast<int>(guidance.controlImage.resizeMode));
        h.value(guidance.controlImage.processorResolution);
    }
    h.value(disableSafety);
    h.value(useDenoisedIntermediates);
    h.value(schedulerType);
    h.value(schedulerTimestepSpacing);
    h.number(schedulerTimestepShift);
    h.value(std::uint8_t(predictionType ? 1 + static_cast<int>(*predictionType) : 0));
    h.value(std::uint8_t(zeroTerminalSNR ? 1 + int(*zeroTerminalSNR) : 0));
    h.value(std::uint8_t(guidanceRescale ? 1 : 0));
    if (guidanceRescale) h.number(*guidanceRescale);
    h.value(rngType);
    h.number(encoderScaleFactor);
    h.number(decoderScaleFactor);
    h.number(decoderShiftFactor);
    h.number(originalSize);
    h.number(cropsCoordsTopLeft);
    h.number(targetSize);
    h.number(aestheticScore);
    h.number(negativeAestheticScore);
    return h.result();
}

}  // namespace StableDiffusion
