#include "ui/controls/ImageSizeViewModel.h"

#include "core/request/SamplingRanges.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/Pipeline.h"
#include "core/engine/SizeRule.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace Kavro {

namespace {

QSize ownOutputSize()
{
    OutputSizeSettings settings = currentOutputSizeSettings();
    settings.chosenSize.reset();
    return outputImageSize(settings).toSize();
}

}  // namespace

ImageSizeViewModel::ImageSizeViewModel(GenerationContext& generation, std::function<QSize()> nativeSize, QObject* parent)
    : QObject(parent), generation_(&generation), nativeSize_(std::move(nativeSize))
{
    if (!nativeSize_) {
        nativeSize_ = [generation = QPointer<GenerationContext>(&generation)] {
            if (generation && generation->pipeline())
                if (const auto native = generation->pipeline()->nativeImageSize())
                    return *native;
            return ownOutputSize();
        };
    }
    connect(&generation, &GenerationContext::imageSizeChanged, this, &ImageSizeViewModel::sizeChanged);
    connect(&generation, &GenerationContext::pipelineChanged, this, &ImageSizeViewModel::sizeChanged);
    connect(&generation, &GenerationContext::imageSizeChanged, this, &ImageSizeViewModel::hiresChanged);
    connect(&generation, &GenerationContext::pipelineChanged, this, &ImageSizeViewModel::hiresChanged);
    connect(&generation, &GenerationContext::hiresChanged, this, &ImageSizeViewModel::hiresChanged);
    // An upscaler added through the model import joins the list.
    connect(&generation, &GenerationContext::filesAdded, this, &ImageSizeViewModel::hiresChanged);
    connect(this, &ImageSizeViewModel::sizeChanged, this, &ImageSizeViewModel::headerChanged);
    connect(this, &ImageSizeViewModel::hiresChanged, this, &ImageSizeViewModel::headerChanged);
    // A guide image changes what the hires fix does (and so the header too).
    for (auto changed : {&GenerationContext::startingImageChanged, &GenerationContext::maskImageChanged,
                         &GenerationContext::onlyMaskedChanged})
        connect(&generation, changed, this, &ImageSizeViewModel::hiresChanged);
}

void ImageSizeViewModel::setDisclosed(bool value)
{
    if (value == disclosed_)
        return;
    disclosed_ = value;
    emit disclosedChanged();
}

QSize ImageSizeViewModel::nativeSize() const { return nativeSize_(); }

int ImageSizeViewModel::width() const
{
    return generation_ && generation_->imageWidth() > 0 ? generation_->imageWidth() : nativeWidth();
}

int ImageSizeViewModel::height() const
{
    return generation_ && generation_->imageHeight() > 0 ? generation_->imageHeight() : nativeHeight();
}

QString ImageSizeViewModel::summary() const { return QStringLiteral("%1 × %2").arg(width()).arg(height()); }

bool ImageSizeViewModel::adjustable() const
{
    return !(generation_ && generation_->pipeline() && generation_->pipeline()->makesOwnSizeOnly());
}

int ImageSizeViewModel::fitted(int side, int maximum) const
{
    const int step = sideStep();
    const int onGrid = static_cast<int>(std::lround(side / double(step))) * step;
    return std::clamp(onGrid, minimumSide(), std::max(minimumSide(), maximum));
}

void ImageSizeViewModel::setSize(int width, int height)
{
    if (!generation_)
        return;
    const QSize native = nativeSize();
    if (!adjustable()) {
        generation_->setImageWidth(0);
        generation_->setImageHeight(0);
        return;
    }
    // The model's own side is always allowed, on the grid or not.
    const int w = width == native.width() ? width : fitted(width, maximumWidth());
    const int h = height == native.height() ? height : fitted(height, maximumHeight());
    const bool own = QSize(w, h) == native;
    generation_->setImageWidth(own ? 0 : w);
    generation_->setImageHeight(own ? 0 : h);
}

std::vector<std::pair<QString, QSize>> ImageSizeViewModel::presetSizes(QSize native)
{
    std::vector<std::pair<QString, QSize>> sizes{{QStringLiteral("Own %1 × %2").arg(native.width()).arg(native.height()), native}};
    const double area = double(native.width()) * native.height();
    // The presets keep to the familiar sizes, multiples of 64; the sides themselves go by 8.
    const int step = 64;
    for (const auto& [w, h] : {std::pair{1, 1}, {2, 3}, {3, 2}, {3, 4}, {4, 3}, {9, 16}, {16, 9}}) {
        const double unit = std::sqrt(area / (double(w) * h));
        const auto side = [&](int parts, int maximum) {
            const int onGrid = static_cast<int>(std::lround(unit * parts / step)) * step;
            return std::clamp(onGrid, StableDiffusion::smallestImageSide, std::max(StableDiffusion::smallestImageSide, maximum));
        };
        const QSize size(side(w, 2 * native.width()), side(h, 2 * native.height()));
        if (size == native || StableDiffusion::imageSizeRefusal({size.width(), size.height()}, {native.width(), native.height()}))
            continue;
        sizes.emplace_back(QStringLiteral("%1:%2").arg(w).arg(h), size);
    }
    return sizes;
}

QVariantList ImageSizeViewModel::presets() const
{
    QVariantList list;
    auto sizes = presetSizes(nativeSize());
    if (!adjustable())
        sizes.resize(1);
    for (const auto& [label, size] : sizes)
        list.append(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("width"), size.width()},
                                {QStringLiteral("height"), size.height()}});
    return list;
}

