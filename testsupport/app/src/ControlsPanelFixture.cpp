#include "testsupport/ControlsPanelFixture.h"

#include "core/engine/GenerationContext.h"
#include "testsupport/CatalogueFixture.h"

namespace testsupport {

ControlsPanelFixture::ControlsPanelFixture(bool fileBackedDefaults)
{
    Kavro::AppServices::Parts parts = appParts(root_);
    if (fileBackedDefaults)
        parts.defaults = std::make_shared<Kavro::UserDefaults>(root_.paths().defaultsFile());
    parts.builtInCatalogue = fixtureCatalogue();
    services_ = std::make_unique<Kavro::AppServices>(std::move(parts));
    genIsRunning_ = std::make_unique<Kavro::GenIsRunning>();
}

Kavro::LastGeneration& ControlsPanelFixture::lastGeneration()
{
    if (!lastGeneration_)
        lastGeneration_ = std::make_unique<Kavro::LastGeneration>(services_->defaults());
    return *lastGeneration_;
}

Kavro::ControlsPanelParts ControlsPanelFixture::parts()
{
    Kavro::ControlsPanelParts parts;
    parts.defaults = &services_->defaults();
    parts.generation = &services_->generationContext();
    parts.settings = &services_->settings();
    parts.catalogue = &services_->catalogue();
    parts.pipeStates = &services_->pipeStates();
    parts.filteredModels = &services_->filteredModels();
    parts.genIsRunning = genIsRunning_.get();
    parts.lastGeneration = &lastGeneration();
    parts.idiom = services_->profile().idiom();
    parts.bfloat16Products = services_->bfloat16Products();
    parts.cpuRunsEightBitProducts = services_->cpuRunsEightBitProducts();
    parts.computeDevices = services_->computeDevices();
    parts.notifications = &services_->notificationCenter();
    parts.imagePicker = imagePicker_.get();
    parts.randomDraw = [draws = draws] {
        if (draws->empty())
            return std::uint32_t(0);
        const std::uint32_t value = draws->front();
        draws->pop_front();
        return value;
    };
    return parts;
}

}  // namespace testsupport
