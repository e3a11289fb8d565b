#include <StableDiffusion/PipelineError.h>

#include <array>
#include <utility>

namespace StableDiffusion {

namespace {

constexpr std::array<std::pair<PipelineError::Code, std::string_view>, 6> rawValues{{
    {PipelineError::Code::missingUnetInputs, "missingUnetInputs"},
    {PipelineError::Code::startingImageProvidedWithoutEncoder, "startingImageProvidedWithoutEncoder"},
    {PipelineError::Code::startingText2ImgWithoutTextEncoder, "startingText2ImgWithoutTextEncoder"},
    {PipelineError::Code::unsupportedOSVersion, "unsupportedOSVersion"},
    {PipelineError::Code::errorCreatingPreview, "errorCreatingPreview"},
    {PipelineError::Code::latentsNotFinite, "latentsNotFinite"},
}};

std::string rawValueOf(PipelineError::Code code) {
    for (const auto& [c, name] : rawValues) {
        if (c == code) return std::string(name);
    }
    return "unknown";
}

std::string describe(PipelineArgumentError::Kind kind, const std::string& subject) {
    switch (kind) {
        case PipelineArgumentError::Kind::controlNetName:
            return "ControlNet name '" + subject + "' is not a plain model name";
        case PipelineArgumentError::Kind::controlNetFamily:
            return "ControlNet '" + subject + "' is for models of another family";
        case PipelineArgumentError::Kind::imageCount:
            return "image count " + subject + " is below 1";
        case PipelineArgumentError::Kind::stepCount:
            return "step count " + subject + " cannot be scheduled";
        case PipelineArgumentError::Kind::refinerStart:
            return "refiner start " + subject + " gives no step to hand over at";
        case PipelineArgumentError::Kind::pipelineMode:
            return subject + " is not supported";
        case PipelineArgumentError::Kind::mask:
            return "the mask does not fit: " + subject;
        case PipelineArgumentError::Kind::imageSize:
            return "the image size does not fit: " + subject;
        case PipelineArgumentError::Kind::strength:
            return "strength " + subject + " is not from 0 to 1";
        case PipelineArgumentError::Kind::clipSkip:
            return "CLIP skip " + subject + " is below 1";
        case PipelineArgumentError::Kind::autoencoder:
            return "the VAE \"" + subject + "\" is for another family of models";
    }
    return "invalid pipeline argument " + subject;
}

}  // namespace

PipelineError::PipelineError(Code code) : std::runtime_error(rawValueOf(code)), code_(code) {}

std::optional<PipelineError> PipelineError::fromRawValue(std::string_view rawValue) {
    for (const auto& [code, name] : rawValues) {
        if (name == rawValue) return PipelineError(code);
    }
    return std::nullopt;
}

PipelineArgumentError::PipelineArgumentError(Kind kind, std::string subject)
    : std::invalid_argument(describe(kind, subject)), kind_(kind), subject_(std::move(subject)) {}

PipelineArgumentError::PipelineArgumentError(Kind kind, std::string subject, const std::string& description)
    : std::invalid_argument(description), kind_(kind), subject_(std::move(subject)) {}

}  // namespace StableDiffusion
