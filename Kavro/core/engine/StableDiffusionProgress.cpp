#include "core/engine/StableDiffusionProgress.h"

#include "platform/ConsoleLog.h"
#include "platform/StoredFile.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <exception>
#include <string>

namespace Kavro {

namespace {

std::vector<ImageHandle> decodedPreviews(const StableDiffusion::PipelineProgress& progress)
{
    try {
        const auto images = progress.pipeline->decodeToImages(progress.currentLatentSamples, progress.configuration);
        std::vector<ImageHandle> handles;
        handles.reserve(images.size());
        for (const auto& image : images)
            handles.push_back(imageFromCGImage(image));
        return handles;
    } catch (const std::exception& error) {
        consoleLog("Preview decoding failed at step " + std::to_string(progress.step) + ": " + error.what());
    } catch (...) {
        consoleLog("Preview decoding failed at step " + std::to_string(progress.step));
    }
    return {nullptr};
}

// What tells one decoder file from another: what a copy, an edit or a new import cannot keep.
std::optional<nlohmann::json> decoderIdentity(const std::filesystem::path& decoderFolder)
{
    struct stat status {};
    if (::stat((decoderFolder / "model.pt").c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const auto nanoseconds = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return nlohmann::json{{"size", std::int64_t(status.st_size)},
                          {"modified", nanoseconds(status.st_mtim)},
                          {"changed", nanoseconds(status.st_ctim)},
                          {"inode", std::uint64_t(status.st_ino)},
                          {"device", std::uint64_t(status.st_dev)}};
}

constexpr int keptColoursFormat = 1;
constexpr std::int64_t keptColoursMaximumSize = 64 * 1024;
// More latent channels than any model has: a larger count is no map of ours.
constexpr int keptColoursMaximumChannels = 64;

std::optional<StableDiffusion::LatentColourMap> keptColours(const std::filesystem::path& decoderFolder)
{
    const auto identity = decoderIdentity(decoderFolder);
    if (!identity)
        return std::nullopt;
    try {
        const QByteArray text = readStoredFile(decoderFolder / PreviewMaker::keptColoursFile, keptColoursMaximumSize);
        const auto kept = nlohmann::json::parse(text.constData(), text.constData() + text.size());
        if (kept.value("format", 0) != keptColoursFormat || kept.value("decoder", nlohmann::json()) != *identity)
            return std::nullopt;
        StableDiffusion::LatentColourMap colours;
        colours.channels = kept.at("channels").get<int>();
        const auto& weights = kept.at("weights");
        if (colours.channels < 1 || colours.channels > keptColoursMaximumChannels || !weights.is_array()
            || weights.size() != std::size_t(colours.channels))
            return std::nullopt;
        for (const auto& row : weights)
            colours.weights.push_back(row.get<std::array<float, 3>>());
        colours.offset = kept.at("offset").get<std::array<float, 3>>();
        for (const auto& row : colours.weights)
            for (float v : row)
                if (!std::isfinite(v))
                    return std::nullopt;
        for (float v : colours.offset)
            if (!std::isfinite(v))
                return std::nullopt;
        return colours;
    } catch (const StoredFileError& error) {
        if (error.problem() != StoredFileError::Problem::missing)
            consoleLog("The kept preview colours were not read: " + error.reason());
    } catch (const std::exception& error) {
        consoleLog(std::string("The kept preview colours were not read: ") + error.what());
    }
    return std::nullopt;
}

bool masked(int step, const std::vector<bool>& mask)
{
    return step >= 0 && static_cast<std::size_t>(step) < mask.size() && mask[static_cast<std::size_t>(step)];
}

}  // namespace

std::vector<ImageHandle> PreviewMaker::previews(const StableDiffusion::PipelineProgress& progress,
                                                const std::vector<bool>& mask)
{
    std::optional<StableDiffusion::LatentColourMap> colours;
    std::shared_ptr<const StableDiffusion::TinyDecoder> decoder;
    {
        std::lock_guard lock(mutex_);
        colours = colours_;
        decoder = decoder_;
    }
    if (decoder) {
        if (!masked(progress.step, mask))
            return {nullptr};
        try {
            std::vector<ImageHandle> handles;
            for (const auto& image : decoder->decode(progress.currentLatentSamples))
                handles.push_back(imageFromCGImage(image));
            if (!handles.empty())
                return handles;
        } catch (const std::exception& error) {
            consoleLog("The preview decoder failed at step " + std::to_string(progress.step) + ": " + error.what()
                       + "; the previews are drawn by the latent colours from now on");
            std::lock_guard lock(mutex_);
            if (decoder_ == decoder)
                decoder_ = nullptr;
        }
    }
    if (!colours) {
        if (!masked(progress.step, mask) || !progress.pipeline)
            return {nullptr};
        auto decoded = decodedPreviews(progress);
        if (!decoded.empty() && decoded.front() && !progress.currentLatentSamples.empty())
            if (const auto image = cgImageFromImage(*decoded.front()))
                learn(progress.currentLatentSamples.front(), *image);
        return decoded;
    }
    try {
        std::vector<ImageHandle> handles;
        handles.reserve(progress.currentLatentSamples.size());
        for (const auto& latent : progress.currentLatentSamples)
            handles.push_back(imageFromCGImage(colours->preview(latent)));
        return handles.empty() ? std::vector<ImageHandle>{nullptr} : handles;
    } catch (const std::exception& error) {
        consoleLog("Preview failed at step " + std::to_string(progress.step) + ": " + error.what());
    }
    return {nullptr};
}

void PreviewMaker::learn(const StableDiffusion::MLShapedArray<float>& latent, const StableDiffusion::CGImage& image)
{
    if (knowsColours())
        return;
    auto fitted = StableDiffusion::LatentColourMap::fitted(latent, image);
    {
        std::lock_guard lock(mutex_);
        if (colours_ || !fitted)
            return;
        colours_ = fitted;
    }
    keep(*fitted);
}

void PreviewMaker::keepColoursIn(const std::filesystem::path& decoderFolder)
{
    auto kept = keptColours(decoderFolder);
    std::lock_guard lock(mutex_);
    keptIn_ = decoderFolder;
    if (!colours_ && kept)
        colours_ = std::move(kept);
}

void PreviewMaker::keep(const StableDiffusion::LatentColourMap& colours) const
{
    std::filesystem::path folder;
    {
        std::lock_guard lock(mutex_);
        folder = keptIn_;
    }
    if (folder.empty())
        return;
    const auto identity = decoderIdentity(folder);
    if (!identity)
        return;
    const nlohmann::json kept{{"format", keptColoursFormat},
                              {"decoder", *identity},
                              {"channels", colours.channels},
                              {"weights", colours.weights},
                              {"offset", colours.offset}};
    try {
        writeStoredFile(folder / keptColoursFile, QByteArray::fromStdString(kept.dump(2)), keptColoursMaximumSize);
    } catch (const std::exception& error) {
        consoleLog(std::string("The preview colours were not kept: ") + error.what());
    }
}

void PreviewMaker::useDecoder(std::shared_ptr<const StableDiffusion::TinyDecoder> decoder)
{
    std::lock_guard lock(mutex_);
    decoder_ = std::move(decoder);
}

bool PreviewMaker::drawsWithDecoder() const
{
    std::lock_guard lock(mutex_);
    return decoder_ != nullptr;
}

bool PreviewMaker::knowsColours() const
{
    std::lock_guard lock(mutex_);
    return colours_.has_value();
}

StableDiffusionProgress::StableDiffusionProgress(StableDiffusion::PipelineProgress libraryProgress,
                                                 const std::vector<bool>& previewMask, PreviewMaker& maker)
    : progress(std::move(libraryProgress)), currentImages(maker.previews(progress, previewMask))
{
}

StableDiffusionProgress::StableDiffusionProgress(StableDiffusion::PipelineProgress libraryProgress,
                                                 const std::vector<bool>& previewMask)
    : progress(std::move(libraryProgress)), currentImages{nullptr}
{
    const int step = progress.step;
    if (step >= 0 && static_cast<std::size_t>(step) < previewMask.size() && previewMask[static_cast<std::size_t>(step)]
        && progress.pipeline)
        currentImages = decodedPreviews(progress);
}

}  // namespace Kavro
