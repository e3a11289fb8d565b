#pragma once

// The state of the main generation screen: before the first run, running (with the latest
// progress, if any yet), complete, cancelled by the user, or failed with the error that ended
// the run.

#include "core/common/ImageHandle.h"
#include "core/engine/StableDiffusionProgress.h"
#include "platform/ErrorDescription.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace Kavro {

// How far an image upscale has come: windows done out of windows in all (0 in all: not known
// yet, the model still loading).
struct ImageUpscaleProgress {
    int done = 0;
    int total = 0;
    bool operator==(const ImageUpscaleProgress&) const = default;
};

namespace GenerationStates {

struct Startup {};

struct Running {
    std::optional<StableDiffusionProgress> progress;
};

struct Complete {
    QString prompt;
    ImageHandle image;
    std::uint32_t seed = 0;
    // How long the generation took, in seconds.
    std::optional<double> interval;
    // The main screen writes this flag; the engine only carries it.
    std::optional<bool> isNSFW;
};

struct UserCanceled {};

struct Failed {
    std::exception_ptr error;
};

}  // namespace GenerationStates

using GenerationState = std::variant<GenerationStates::Startup, GenerationStates::Running,
                                     GenerationStates::Complete, GenerationStates::UserCanceled,
                                     GenerationStates::Failed>;

namespace GenerationStates {

// Equality as the screens compare states: the same case; running equals running and failed equals
// failed whatever they carry; complete compares its five values, the image by identity.
bool operator==(const GenerationState& left, const GenerationState& right);

}  // namespace GenerationStates

}  // namespace Kavro
