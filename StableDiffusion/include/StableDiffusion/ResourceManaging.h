#pragma once

namespace StableDiffusion {

// The load/unload contract of every model holder, wrapper and pipeline.
class ResourceManaging {
public:
    virtual ~ResourceManaging() = default;

    // Makes every model of the adopter resident now.
    virtual void loadResources() = 0;
    // Drops every resident model of the adopter.
    virtual void unloadResources() noexcept = 0;

    // Loads, then drops again, so a later first use finds the model prepared. A load error is
    // passed on and the unload is then not made. Holders of lists visit one holder at a time.
    virtual void prewarmResources() {
        loadResources();
        unloadResources();
    }
};

}  // namespace StableDiffusion
