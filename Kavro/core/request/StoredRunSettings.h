#pragma once

// The app's stored choices a run follows from the start: the compute units the models load with
// and whether they may use 8-bit products, the safe-content filter's "disable on start-up" and
// prompt weighting. The window starts from these, and a process without the window follows them
// as the app would on its next start.

#include <StableDiffusion/MLModel.h>

#include <string>

namespace Kavro {

class UserDefaults;

struct AppRunSettings {
    StableDiffusion::MLComputeUnits computeUnits = StableDiffusion::MLComputeUnits::cpuAndNeuralEngine;
    bool eightBitProducts = true;
    // The device the models compute on: "auto", "cpu" or a device's name as the user chose it.
    std::string device = "auto";
    // The safe-content filter is off (the app's "disable on start-up" choice).
    bool disableSafety = false;
    bool promptWeighting = true;
    // The pictures come from the tiny decoder added for the model's family (a fast end for
    // few-step models) where there is one; off unless the user turns it on.
    bool tinyFinalDecode = false;
};

// What `defaults` holds; a value absent or of another kind keeps the default above.
AppRunSettings storedRunSettings(const UserDefaults& defaults);

}  // namespace Kavro