void ImageSizeViewModel::choosePreset(int index)
{
    const auto sizes = presetSizes(nativeSize());
    if (index < 0 || index >= int(sizes.size()))
        return;
    setSize(sizes[std::size_t(index)].second.width(), sizes[std::size_t(index)].second.height());
}

bool ImageSizeViewModel::hiresFix() const { return generation_ && generation_->hiresFix(); }
void ImageSizeViewModel::setHiresFix(bool value)
{
    if (generation_)
        generation_->setHiresFix(value);
}

void ImageSizeViewModel::changeHires(const std::function<void(HiresSettings&)>& change)
{
    if (!generation_)
        return;
    HiresSettings settings = generation_->hiresSettings();
    change(settings);
    generation_->setHiresSettings(settings);
}

double ImageSizeViewModel::hiresUpscale() const { return generation_ ? generation_->hiresSettings().upscale : 2.0; }
void ImageSizeViewModel::setHiresUpscale(double value)
{
    if (!std::isfinite(value))
        return;
    // A chosen factor replaces a size a recipe gave.
    changeHires([&](HiresSettings& s) {
        s.upscale = std::clamp(value, 1.0, 4.0);
        s.resize.reset();
    });
}

int ImageSizeViewModel::hiresSteps() const { return generation_ ? generation_->hiresSettings().steps : 0; }
void ImageSizeViewModel::setHiresSteps(int value)
{
    changeHires([&](HiresSettings& s) { s.steps = std::clamp(value, 0, SamplingRanges::hiresStepsMaximum); });
}

double ImageSizeViewModel::hiresDenoisingStrength() const
{
    return generation_ ? generation_->hiresSettings().denoisingStrength : 0.7;
}
void ImageSizeViewModel::setHiresDenoisingStrength(double value)
{
    if (!std::isfinite(value))
        return;
    changeHires([&](HiresSettings& s) { s.denoisingStrength = std::clamp(value, 0.01, 1.0); });
}

QString ImageSizeViewModel::hiresUpscaler() const
{
    return generation_ ? generation_->hiresSettings().upscaler : QStringLiteral("Latent");
}
void ImageSizeViewModel::setHiresUpscaler(const QString& value)
{
    if (!(generation_ ? generation_->knowsHiresUpscaler(value) : isKnownHiresUpscaler(value)))
        return;
    changeHires([&](HiresSettings& s) { s.upscaler = value; });
}

QStringList ImageSizeViewModel::hiresUpscalers() const
{
    QStringList names{QStringLiteral("Latent"), QStringLiteral("Latent (nearest)"), QStringLiteral("Latent (nearest-exact)"),
                      QStringLiteral("R-ESRGAN 4x+"), QStringLiteral("R-ESRGAN 4x+ Anime6B")};
    if (generation_ && generation_->upscalerLibrary())
        names += generation_->upscalerLibrary()->names();
    return names;
}

QString ImageSizeViewModel::hiresTargetText() const
{
    if (!generation_)
        return {};
    if (const auto run = guideImageRunSize())
        return QStringLiteral("None while a guide image is on: one pass at %1 × %2").arg(run->width()).arg(run->height());
    const QSize target = hiresTargetSize(QSize(width(), height()), generation_->hiresSettings());
    if (const auto refusal = imageSizeRefusal(target, nativeSize(), !adjustable()))
        return *refusal;
    return QStringLiteral("%1 × %2").arg(target.width()).arg(target.height());
}

bool ImageSizeViewModel::hiresTargetFits() const
{
    if (!generation_)
        return false;
    if (guideImageRunSize())
        return true;
    return !imageSizeRefusal(hiresTargetSize(QSize(width(), height()), generation_->hiresSettings()), nativeSize(), !adjustable());
}

QString ImageSizeViewModel::headerSummary() const
{
    if (!generation_)
        return {};
    if (const auto run = guideImageRunSize())
        return QStringLiteral("%1 × %2 · guide image").arg(run->width()).arg(run->height());
    if (!hiresFix())
        return summary();
    return summary() + QStringLiteral(" → ") + (hiresTargetFits() ? hiresTargetText() : QStringLiteral("too large"));
}

// A run from a guide image takes the picture's size (the controls' when only the masked region is
// repainted) and makes one pass, whatever the controls say.
std::optional<QSize> ImageSizeViewModel::guideImageRunSize() const
{
    const ImageHandle guide = generation_ ? generation_->startingImage() : nullptr;
    if (!guide)
        return std::nullopt;
    if (generation_->maskImage() && generation_->onlyMasked())
        return QSize(width(), height());
    return startingImageRunSize(guide->size(), nativeSize(), !adjustable());
}

QString ImageSizeViewModel::guideImageNote() const
{
    const auto run = guideImageRunSize();
    if (!run)
        return {};
    return QStringLiteral("A guide image is on: the next run starts from it at %1 × %2, in one pass. The size and hires "
                          "fix below are for runs from text.")
        .arg(run->width())
        .arg(run->height());
}

int ImageSizeViewModel::sideValue(const QString& text)
{
    QString digits;
    for (const QChar c : text)
        if (c.isDigit())
            digits += c;
    return digits.toInt();
}

}  // namespace Kavro
