#pragma once

// What the SD and SDXL pipelines share in encoding weighted prompts: both prompts of a run take
// the same number of chunks, and a UNet that takes one chunk only gets the first.

#include <StableDiffusion/PromptWeighting.h>

#include <functional>
#include <vector>

namespace StableDiffusion {

struct ChunkedPrompts {
    std::vector<PromptChunk> prompt;
    std::vector<PromptChunk> negative;
};

// The shorter list padded with `empty` to the longer one's count; both cut to their first chunk
// (with one printed line) when there are
// several and `severalChunks` says the model takes one (it is asked only then).
ChunkedPrompts matchedChunks(std::vector<PromptChunk> prompt, std::vector<PromptChunk> negative,
                             const PromptChunk& empty,
                             const std::function<bool()>& severalChunks);

}  // namespace StableDiffusion
