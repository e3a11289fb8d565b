#include "pipelines/PromptEncoding.h"

#include <algorithm>
#include <iostream>

namespace StableDiffusion {

ChunkedPrompts matchedChunks(std::vector<PromptChunk> prompt, std::vector<PromptChunk> negative,
                             const PromptChunk& empty,
                             const std::function<bool()>& severalChunks) {
    const std::size_t count = std::max(prompt.size(), negative.size());
    if (count > 1 && !severalChunks()) {
        std::cout << "The model takes one chunk of text; a prompt of " << count
                  << " chunks is cut to its first (import the model again to use long prompts)" << std::endl;
        prompt.resize(1);
        negative.resize(1);
        return {std::move(prompt), std::move(negative)};
    }
    prompt.resize(count, empty);
    negative.resize(count, empty);
    return {std::move(prompt), std::move(negative)};
}

}  // namespace StableDiffusion
