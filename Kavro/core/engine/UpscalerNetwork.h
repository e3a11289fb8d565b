#pragma once

// An upscaler the user added, run on a picture at its own size: the imported program (see
// UpscalerLibrary) takes any size, so the picture goes through it in square tiles whose side a
// memory budget sets, each overlapping its neighbours and keeping only what lies `margin` inside
// its edges, where the zero padding at a tile's edge no longer reaches. Large pictures so take
// bounded memory and show no seams.

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/UpscalerImport.h>

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace Kavro {

class UpscalerNetwork {
public:
    using Progress = std::function<void(int done, int total)>;

    // What the activations of one tile may take.
    static constexpr std::int64_t defaultMemoryBudget = std::int64_t(1) << 30;

    // The largest tile side (a multiple of 8, at least 64) whose activations fit `budget` bytes,
    // and the margin a tile keeps from its edges for this architecture.
    static int tileSide(const StableDiffusion::UpscalerArchitecture& architecture, std::int64_t budget);
    static int tileMargin(const StableDiffusion::UpscalerArchitecture& architecture);

    // Loads the program in `folder` (as importUpscaler wrote it). Throws when it does not load.
    static std::unique_ptr<UpscalerNetwork> load(const std::filesystem::path& folder,
                                                 StableDiffusion::MLModelConfiguration configuration = {},
                                                 std::int64_t memoryBudget = defaultMemoryBudget);

    // `image` `scale()` times larger on each side; a null image when `cancellation` stopped it.
    // `tile` (0: the budget's side) sets the tiles' side. Throws when the model fails or the
    // result cannot be held.
    QImage predict(const QImage& image, const StableDiffusion::CancellationToken& cancellation = {},
                   const Progress& progress = {}, int tile = 0) const;
    // Tiles a picture of `width` × `height` runs in.
    int tileCount(int width, int height) const;

    const StableDiffusion::UpscalerArchitecture& architecture() const { return architecture_; }
    int scale() const { return architecture_.scale; }

private:
    UpscalerNetwork() = default;

    std::unique_ptr<StableDiffusion::MLModel> model_;
    StableDiffusion::UpscalerArchitecture architecture_;
    int tileSide_ = 0;
    int margin_ = 0;
    mutable std::mutex mutex_;
};

}  // namespace Kavro
