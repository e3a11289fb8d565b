#pragma once

// Diffusion pipelines for the engine's tests. CountingDecodePipeline only decodes (counting and
// optionally failing); ScriptedPipeline also runs generations: it records each configuration,
// reports every step to the handler, stops when told to, returns one solid image per request and
// can throw at a chosen image.

#include "core/engine/Pipeline.h"

#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace enginetest {

inline StableDiffusion::CGImage solidLibraryImage(std::uint8_t red, int side = 4)
{
    StableDiffusion::CGImage image(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, red, 10, 20, 255);
    return image;
}

class CountingDecodePipeline : public StableDiffusion::StableDiffusionPipelineProtocol {
public:
    void loadResources() override {}
    void unloadResources() noexcept override { ++unloads; }
    bool canSafetyCheck() const override { return false; }

    StableDiffusion::PipelineImages generateImages(const StableDiffusion::PipelineConfiguration&,
                                                   const StableDiffusion::PipelineProgressHandler&) const override
    {
        return {};
    }

    StableDiffusion::PipelineImages decodeToImages(const std::vector<StableDiffusion::MLShapedArray<float>>& latents,
                                                   const StableDiffusion::PipelineConfiguration&) const override
    {
        ++decodes;
        if (decodeThrows)
            throw std::runtime_error("decoder exploded");
        StableDiffusion::PipelineImages images;
        for (std::size_t i = 0; i < latents.size(); ++i)
            images.emplace_back(solidLibraryImage(200, decodedSide));
        return images;
    }

    mutable std::atomic<int> decodes = 0;
    int decodedSide = 2;
    std::atomic<int> unloads = 0;
    bool decodeThrows = false;
};

class ScriptedPipeline : public CountingDecodePipeline, public std::enable_shared_from_this<ScriptedPipeline> {
public:
    StableDiffusion::PipelineImages generateImages(const StableDiffusion::PipelineConfiguration& configuration,
                                                   const StableDiffusion::PipelineProgressHandler& handler) const override
    {
        const int image = [&] {
            std::lock_guard lock(mutex);
            configurations.push_back(configuration);
            return static_cast<int>(configurations.size()) - 1;
        }();
        if (beforeImage)
            beforeImage(image);
        if (throwAtImage && *throwAtImage == image)
            throw std::runtime_error("library failed at image " + std::to_string(image));
        for (int step = 0; step < configuration.stepCount; ++step) {
            StableDiffusion::PipelineProgress progress{
                std::const_pointer_cast<ScriptedPipeline>(shared_from_this()), configuration.prompt, step,
                configuration.stepCount, {latents(step)}, configuration};
            if (!handler(progress))
                return {};
        }
        if (afterSteps)
            afterSteps(configuration);
        if (blankImages)
            return {std::nullopt};
        return {solidLibraryImage(static_cast<std::uint8_t>(100 + image))};
    }

    std::vector<StableDiffusion::PipelineConfiguration> recorded() const
    {
        std::lock_guard lock(mutex);
        return configurations;
    }

    // Zeros, or with `varyingLatents` 4 × 4 values that differ by position, channel and step.
    StableDiffusion::MLShapedArray<float> latents(int step) const
    {
        if (!varyingLatents)
            return StableDiffusion::MLShapedArray<float>(0.0f, {1, 4, 2, 2});
        return StableDiffusion::MLShapedArray<float>::filled({1, 4, 4, 4}, [&](std::span<float> out) {
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = float((i * 7919 + std::size_t(step) * 104729) % 97) / 48.0f - 1.0f;
        });
    }

    mutable std::mutex mutex;
    mutable std::vector<StableDiffusion::PipelineConfiguration> configurations;
    bool varyingLatents = false;
    std::optional<int> throwAtImage;
    // Runs after the steps, where the library decodes (and checks) the image.
    std::function<void(const StableDiffusion::PipelineConfiguration&)> afterSteps;
    bool blankImages = false;
    // Runs before image i's steps, on the generating thread.
    std::function<void(int)> beforeImage;
};

// Answers scripted confidences (or errors) in order, then repeats the last answer.
class ScriptedClassifier : public Kavro::ContentClassifier {
public:
    explicit ScriptedClassifier(std::vector<Kavro::NSFWDetector::DetectionResult> answers, bool available = true)
        : answers_(answers.begin(), answers.end()), available_(available)
    {
    }
    bool isAvailable() const override { return available_; }
    std::string modelFolder() const override { return "/bundled/NSFW.mlmodelc"; }
    std::string loadError() const override { return "model.pt missing"; }
    Kavro::NSFWDetector::DetectionResult check(const QImage&) const override
    {
        std::lock_guard lock(mutex_);
        ++checks;
        if (answers_.empty())
            return Kavro::NSFWDetector::Success{0.0f};
        auto answer = answers_.front();
        if (answers_.size() > 1)
            answers_.pop_front();
        return answer;
    }
    mutable int checks = 0;

private:
    mutable std::mutex mutex_;
    mutable std::deque<Kavro::NSFWDetector::DetectionResult> answers_;
    bool available_;
};

}  // namespace enginetest
