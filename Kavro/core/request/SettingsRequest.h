#pragma once

// Where a run's settings become its request, for every door: each value the settings hold, and
// for each one left unset the model's default (ModelDefaults.h) or the app's stored choice
// (StoredRunSettings.h). The names the settings give (the LoRAs, the VAE, the ControlNets) are
// the door's to resolve, against what it can reach: the command line and the server against the
// application-support folder (headless/HeadlessJob.h), the window against its libraries
// (core/engine/WindowSettings.h). Then the preparation step (RequestPreparation.h) runs on it.

#include "core/request/GenerationRequest.h"
#include "core/request/GenerationSettings.h"
#include "core/request/ModelDefaults.h"
#include "core/request/StoredRunSettings.h"

namespace Kavro {

// The request of `settings` without its names: the prompt with its `<lora:…>` tags taken out, the
// style and negative prompts, the sampler and its numbers, the seed, the size, the starting image
// with its mask (fitted to the image) and strength, the hires pass, the batch and the previews.
// `settings.scheduler` is taken as it is: whether the model runs it is the door's to say first.
GenerationRequest settingsRequest(const GenerationSettings& settings, const ModelDefaults& defaults, const AppRunSettings& app);

}  // namespace Kavro
