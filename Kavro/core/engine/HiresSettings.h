#pragma once

// The two-pass "hires fix" a run may ask for: what the controls set, the recipes name and the run
// carries out.

#include "core/engine/Upscaler.h"

#include <StableDiffusion/HiresFix.h>
#include <StableDiffusion/ImageSize.h>

#include <QSize>
#include <QString>

#include <optional>

namespace Kavro {

struct HiresSettings {
    // The first pass's size times this, on each side...
    double upscale = 2.0;
    // ...unless a size is given here (one side 0: the other follows the aspect).
    std::optional<QSize> resize;
    // The second pass's steps; 0 takes the first pass's.
    int steps = 0;
    double denoisingStrength = 0.7;
    // "Latent", "Latent (nearest)", "Latent (nearest-exact)", or an upscaler's name.
    QString upscaler = QStringLiteral("Latent");

    bool operator==(const HiresSettings&) const = default;
};

// The second pass's size, as the web UI computes it: `resize` when given (a side of 0 follows the
// first pass's aspect), else int(side x upscale) for each side of `firstPass`; each computed side
// then taken down to a multiple of 8, the whole latent cells the second pass makes. A resize of
// another aspect than the first pass's is reached by enlarging to cover it and cropping the centre.
QSize hiresTargetSize(QSize firstPass, const HiresSettings& settings);

// The library's two passes for a first pass of `firstPass`: the second pass's size, steps (run as
// the web UI runs them), strength and latent enlargement. Enlarging through an upscaler model is
// the caller's to add.
StableDiffusion::HiresFix libraryHiresFix(QSize firstPass, const HiresSettings& settings);

// How a "Latent…" upscaler enlarges; none for any other name. Plain "Latent" is bilinear.
std::optional<StableDiffusion::LatentUpscale> latentUpscaleNamed(const QString& name);

// The bundled model an upscaler's name stands for ("R-ESRGAN 4x+ Anime6B" and other anime names:
// the anime one; "R-ESRGAN 4x+", "Real-ESRGAN", "ESRGAN_4x": the general one); none otherwise.
std::optional<UpscalerModel> bundledUpscalerNamed(const QString& name);

// Whether a run can enlarge with `name`: a latent mode or a bundled upscaler.
bool isKnownHiresUpscaler(const QString& name);

// The schedules the web UI and ComfyUI run part of, as the library runs them, for the doors that
// speak those APIs: `steps` run on the tail of a schedule of int(steps / strength) (ComfyUI's
// denoise), and the strength that runs the web UI's int(strength × steps) + 1 steps of a plain
// image-to-image run. The first throws for a schedule longer than any sampler runs.
inline StableDiffusion::PartialSchedule tailOfSchedule(int steps, float strength)
{
    return StableDiffusion::secondPassSchedule(steps, strength);
}
inline float webUiImageToImageStrength(int steps, float strength) { return StableDiffusion::webUIImageToImageStrength(steps, strength); }

}  // namespace Kavro
