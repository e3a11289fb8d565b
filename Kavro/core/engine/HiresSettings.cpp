#include "core/engine/HiresSettings.h"

#include <cmath>

namespace Kavro {

QSize hiresTargetSize(QSize firstPass, const HiresSettings& settings)
{
    if (settings.resize && settings.resize->isValid() && !settings.resize->isEmpty())
        return *settings.resize;
    const auto side = [&](int first) {
        const double scaled = first * settings.upscale;
        if (!std::isfinite(scaled) || scaled <= 0 || scaled > 1'000'000)
            return 0;
        const int step = StableDiffusion::imageSizeStep;
        return static_cast<int>(std::lround(scaled / step)) * step;
    };
    return QSize(side(firstPass.width()), side(firstPass.height()));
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

std::optional<QString> imageSizeRefusal(QSize size, QSize native, bool ownSizeOnly)
{
    const auto refusal = ownSizeOnly && size != native
                             ? std::optional<std::string>("this model makes only its own size")
                             : StableDiffusion::imageSizeRefusal({size.width(), size.height()}, {native.width(), native.height()});
    if (!refusal)
        return std::nullopt;
    return QStringLiteral("%1x%2 does not fit the model (%3x%4): %5")
        .arg(size.width())
        .arg(size.height())
        .arg(native.width())
        .arg(native.height())
        .arg(QString::fromStdString(*refusal));
}

}  // namespace Kavro
