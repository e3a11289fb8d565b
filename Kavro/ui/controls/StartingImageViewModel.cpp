#include "ui/controls/StartingImageViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/ImageSlots.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"
#include "ui/controls/ImagePicker.h"
#include "ui/kit/ScreenImages.h"

#include <cmath>
#include <cstdio>

namespace Kavro {

double StartingImage::strengthForSlider(double sliderValue)
{
    // The slider's steps are hundredths: 0.35 may arrive as 0.34999…, so round before flooring
    // away what lies beyond the hundredth.
    const double hundredths = std::floor(std::round(sliderValue * 1e6) / 1e4);
    // Computed as (100 − n) / 100, the double nearest the decimal value.
    return (100.0 - hundredths) / 100.0;
}

QString StartingImage::strengthLabel(double strength)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", (1.0 - strength) * 100.0);
    return QStringLiteral("Strength: ") + QString::fromLatin1(text) + QLatin1Char('%');
}

double StartingImage::blurRadius(double strength) { return strength * (strength > 0.7 ? 11.0 : 10.0); }

StartingImageViewModel::StartingImageViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    Q_ASSERT(parts_.generation && parts_.defaults && parts_.photoLibraryModel);
    pickerGuard_ = parts_.picker;
    if (!parts_.imageSlots)
        parts_.imageSlots = &ImageSlots::shared();
    disclosed_ = parts_.defaults->boolForKey(QString::fromUtf8(StartingImage::disclosedStartingImageKey)).value_or(false);
    lastPhotoState_ = parts_.photoLibraryModel->imageState();

    GenerationContext* hub = parts_.generation;
    connect(hub, &GenerationContext::startingImageChanged, this, [this] {
        setShowFailure(false);
        emit startingImageChanged();
        emit imageUrlChanged();
    });
    connect(hub, &GenerationContext::strengthChanged, this, [this] {
        emit strengthChanged();
        emit imageUrlChanged();
    });
    connect(parts_.photoLibraryModel, &PhotoLibraryModel::imageStateChanged, this, &StartingImageViewModel::onPhotoStateChanged);
    connect(parts_.imageSlots, &ImageSlots::lastGeneratedImageChanged, this, &StartingImageViewModel::viewerImageEnabledChanged);
}

void StartingImageViewModel::setDisclosed(bool value)
{
    if (value == disclosed_)
        return;
    disclosed_ = value;
    parts_.defaults->set(QString::fromUtf8(StartingImage::disclosedStartingImageKey), value);
    emit disclosedChanged();
}

void StartingImageViewModel::setModelSupportsEncoder(bool value)
{
    if (value == parts_.modelSupportsEncoder)
        return;
    parts_.modelSupportsEncoder = value;
    emit modelChanged();
    emit viewerImageEnabledChanged();
    emit isTargetedChanged();
}

void StartingImageViewModel::setStartupModelShortName(const QString& name)
{
    if (name == parts_.startupModelShortName)
        return;
    parts_.startupModelShortName = name;
    emit modelChanged();
}

bool StartingImageViewModel::viewerImageEnabled() const
{
    return enabled() && parts_.imageSlots->hasLastGeneratedImage();
}

bool StartingImageViewModel::hasImage() const { return parts_.generation->startingImage() != nullptr; }

QUrl StartingImageViewModel::imageUrl() const
{
    const ImageHandle& image = parts_.generation->startingImage();
    if (!image || !parts_.images)
        return {};
    return parts_.images->publish(image, int(std::lround(blurRadius())));
}

double StartingImageViewModel::blurRadius() const { return StartingImage::blurRadius(parts_.generation->strength()); }

void StartingImageViewModel::setTargeted(bool value)
{
    if (value == isTargeted_)
        return;
    isTargeted_ = value;
    emit isTargetedChanged();
}

QString StartingImageViewModel::outlineColorName() const
{
    return isTargeted_ && enabled() ? QStringLiteral("tripPositiveGreen") : QStringLiteral("separator");
}

