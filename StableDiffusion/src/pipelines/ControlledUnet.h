#pragma once

// The controlled UNet of a model folder, made when a ControlNet is first used with the folder: its
// program file is the UNet's own (a hard link, or a link where the disk has none), so the weights
// are not stored twice, and its description adds the ControlNet's residuals as inputs, each
// shaped for the UNet's latents, which the runtime joins to the UNet's skips as it loads.

#include <filesystem>

namespace StableDiffusion {

// Makes "<resourcesAt>/ControlledUnet.mlmodelc" from "Unet.mlmodelc" and the residuals the
// ControlNet at `controlNetModel` gives, unless the folder has a controlled UNet already (made
// before, or shipped whole or in chunks). A folder without a whole UNet, or a ControlNet that
// cannot be read, is left as it is: the controlled UNet's load then says what is missing. Throws
// MLModelError when the folder cannot be written.
void provideControlledUnet(const std::filesystem::path& resourcesAt, const std::filesystem::path& controlNetModel);

}  // namespace StableDiffusion
