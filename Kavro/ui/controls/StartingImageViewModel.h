#pragma once

// The Guide Image section of the controls panel: the image well or its placeholder, the button
// column (viewer image, photo picker, remove), the strength row and the drop target. Images from
// every source are cropped to their centred square and redrawn at the output size before they
// become the hub's starting image, always on the main thread. The section works only while the
// prepared model has an image encoder. Made anew with each panel; main thread only.

#include "core/common/ImageHandle.h"
#include "ui/controls/ImagePicker.h"
#include "ui/controls/PhotoLibraryModel.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>

namespace Kavro {

class GenerationContext;
class ImageHandleRegistry;
class ImageSlots;
class UserDefaults;

namespace StartingImage {

inline constexpr const char* disclosedStartingImageKey = "disclosedStartingImage";
inline constexpr const char* failureNotice = "Photo library couldn't load image.";

// The slider shows v = 1 − strength; a slider value v stores 1 − ⌊v × 100⌋ / 100.
double strengthForSlider(double sliderValue);
// "Strength: 50%": (1 − strength) × 100 with no decimals.
QString strengthLabel(double strength);
// strength × 11 above 0.7, else strength × 10.
double blurRadius(double strength);

}  // namespace StartingImage

class StartingImageViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool disclosed READ disclosed WRITE setDisclosed NOTIFY disclosedChanged)
    Q_PROPERTY(QString headerState READ headerState NOTIFY startingImageChanged)
    Q_PROPERTY(bool modelSupportsEncoder READ modelSupportsEncoder WRITE setModelSupportsEncoder NOTIFY modelChanged)
    Q_PROPERTY(QString startupModelShortName READ startupModelShortName WRITE setStartupModelShortName NOTIFY modelChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY modelChanged)
    Q_PROPERTY(bool viewerImageEnabled READ viewerImageEnabled NOTIFY viewerImageEnabledChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY startingImageChanged)
    Q_PROPERTY(QUrl imageUrl READ imageUrl NOTIFY imageUrlChanged)
    Q_PROPERTY(double blurRadius READ blurRadius NOTIFY strengthChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY photoStateChanged)
    Q_PROPERTY(bool showPhotoLibraryFailureAlert READ showPhotoLibraryFailureAlert NOTIFY showPhotoLibraryFailureAlertChanged)
    Q_PROPERTY(QString failureNotice READ failureNotice CONSTANT)
    Q_PROPERTY(bool isTargeted READ isTargeted WRITE setTargeted NOTIFY isTargetedChanged)
    Q_PROPERTY(QString outlineColorName READ outlineColorName NOTIFY isTargetedChanged)
    Q_PROPERTY(QString strengthLabel READ strengthLabel NOTIFY strengthChanged)
    Q_PROPERTY(double sliderValue READ sliderValue WRITE setSliderValue NOTIFY strengthChanged)
    Q_PROPERTY(QString placeholderText READ placeholderText NOTIFY modelChanged)
    Q_PROPERTY(double placeholderOpacity READ placeholderOpacity NOTIFY modelChanged)
    // The picker's dialog model (FileDialogImagePicker), for the screen to show.
    Q_PROPERTY(QObject* picker READ picker CONSTANT)

public:
    struct Parts {
        GenerationContext* generation = nullptr;       // required
        UserDefaults* defaults = nullptr;              // required
        PhotoLibraryModel* photoLibraryModel = nullptr; // required: the panel's
        ImagePicker* picker = nullptr;                 // none: the picker buttons do nothing
        ImageSlots* imageSlots = nullptr;              // none: the shared slots
        ImageHandleRegistry* images = nullptr;         // publishes the well's image; none: no URL
        bool modelSupportsEncoder = true;              // of the model last prepared
        QString startupModelShortName;
        std::function<QSize()> targetSize = {};        // empty: the output size snapshot
    };

    explicit StartingImageViewModel(Parts parts, QObject* parent = nullptr);
    ~StartingImageViewModel() override;

    bool disclosed() const { return disclosed_; }
    void setDisclosed(bool value);
    QString headerState() const { return hasImage() ? QStringLiteral("ON") : QStringLiteral("OFF"); }
    bool modelSupportsEncoder() const { return parts_.modelSupportsEncoder; }
    void setModelSupportsEncoder(bool value);
    const QString& startupModelShortName() const { return parts_.startupModelShortName; }
    void setStartupModelShortName(const QString& name);
    // The system offers everything the section needs on every Linux desktop.
    static constexpr bool hasRequiredOS = true;
    bool enabled() const { return parts_.modelSupportsEncoder && hasRequiredOS; }
    bool viewerImageEnabled() const;
    bool hasImage() const;
    QUrl imageUrl() const;
    double blurRadius() const;
    bool loading() const { return parts_.photoLibraryModel->isLoading(); }
    bool showPhotoLibraryFailureAlert() const { return showFailure_; }
    QString failureNotice() const { return QString::fromUtf8(StartingImage::failureNotice); }
    bool isTargeted() const { return isTargeted_; }
    void setTargeted(bool value);
    QString outlineColorName() const;
    QString strengthLabel() const;
    double sliderValue() const;
    void setSliderValue(double value);
    QString placeholderText() const;
    double placeholderOpacity() const { return parts_.modelSupportsEncoder ? 0.7 : 0.4; }
    QObject* picker() const { return parts_.picker; }

    Q_INVOKABLE void openPicker();
    Q_INVOKABLE void useViewerImageAsStartingImage();
    Q_INVOKABLE void removeStartingImage();
    // A drop on the image row: image bytes, or else the first of the addresses (a local file is
    // read as the image; other addresses are ignored). Accepted unless the section is disabled or
    // the drop carries nothing. The result arrives later on the main thread.
    Q_INVOKABLE bool performImageDrop(const QList<QUrl>& urls, const QByteArray& imageData = {});

signals:
    void disclosedChanged();
    void startingImageChanged();
    void modelChanged();
    void viewerImageEnabledChanged();
    void imageUrlChanged();
    void strengthChanged();
    void photoStateChanged();
    void showPhotoLibraryFailureAlertChanged();
    void isTargetedChanged();

private:
    void onPhotoStateChanged();
    void setShowFailure(bool value);
    QSize targetSize() const;
    // Posts `image` to the hub's starting image on the main queue (none clears it).
    void postStartingImage(std::optional<QImage> image);

    Parts parts_;
    bool disclosed_ = false;
    bool isTargeted_ = false;
    bool showFailure_ = false;
    // Set once this section has opened the picker; the picker may go first at shutdown.
    bool presentedPicker_ = false;
    QPointer<ImagePicker> pickerGuard_;
    PhotoLibrary::ImageState lastPhotoState_ = PhotoLibrary::ImageState::empty();
};

}  // namespace Kavro
