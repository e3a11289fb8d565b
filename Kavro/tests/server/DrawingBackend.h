#pragma once

// A backend that draws instead of diffusing, for the server's protocol: it records each job it is
// handed, so a test sees what a graph became.

#include "server/GenerationBackend.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace servertest {

using namespace Kavro::Server;

// Draws a picture from the seed (each of a batch from the seed after the one before); "fail" in
// the prompt fails, "withheld" gives no picture as the safe-content filter withholds them all,
// "wait for interrupt" holds the run after its first step until it is interrupted, "hold until
// released" until `releaseFile` exists (a peer makes it) or it is interrupted.
class DrawingBackend final : public GenerationBackend {
public:
    ServerCatalogue catalogue() const override
    {
        return {{QStringLiteral("tiny")},
                {QStringLiteral("detail")},
                {QStringLiteral("bad-hands")},
                {QStringLiteral("canny")},
                {QStringLiteral("Real-ESRGAN")},
                {}, {}, {},
                {{QStringLiteral("vae-ft-mse"), QStringLiteral("vae-ft-mse.safetensors")}}};
    }

    std::vector<GeneratedImage> generate(const Kavro::GenerationSettings& job, const std::function<void(const StepReport&)>& onStep,
                                         StableDiffusion::CancellationToken cancellation) override
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        if (job.prompt.contains(QLatin1String("fail")))
            throw GenerationFailure("the drawing was told to fail");
        QImage preview;
        if (job.previews > 0) {
            preview = QImage(8, 8, QImage::Format_RGB32);
            preview.fill(Qt::gray);
        }
        const int stepCount = job.steps.value_or(20);
        for (int step = 1; step <= stepCount; ++step) {
            if (cancellation.isCancelled())
                return {};
            onStep({0, step, stepCount, preview});
            if (job.prompt.contains(QLatin1String("wait for interrupt")))
                while (!cancellation.isCancelled())
                    std::this_thread::yield();
            if (job.prompt.contains(QLatin1String("hold until released")))
                while (!cancellation.isCancelled() && !std::filesystem::exists(releaseFile))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // No size asked for: the drawing's own, as a model has one.
        QSize size = job.startingImage.isNull() ? job.size.value_or(QSize(64, 64)) : job.startingImage.size();
        if (job.hires) {
            const int steps = job.hires->steps;
            for (int step = 1; step <= steps; ++step)
                onStep({1, step, steps, preview});
            size = job.hires->resize.value_or(size * job.hires->upscale);
        }
        std::vector<GeneratedImage> images;
        if (job.prompt.contains(QLatin1String("withheld")))
            return images;
        const std::uint32_t seed = job.seed.value_or(0);
        for (int i = 0; i < job.imageCount; ++i) {
            QImage image(size, QImage::Format_RGB32);
            image.fill(QColor::fromRgb(static_cast<QRgb>(seed + static_cast<std::uint32_t>(i))));
            images.push_back({image, QStringLiteral("%1\nSteps: %2, Seed: %3").arg(job.prompt).arg(stepCount).arg(seed)});
        }
        return images;
    }

    QImage upscale(const QImage& image, const QString&, StableDiffusion::CancellationToken) override { return image.scaled(image.size() * 4); }
    void free() override { ++frees; }

    std::vector<Kavro::GenerationSettings> jobs() const
    {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

    std::atomic<int> frees = 0;
    std::filesystem::path releaseFile;

private:
    mutable std::mutex mutex_;
    std::vector<Kavro::GenerationSettings> jobs_;
};

// The drawing backend with a second checkpoint, "sized", whose own size is known, so sizes asked
// of it are judged and a client can start from it.
class SizedDrawingBackend final : public GenerationBackend {
public:
    static constexpr QSize ownSize{384, 320};

    ServerCatalogue catalogue() const override
    {
        auto names = drawing.catalogue();
        names.checkpoints.push_back(QStringLiteral("sized"));
        names.checkpointTraits[QStringLiteral("sized")] = {false, ownSize, false};
        return names;
    }
    std::vector<GeneratedImage> generate(const Kavro::GenerationSettings& job, const std::function<void(const StepReport&)>& onStep,
                                         StableDiffusion::CancellationToken cancellation) override
    {
        return drawing.generate(job, onStep, cancellation);
    }
    QImage upscale(const QImage& image, const QString& model, StableDiffusion::CancellationToken cancellation) override
    {
        return drawing.upscale(image, model, cancellation);
    }
    void free() override { drawing.free(); }
    // A GPU, which the web UI's cmd-flags and memory answers name.
    ComputeDeviceReport device() const override { return {QStringLiteral("AMD Radeon RX 7800 XT"), 16ull << 30}; }

    DrawingBackend drawing;
};

}  // namespace servertest
