#pragma once

// The app's wrapper of the user defaults: it registers the defaults of the selected model, the
// safety-checker disclaimer and the compute units, and resolves the selected model. Other parts
// read and write their keys through defaults(). Safe from any thread: the defaults store locks,
// and the catalogue is read through its snapshot.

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

    // Registers the three defaults in one call; reads the catalogue's default model for it.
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
