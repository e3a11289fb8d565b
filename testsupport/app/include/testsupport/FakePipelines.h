#pragma once

// Stand-ins for the diffusion pipelines, for tests and benchmarks of model preparation that do
// not need real models: a pipeline that only counts its loads, and a factory that records which
// initialiser was called with what.

#include "core/preparation/PipelineFactory.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class FakePipeline final : public StableDiffusion::StableDiffusionPipelineProtocol {
public:
    bool failLoad = false;  // loadResources throws, as for a model file that cannot load
    std::function<void()> duringLoad;  // runs inside loadResources, on the loading thread
    int loads = 0;
    int unloads = 0;

    void loadResources() override;
    void unloadResources() noexcept override { ++unloads; }
    bool canSafetyCheck() const override { return false; }
    StableDiffusion::PipelineImages generateImages(const StableDiffusion::PipelineConfiguration&,
                                                   const StableDiffusion::PipelineProgressHandler&) const override;
    StableDiffusion::PipelineImages decodeToImages(const std::vector<StableDiffusion::MLShapedArray<float>>&,
                                                   const StableDiffusion::PipelineConfiguration&) const override;
};

class RecordingPipelineFactory final : public Kavro::PipelineFactory {
public:
    struct Call {
        std::string initialiser;  // "SD", "XL" or "SD3"
        std::filesystem::path resourcesAt;
        StableDiffusion::MLComputeUnits computeUnits;
        bool eightBitProducts;
        bool reduceMemory;
        std::vector<std::string> controlNet;
        bool disableSafety = false;
        std::string device = "auto";
    };

    bool failInit = false;  // the initialiser throws, as for an unreadable tokenizer file
    bool failLoad = false;  // the pipelines it makes fail to load
    std::function<void()> duringLoad;  // given to the pipelines it makes

    std::vector<Call> calls() const;
    std::shared_ptr<FakePipeline> lastPipeline() const;

    DiffusionPipeline makeXLPipeline(const std::filesystem::path& resourcesAt,
                                     const StableDiffusion::MLModelConfiguration& configuration,
                                     bool reduceMemory, const std::vector<std::string>& controlNet) const override;
    DiffusionPipeline makeSD3Pipeline(const std::filesystem::path& resourcesAt,
                                      const StableDiffusion::MLModelConfiguration& configuration,
                                      bool reduceMemory) const override;
    DiffusionPipeline makeSDPipeline(const std::filesystem::path& resourcesAt, const std::vector<std::string>& controlNet,
                                     const StableDiffusion::MLModelConfiguration& configuration, bool disableSafety,
                                     bool reduceMemory, bool useMultilingualTextEncoder,
                                     std::optional<StableDiffusion::Script> script) const override;

private:
    DiffusionPipeline record(Call call) const;

    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
    mutable std::shared_ptr<FakePipeline> last_;
};

}  // namespace testsupport
