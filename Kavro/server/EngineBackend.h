#pragma once

// The server's backend on the headless engine: the catalogue's names, and each run through the
// app's preparation on the one engine that keeps its model loaded between runs.

#include "headless/HeadlessEngine.h"
#include "server/GenerationBackend.h"

#include <StableDiffusion/ComputeDevices.h>

#include <memory>
#include <mutex>
#include <vector>

namespace Kavro::Server {

class EngineBackend final : public GenerationBackend {
public:
    explicit EngineBackend(std::shared_ptr<HeadlessEngine> engine) : engine_(std::move(engine)) {}

    ServerCatalogue catalogue() const override;
    std::vector<GeneratedImage> generate(const GenerationSettings& job, const std::function<void(const StepReport&)>& onStep,
                                         StableDiffusion::CancellationToken cancellation) override;
    QImage upscale(const QImage& image, const QString& upscaleModel, StableDiffusion::CancellationToken cancellation) override;
    void free() override;
    ComputeDeviceReport device() const override;

    HeadlessEngine& engine() { return *engine_; }

private:
    std::shared_ptr<HeadlessEngine> engine_;
    // The devices, asked once, when an answer first names one.
    mutable std::once_flag devicesOnce_;
    mutable std::vector<StableDiffusion::ComputeDevice> devices_;
};

}  // namespace Kavro::Server
