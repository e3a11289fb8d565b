#pragma once

// The shared objects a controls panel is made from, on a private app root with the fixture
// catalogue and in-memory (or file-backed) defaults; random draws come from a script.

#include "core/shell/AppServices.h"
#include "core/engine/RunFlags.h"
#include "testsupport/AppFixtures.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/controls/ImagePicker.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace testsupport {

class ControlsPanelFixture {
public:
    // `fileBackedDefaults`: the defaults live in the app root's defaults file.
    explicit ControlsPanelFixture(bool fileBackedDefaults = false);

    Kavro::ControlsPanelParts parts();
    Kavro::AppServices& services() { return *services_; }
    Kavro::UserDefaults& defaults() { return services_->defaults(); }
    Kavro::GenerationContext& generation() { return services_->generationContext(); }
    // Made on first use, as the app's is: it reads the upscaling choice stored by then.
    Kavro::LastGeneration& lastGeneration();
    const TemporaryAppRoot& root() const { return root_; }
    // The guide image's picker, a file dialog's model as on the desktop.
    Kavro::FileDialogImagePicker& imagePicker() { return *imagePicker_; }

    // The draws the panel's random source hands out, in order (0 once they run out).
    std::shared_ptr<std::deque<std::uint32_t>> draws = std::make_shared<std::deque<std::uint32_t>>();

private:
    TemporaryAppRoot root_;
    std::unique_ptr<Kavro::AppServices> services_;
    std::unique_ptr<Kavro::GenIsRunning> genIsRunning_;
    std::unique_ptr<Kavro::LastGeneration> lastGeneration_;
    std::unique_ptr<Kavro::FileDialogImagePicker> imagePicker_ = std::make_unique<Kavro::FileDialogImagePicker>();
};

}  // namespace testsupport
