#pragma once

// The photo picker behind the Guide Image section: the current pick and the state of loading it.
// A pick is decoded upright, cropped to its centred square and redrawn at the output size off the
// main thread, on a pool of two threads; the outcome is published on the main thread, unless a
// newer pick has replaced it by then. The section copies a successful image into the hub.

#include "core/common/ImageHandle.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Kavro {

class ImagePicker;

namespace PhotoLibrary {

// One pick: the chosen file and a serial of its own, so picking the same file again is a new pick.
struct PickedItem {
    QUrl file;
    std::uint64_t serial = 0;
    friend bool operator==(const PickedItem&, const PickedItem&) = default;
};

class ImageState {
public:
    enum class Kind { loading, success, failure, empty };

    static ImageState loading(std::uint64_t serial) { return ImageState(Kind::loading, serial, {}, {}); }
    static ImageState success(ImageHandle image) { return ImageState(Kind::success, 0, std::move(image), {}); }
    static ImageState failure(QString error) { return ImageState(Kind::failure, 0, {}, std::move(error)); }
    static ImageState empty() { return ImageState(Kind::empty, 0, {}, {}); }

    Kind kind() const { return kind_; }
    std::uint64_t serial() const { return serial_; }  // loading: the pick's serial
    const ImageHandle& image() const { return image_; }
    const QString& error() const { return error_; }

    // Loading states are equal for the same pick, successes for the same image object, failures
    // for the same description; different kinds never are.
    friend bool operator==(const ImageState& a, const ImageState& b);

private:
    ImageState(Kind kind, std::uint64_t serial, ImageHandle image, QString error)
        : kind_(kind), serial_(serial), image_(std::move(image)), error_(std::move(error))
    {
    }
    Kind kind_;
    std::uint64_t serial_;
    ImageHandle image_;
    QString error_;
};

// Any failure of an import: not an image, an image that cannot be drawn, a failed redraw.
class ImportFailed : public std::runtime_error {
public:
    ImportFailed() : std::runtime_error("importFailed") {}
};
inline constexpr const char* importFailedDescription = "The image could not be imported.";

// The picker's import: decode with automatic orientation (printing "ROTATING" when the file is not
// upright), crop to the centred square and redraw at `target`. Throws ImportFailed.
QImage importImage(const QString& path, QSize target);
// The drop's decode of image bytes: the bitmap as stored, without orientation, then the same
// crop and redraw. None when the bytes are no image; a null image when the redraw fails.
std::optional<QImage> decodeDroppedImage(const QByteArray& bytes, QSize target);

// Dropped files larger than this are not read.
inline constexpr std::int64_t maxDroppedFileBytes = 100LL * 1024 * 1024;
// Whether a dropped local file is worth reading: a regular file of at most maxDroppedFileBytes.
// Only looks at the name's status, so it never blocks on a FIFO or a device.
bool isDroppableFile(const QString& path);
// The bytes of a local regular file of at most maxDroppedFileBytes; none for anything else
// (FIFOs, devices and folders are never opened for reading, so nothing blocks).
std::optional<QByteArray> readDroppedFile(const QString& path);

// The pool imports and drops run on: two threads, so rapid picks never decode more than two
// images at once.
QThreadPool& importPool();

struct LoadResult {
    std::optional<QImage> image;  // none and no error: the load gave nothing
    std::optional<QString> error;
};

}  // namespace PhotoLibrary

class PhotoLibraryModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ isLoading NOTIFY imageStateChanged)
    Q_PROPERTY(bool failed READ isFailed NOTIFY imageStateChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY imageSelectionChanged)

public:
    using ImageState = PhotoLibrary::ImageState;
    using PickedItem = PhotoLibrary::PickedItem;
    using LoadResult = PhotoLibrary::LoadResult;
    // Loads a pick for the target size and calls `done` once, on any thread.
    using Loader = std::function<void(const PickedItem& item, QSize target, std::function<void(LoadResult)> done)>;

    struct Parts {
        ImagePicker* picker = nullptr;  // its picks become the selection
        Loader loader = {};             // empty: importImage on the import pool
        std::function<QSize()> targetSize = {};  // empty: the output size snapshot
    };

    explicit PhotoLibraryModel(QObject* parent = nullptr);
    explicit PhotoLibraryModel(Parts parts, QObject* parent = nullptr);

    const ImageState& imageState() const { return imageState_; }
    const std::optional<PickedItem>& imageSelection() const { return imageSelection_; }
    bool isLoading() const { return imageState_.kind() == ImageState::Kind::loading; }
    bool isFailed() const { return imageState_.kind() == ImageState::Kind::failure; }
    bool hasSelection() const { return imageSelection_.has_value(); }

    // A pick (none: no selection). Every assignment starts a load, also one of the same file.
    void setImageSelection(const std::optional<QUrl>& file);
    void startImageLoad();
    // One load's outcome, on the main thread; dropped when the selection has moved on.
    void applyLoadedImage(const LoadResult& result, const PickedItem& item);

signals:
    void imageStateChanged();
    void imageSelectionChanged();

private:
    void setImageState(ImageState state);

    Parts parts_;
    ImageState imageState_ = ImageState::empty();
    std::optional<PickedItem> imageSelection_;
    std::uint64_t lastSerial_ = 0;
    // The newest pick, read by queued imports so that superseded ones skip their decode.
    std::shared_ptr<std::atomic<std::uint64_t>> newestSerial_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace Kavro
