#include "core/engine/HiresSettings.h"

#include <cmath>

namespace Kavro {

QSize hiresTargetSize(QSize firstPass, const HiresSettings& settings)
{
    // Each side as the web UI computes it, then to whole latent cells (what its second pass makes).
    const auto onGrid = [](double side) {
        if (!std::isfinite(side) || side <= 0 || side > 1'000'000)
            return 0;
        const int step = StableDiffusion::imageSizeStep;
        return static_cast<int>(std::floor(side)) / step * step;
    };
    if (settings.resize && (settings.resize->width() > 0 || settings.resize->height() > 0)) {
        const QSize resize = *settings.resize;
        if (resize.width() > 0 && resize.height() > 0)
            return resize;
        if (firstPass.width() <= 0 || firstPass.height() <= 0)
            return {};
        // One side given: the other follows the first pass's aspect, in whole pixels.
        if (resize.height() <= 0)
            return QSize(resize.width(), onGrid(double(qint64(resize.width()) * firstPass.height() / firstPass.width())));
        return QSize(onGrid(double(qint64(resize.height()) * firstPass.width() / firstPass.height())), resize.height());
    }
    return QSize(onGrid(firstPass.width() * settings.upscale), onGrid(firstPass.height() * settings.upscale));
}

StableDiffusion::HiresFix libraryHiresFix(QSize firstPass, const HiresSettings& settings)
{
    const QSize target = hiresTargetSize(firstPass, settings);
    StableDiffusion::HiresFix hires;
    hires.width = target.width();
    hires.height = target.height();
    hires.steps = settings.steps;
    hires.denoisingStrength = static_cast<float>(settings.denoisingStrength);
    if (const auto latent = latentUpscaleNamed(settings.upscaler))
        hires.latentUpscale = *latent;
    return hires;
}

std::optional<StableDiffusion::LatentUpscale> latentUpscaleNamed(const QString& name)
{
    const QString n = name.trimmed();
    if (n.compare(QLatin1String("Latent"), Qt::CaseInsensitive) == 0 ||
        n.compare(QLatin1String("Latent (bilinear)"), Qt::CaseInsensitive) == 0)
        return StableDiffusion::LatentUpscale::bilinear;
    if (n.compare(QLatin1String("Latent (nearest)"), Qt::CaseInsensitive) == 0)
        return StableDiffusion::LatentUpscale::nearest;
    if (n.compare(QLatin1String("Latent (nearest-exact)"), Qt::CaseInsensitive) == 0)
        return StableDiffusion::LatentUpscale::nearestExact;
    return std::nullopt;
}

std::optional<UpscalerModel> bundledUpscalerNamed(const QString& name)
{
    const QString n = name.trimmed();
    if (n.contains(QLatin1String("anime"), Qt::CaseInsensitive))
        return UpscalerModel::anime;
    for (const char* general : {"R-ESRGAN 4x+", "Real-ESRGAN", "RealESRGAN_x4plus", "ESRGAN_4x", "R-ESRGAN General 4xV3"})
        if (n.compare(QLatin1String(general), Qt::CaseInsensitive) == 0)
            return UpscalerModel::general;
    return std::nullopt;
}

bool isKnownHiresUpscaler(const QString& name) { return latentUpscaleNamed(name) || bundledUpscalerNamed(name); }

}  // namespace Kavro
