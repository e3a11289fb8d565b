#pragma once

// One application-support folder for the headless tests, made once per run in a temporary folder:
// a tiny SD 1.x model imported and listed as the app lists it ("Tiny"), a second one a tool
// imported into the models folder under a name of its own ("Dream Shaper", listed nowhere), a
// listed model whose folder is gone, a LoRA, an embedding and a ControlNet added as the app adds
// them, two VAEs (one of SD 1.x, "vae-ft-mse", one under an SDXL VAE's name, "sdxl_vae"), and the
// app's settings with the safe-content filter off.

#include "core/engine/GenerationContext.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "headless/HeadlessCatalogue.h"
#include "platform/UserDefaults.h"

#include <QImage>

#include <filesystem>
#include <memory>

namespace headlesstest {

struct SupportFolder {
    std::filesystem::path root;     // the application-support folder
    std::filesystem::path scratch;  // a folder for a test's own files
    std::filesystem::path bundled;  // an empty bundled-models folder
};

// Made on first use; removed when the process ends.
const SupportFolder& supportFolder();

Kavro::HeadlessCatalogue catalogue();

// A 256 x 256 picture: a bright square on a dark ground, which Canny finds edges in.
QImage squarePicture();

// Runs the work posted to the main thread until none is left.
void runMainQueueUntilIdle();

// The window over a model of `catalogue` the app's loader loaded (on the CPU), with the stores a
// run writes to and its own settings in memory; no library is set on the hub.
struct AppWindow {
    AppWindow(const Kavro::HeadlessCatalogue& catalogue, const Kavro::InstalledModel& model);

    std::shared_ptr<Kavro::UserDefaults> defaults = Kavro::UserDefaults::inMemory();
    Kavro::BatchResults batch;
    Kavro::LastGeneration last{*defaults};
    Kavro::ToolState tools{*defaults};
    std::shared_ptr<Kavro::Pipeline> pipeline;
    std::unique_ptr<Kavro::GenerationContext> hub;
};

}  // namespace headlesstest
