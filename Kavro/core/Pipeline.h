#pragma once

// The application's wrapper of one loaded diffusion pipeline. Model preparation makes it once the
// pipeline's models are loaded; the generation state owns it until the user switches models.

#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kavro {

class Pipeline {
public:
    using DiffusionPipeline = std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol>;

    Pipeline(DiffusionPipeline pipeline, std::uint32_t maxSeed);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    const DiffusionPipeline& pipeline() const { return pipeline_; }
    std::uint32_t maxSeed() const { return maxSeed_; }

    // Set from the screen's thread, read by the generating thread between steps.
    std::atomic<bool> canceled{false};

    // Words removed from prompts while the safety filter is on (case-sensitive, whole words).
    static const std::vector<std::string>& censoredTerms();

private:
    DiffusionPipeline pipeline_;
    std::uint32_t maxSeed_;
};

}  // namespace Kavro
