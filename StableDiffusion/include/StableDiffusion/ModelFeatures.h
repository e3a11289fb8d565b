#pragma once

// Vocabulary shared by the model wrappers: named float arrays (ControlNet residuals, extra UNet
// inputs) and the error for a model that does not keep the contract its wrapper relies on.

#include <StableDiffusion/MLShapedArray.h>

#include <map>
#include <stdexcept>
#include <string>

namespace StableDiffusion {

// Feature name to array, for one latent of a batch.
using NamedArrays = std::map<std::string, MLShapedArray<float>>;

// A compiled model, or the arguments handed to its wrapper, that do not fit together: the wrapper
// stops with this instead of reading past what the model gave. Names the model file and the
// feature concerned.
class ModelContractError : public std::runtime_error {
public:
    enum class Kind {
        inputNotDeclared,  // the model does not declare an input the wrapper must feed or measure
        inputShape,        // a declared or supplied input shape the wrapper cannot use
        outputMissing,     // a result lacks the output the wrapper reads
        outputShape,       // an output whose shape or name set differs from what the wrapper needs
        countMismatch,     // fewer per-latent or per-model arguments than the call needs
    };

    ModelContractError(Kind kind, std::string model, std::string feature, const std::string& detail)
        : std::runtime_error(model + ", \"" + feature + "\": " + detail),
          kind_(kind),
          model_(std::move(model)),
          feature_(std::move(feature)) {}

    Kind kind() const { return kind_; }
    // The compiled model's folder name, such as "Unet.mlmodelc".
    const std::string& model() const { return model_; }
    const std::string& feature() const { return feature_; }

private:
    Kind kind_;
    std::string model_;
    std::string feature_;
};

}  // namespace StableDiffusion
