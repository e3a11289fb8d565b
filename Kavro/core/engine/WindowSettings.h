#pragma once

// The window's door. GenerationContext keeps the values its controls show; here they become the
// settings every door fills (GenerationSettings) and the request is made from those by the same
// steps as the command line's and the server's: the values judged against their ranges
// (judgeSettings), the request of the settings (settingsRequest), the names resolved, and the
// preparation step (prepareRequest). The window's controls keep their ranges, so its policy is to
// clamp; it resolves its names against its own libraries (the LoRAs switched on and those the
// prompt names, the VAE chosen for the loaded model, the ControlNets switched on that fit it).

#include "core/request/GenerationSettings.h"
#include "core/request/RequestPreparation.h"

namespace Kavro {

class GenerationContext;

// The controls' values as settings: the loaded model by its id; a size whose side is left to the
// model with the loaded model's own side there; the LoRAs switched on in the
// library that the prompt does not name itself (its tags stay in the prompt); the VAE chosen for
// the model (empty: its own); the ControlNets a run of it takes, with their images and settings.
// Throws GenerationRequestError for a value the controls hold that no run can take: a seed beyond
// 32 bits, steps that are not a whole number of at least 1 once rounded up, a preview count or a
// number of images that is no count.
GenerationSettings windowSettings(const GenerationContext& controls);

// The request generate runs: windowSettings made into a request as every door makes one, with
// the notices of the values brought into their ranges (the window shows none: its controls keep
// their ranges). Throws GenerationRequestError for what windowSettings refuses, a LoRA the prompt
// names that has not been added, a VAE that cannot be read, a ControlNet on without its control
// image, and what the preparation step refuses.
PreparedRequest windowRequest(const GenerationContext& controls);

}  // namespace Kavro
