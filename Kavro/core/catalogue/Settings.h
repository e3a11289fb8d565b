#pragma once

// The app's wrapper of the user defaults: it registers the defaults of the selected model, the
// safety-checker disclaimer, the compute units and the 8-bit products switch, and resolves the
// selected model. Other parts read and write their keys through defaults(). Safe from any thread:
// the defaults store locks, and the catalogue is read through its snapshot.

#include "core/catalogue/ModelCatalogue.h"
#include "platform/UserDefaults.h"

#include <memory>

namespace Kavro {

class Settings {
public:
    static constexpr const char* modelKey = "model";
    static constexpr const char* safetyCheckerDisclaimerKey = "safetyCheckerDisclaimer";
    static constexpr const char* computeUnitsKey = "computeUnits";
    // "computeUnits" while none is chosen.
    static constexpr std::int64_t noComputeUnits = -1;
    // Whether models running in 32-bit floats may use 8-bit products where the CPU has them.
    static constexpr const char* eightBitProductsKey = "eightBitProducts";
    // The device the models compute on, as the user named it ("auto" while none is stored).
    static constexpr const char* computeDeviceKey = "computeDevice";

    // Registers the four defaults in one call; reads the catalogue's default model for it.
    Settings(std::shared_ptr<UserDefaults> defaults, const ModelCatalogue& catalogue);

    UserDefaults& defaults() const { return *defaults_; }

    // The catalogue entry whose id is stored under "model", resolved on every read: the first
    // match in the catalogue, else the device's default model. The stored text is never changed.
    ModelInfo model() const;
    const ModelInfo& defaultModel() const { return catalogue_.defaultModel(); }

private:
    std::shared_ptr<UserDefaults> defaults_;
    const ModelCatalogue& catalogue_;
};

}  // namespace Kavro
