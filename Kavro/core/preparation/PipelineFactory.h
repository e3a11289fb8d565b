#pragma once

// Builds the diffusion pipeline for an installed model folder. The loader picks the family from
// the catalogue entry's flags; the factory only calls the matching initialiser, so tests can put
// a recording double in its place.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>
#include <StableDiffusion/TextEncoder.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kavro {

class PipelineFactory {
public:
    using DiffusionPipeline = std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol>;

    virtual ~PipelineFactory() = default;

    virtual DiffusionPipeline makeXLPipeline(const std::filesystem::path& resourcesAt,
                                             const StableDiffusion::MLModelConfiguration& configuration,
                                             bool reduceMemory, const std::vector<std::string>& controlNet) const = 0;
    virtual DiffusionPipeline makeSD3Pipeline(const std::filesystem::path& resourcesAt,
                                              const StableDiffusion::MLModelConfiguration& configuration,
                                              bool reduceMemory) const = 0;
    virtual DiffusionPipeline makeSDPipeline(const std::filesystem::path& resourcesAt,
                                             const std::vector<std::string>& controlNet,
                                             const StableDiffusion::MLModelConfiguration& configuration,
                                             bool disableSafety, bool reduceMemory, bool useMultilingualTextEncoder,
                                             std::optional<StableDiffusion::Script> script) const = 0;
};

// The library's three pipelines.
class LibraryPipelineFactory final : public PipelineFactory {
public:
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
};

}  // namespace Kavro