QString StartingImageViewModel::strengthLabel() const { return StartingImage::strengthLabel(parts_.generation->strength()); }
double StartingImageViewModel::sliderValue() const { return 1.0 - parts_.generation->strength(); }
void StartingImageViewModel::setSliderValue(double value) { parts_.generation->setStrength(StartingImage::strengthForSlider(value)); }

QString StartingImageViewModel::placeholderText() const
{
    return parts_.modelSupportsEncoder ? QStringLiteral("Add From\nPhoto Library")
                                       : QStringLiteral("Unavailable with\n ") + parts_.startupModelShortName;
}

StartingImageViewModel::~StartingImageViewModel()
{
    // The picker outlives the panel; a dialog this section opened goes with the panel.
    if (presentedPicker_ && pickerGuard_)
        pickerGuard_->withdraw();
}

void StartingImageViewModel::openPicker()
{
    if (!parts_.picker)
        return;
    presentedPicker_ = true;
    parts_.picker->present();
}

void StartingImageViewModel::useViewerImageAsStartingImage()
{
    const ImageHandle image = parts_.imageSlots->lastGeneratedImage();
    if (!image)
        return;
    const QSize target = targetSize();
    consoleLog("Target size: " + std::to_string(target.width()) + "x" + std::to_string(target.height()));
    postStartingImage(squareScaled(*image, target.width(), target.height()).value_or(QImage()));
}

void StartingImageViewModel::removeStartingImage() { parts_.generation->clearStartingImage(); }

bool StartingImageViewModel::performImageDrop(const QList<QUrl>& urls, const QByteArray& imageData)
{
    if (!enabled() || (urls.isEmpty() && imageData.isEmpty()))
        return false;
    // Only the first item counts; remote addresses are accepted and left alone.
    if (imageData.isEmpty() && !urls.first().isLocalFile())
        return true;
    // A FIFO, a device, a folder or a file beyond the limit is refused without opening it.
    if (imageData.isEmpty() && !PhotoLibrary::isDroppableFile(urls.first().toLocalFile()))
        return false;
    const QString file = imageData.isEmpty() ? urls.first().toLocalFile() : QString();
    const QSize target = targetSize();
    const QPointer<GenerationContext> hub(parts_.generation);
    PhotoLibrary::importPool().start([hub, file, imageData, target] {
        if (MainPoster::isShuttingDown())
            return;
        const std::optional<QByteArray> bytes = file.isEmpty() ? std::optional<QByteArray>(imageData)
                                                               : PhotoLibrary::readDroppedFile(file);
        if (!bytes)
            return;
        std::optional<QImage> image = PhotoLibrary::decodeDroppedImage(*bytes, target);
        if (!image)
            return;  // not an image: the drop changes nothing
        consoleLog("Target size: " + std::to_string(target.width()) + "x" + std::to_string(target.height()));
        MainPoster::post(nullptr, [hub, image = std::move(*image)] {
            if (hub)
                hub->setStartingImage(makeImageHandle(image));
        });
    });
    return true;
}

void StartingImageViewModel::postStartingImage(std::optional<QImage> image)
{
    const QPointer<GenerationContext> hub(parts_.generation);
    MainPoster::post(nullptr, [hub, image = std::move(image)] {
        if (hub)
            hub->setStartingImage(image ? makeImageHandle(*image) : ImageHandle());
    });
}

void StartingImageViewModel::onPhotoStateChanged()
{
    const PhotoLibrary::ImageState& state = parts_.photoLibraryModel->imageState();
    emit photoStateChanged();
    if (state == lastPhotoState_)
        return;
    lastPhotoState_ = state;
    setShowFailure(state.kind() == PhotoLibrary::ImageState::Kind::failure);
    if (state.kind() == PhotoLibrary::ImageState::Kind::success)
        parts_.generation->setStartingImage(state.image());
}

void StartingImageViewModel::setShowFailure(bool value)
{
    if (value == showFailure_)
        return;
    showFailure_ = value;
    emit showPhotoLibraryFailureAlertChanged();
}

QSize StartingImageViewModel::targetSize() const
{
    return parts_.targetSize ? parts_.targetSize() : outputImageSize().toSize();
}

}  // namespace Kavro
