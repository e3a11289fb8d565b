#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace StableDiffusion {

// The failures a pipeline reports itself, as opposed to the errors of the models, encoders and
// schedulers it passes on. The description is the case name and nothing more.
class PipelineError : public std::runtime_error {
public:
    enum class Code {
        missingUnetInputs,
        startingImageProvidedWithoutEncoder,
        startingText2ImgWithoutTextEncoder,
        unsupportedOSVersion,
        errorCreatingPreview,
        // The latents hold NaN or infinity after a step: a model's weights or a control input
        // overflowed, and decoding them would give a black picture.
        latentsNotFinite,
    };

    explicit PipelineError(Code code);

    // The case named by `rawValue`, or none when no case has that name.
    static std::optional<PipelineError> fromRawValue(std::string_view rawValue);

    Code code() const { return code_; }
    std::string_view rawValue() const { return what(); }

    bool operator==(const PipelineError& other) const { return code_ == other.code_; }

private:
    Code code_;
};

// A request a pipeline cannot serve: arguments outside what the run can do, refused before any
// model is touched. `subject` names the offending value.
class PipelineArgumentError : public std::invalid_argument {
public:
    enum class Kind {
        controlNetName,  // empty, "..", or not a plain file name
        controlNetFamily,  // a ControlNet made for models of another family
        imageCount,      // below 1
        stepCount,       // below 1 or too large for the schedule arithmetic
        refinerStart,    // gives no integer step to hand over to the refiner at
        pipelineMode,    // a mode the pipeline's models or scheduler cannot run
        mask,            // a mask without a starting image, of another size, or a bad outpainting
        imageSize,       // a width and height the model does not run at, or a start of another size
        strength,        // outside 0 to 1
        clipSkip,        // below 1, or above 1 for a text encoder that cannot skip layers
        autoencoder,     // a chosen VAE of another family of models
    };

    PipelineArgumentError(Kind kind, std::string subject);
    // With a description of its own, such as the message of the scheduler that refused a step count.
    PipelineArgumentError(Kind kind, std::string subject, const std::string& description);

    Kind kind() const { return kind_; }
    const std::string& subject() const { return subject_; }

private:
    Kind kind_;
    std::string subject_;
};

}  // namespace StableDiffusion
