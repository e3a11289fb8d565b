#include "ui/controls/MaskEditorViewModel.h"

#include "core/engine/GenerationContext.h"
#include "ui/kit/ScreenImages.h"

#include <algorithm>
#include <cmath>

namespace Kavro {

namespace {

// The overlay's tint: a warm red at half strength where the mask is white.
constexpr QRgb tint = qRgb(235, 64, 52);
constexpr double overlayOpacity = 0.55;

QImage blankMask(QSize size)
{
    QImage mask(size, QImage::Format_Grayscale8);
    mask.fill(0);
    return mask;
}

}  // namespace

MaskEditorViewModel::MaskEditorViewModel(GenerationContext& generation, ImageHandleRegistry* images, QObject* parent)
    : QObject(parent), generation_(generation), images_(images)
{
}

QUrl MaskEditorViewModel::guideUrl() const
{
    return guideHandle_ && images_ ? images_->publish(guideHandle_) : QUrl();
}

QUrl MaskEditorViewModel::overlayUrl() const
{
    return overlay_ && images_ ? images_->publish(overlay_) : QUrl();
}

bool MaskEditorViewModel::hasMask() const
{
    for (int y = 0; y < mask_.height(); ++y) {
        const uchar* row = mask_.constScanLine(y);
        if (std::any_of(row, row + mask_.width(), [](uchar v) { return v != 0; }))
            return true;
    }
    return false;
}

void MaskEditorViewModel::setBrushSize(int value)
{
    brushSize_ = std::clamp(value, minimumBrushSize, maximumBrushSize);
    emit brushChanged();
}

void MaskEditorViewModel::setHardness(double value)
{
    hardness_ = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : hardness_;
    emit brushChanged();
}

void MaskEditorViewModel::setErasing(bool value)
{
    erasing_ = value;
    emit brushChanged();
}

QString MaskEditorViewModel::brushLabel() const
{
    return (erasing_ ? QStringLiteral("Eraser %1 px") : QStringLiteral("Brush %1 px")).arg(brushSize_);
}

void MaskEditorViewModel::open()
{
    guideHandle_ = generation_.startingImage();
    guide_ = guideHandle_ ? *guideHandle_ : QImage();
    undo_.clear();
    stroking_ = false;
    mask_ = QImage();
    if (!guide_.isNull()) {
        const ImageHandle& kept = generation_.maskImage();
        mask_ = kept && kept->size() == guide_.size() ? kept->convertToFormat(QImage::Format_Grayscale8)
                                                      : blankMask(guide_.size());
    }
    emit guideChanged();
    publishOverlay();
}

QPointF MaskEditorViewModel::pixelAt(double x, double y) const
{
    return {x * guide_.width(), y * guide_.height()};
}

void MaskEditorViewModel::remember()
{
    undo_.push_back(mask_);
    if (static_cast<int>(undo_.size()) > undoDepth)
        undo_.erase(undo_.begin());
}

void MaskEditorViewModel::beginStroke(double x, double y)
{
    if (mask_.isNull() || !std::isfinite(x) || !std::isfinite(y))
        return;
    remember();
    stroking_ = true;
    lastDab_ = pixelAt(x, y);
    dab(lastDab_);
    publishOverlay();
}

void MaskEditorViewModel::strokeTo(double x, double y)
{
    if (!stroking_ || !std::isfinite(x) || !std::isfinite(y))
        return;
    // Dabs a quarter of the brush apart, so a fast stroke stays a line and not a row of dots.
    const QPointF target = pixelAt(x, y);
    const double spacing = std::max(1.0, brushSize_ / 4.0);
    const QPointF delta = target - lastDab_;
    const double length = std::hypot(delta.x(), delta.y());
    const int dabs = static_cast<int>(std::min(length / spacing, 100000.0));
    if (dabs < 1)
        return;
    for (int i = 1; i <= dabs; ++i)
        dab(lastDab_ + delta * (i * spacing / length));
    lastDab_ += delta * (dabs * spacing / length);
    publishOverlay();
}

void MaskEditorViewModel::endStroke() { stroking_ = false; }

void MaskEditorViewModel::dab(QPointF centre)
{
    const double radius = brushSize_ / 2.0;
    const double solid = radius * hardness_;
    const int left = std::max(0, static_cast<int>(std::floor(centre.x() - radius)));
    const int right = std::min(mask_.width() - 1, static_cast<int>(std::ceil(centre.x() + radius)));
    const int top = std::max(0, static_cast<int>(std::floor(centre.y() - radius)));
    const int bottom = std::min(mask_.height() - 1, static_cast<int>(std::ceil(centre.y() + radius)));
    for (int y = top; y <= bottom; ++y) {
        uchar* row = mask_.scanLine(y);
        for (int x = left; x <= right; ++x) {
            // Pixel centres: a one-pixel brush covers the pixel it touches.
            const double d = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y());
            if (d > std::max(radius, 0.5))
                continue;
            const double strength = d <= solid || radius <= solid ? 1.0 : (radius - d) / (radius - solid);
            const int level = static_cast<int>(std::lround(std::clamp(strength, 0.0, 1.0) * 255));
            row[x] = erasing_ ? static_cast<uchar>(std::min<int>(row[x], 255 - level))
                              : static_cast<uchar>(std::max<int>(row[x], level));
        }
    }
}

void MaskEditorViewModel::clear()
{
    if (mask_.isNull())
        return;
    remember();
    mask_.fill(0);
    publishOverlay();
}

void MaskEditorViewModel::invert()
{
    if (mask_.isNull())
        return;
    remember();
    mask_.invertPixels();
    publishOverlay();
}

void MaskEditorViewModel::undo()
{
    if (undo_.empty())
        return;
    mask_ = std::move(undo_.back());
    undo_.pop_back();
    stroking_ = false;
    publishOverlay();
}

void MaskEditorViewModel::done()
{
    // A guide image changed meanwhile keeps no mask painted on another.
    if (mask_.isNull() || generation_.startingImage() != guideHandle_)
        return;
    generation_.setMaskImage(hasMask() ? makeImageHandle(mask_.convertToFormat(QImage::Format_RGBA8888)) : nullptr);
}

void MaskEditorViewModel::publishOverlay()
{
    if (mask_.isNull()) {
        overlay_ = nullptr;
    } else {
        QImage overlay(mask_.size(), QImage::Format_ARGB32);
        for (int y = 0; y < mask_.height(); ++y) {
            const uchar* in = mask_.constScanLine(y);
            auto* out = reinterpret_cast<QRgb*>(overlay.scanLine(y));
            for (int x = 0; x < mask_.width(); ++x)
                out[x] = qRgba(qRed(tint), qGreen(tint), qBlue(tint), static_cast<int>(in[x] * overlayOpacity));
        }
        overlay_ = makeImageHandle(std::move(overlay));
    }
    emit maskChanged();
}

}  // namespace Kavro
