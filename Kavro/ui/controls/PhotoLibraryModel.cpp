#include "ui/controls/PhotoLibraryModel.h"
#include "core/common/BackgroundWork.h"

#include "core/engine/ImageHelpers.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "ui/controls/ImagePicker.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPointer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavro {
namespace PhotoLibrary {

bool operator==(const ImageState& a, const ImageState& b)
{
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case ImageState::Kind::loading:
        return a.serial() == b.serial();
    case ImageState::Kind::success:
        return a.image() == b.image();
    case ImageState::Kind::failure:
        return a.error() == b.error();
    case ImageState::Kind::empty:
        break;
    }
    return true;
}

namespace {

bool isRegularFile(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// The centred square drawn at the target size; a null image when that fails.
QImage squaredAt(const QImage& image, QSize target)
{
    std::optional<QImage> squared = squareScaled(image, target.width(), target.height());
    return squared ? std::move(*squared) : QImage();
}

}  // namespace

QImage importImage(const QString& path, QSize target)
{
    // The dialog offers files, but a name can stand for a FIFO or a device, which would block.
    if (!isRegularFile(path))
        throw ImportFailed();
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        throw ImportFailed();
    if (reader.transformation() != QImageIOHandler::TransformationNone)
        consoleLog("ROTATING");
    QImage squared;
    {
        // The decoded bitmap goes as soon as the small one exists.
        const QImage decoded = reader.read();
        if (decoded.isNull())
            throw ImportFailed();
        squared = squaredAt(decoded, target);
    }
    if (squared.isNull())
        throw ImportFailed();
    return squared;
}

std::optional<QImage> decodeDroppedImage(const QByteArray& bytes, QSize target)
{
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    const QImage decoded = reader.read();
    if (decoded.isNull())
        return std::nullopt;
    return squaredAt(decoded, target);
}

bool isDroppableFile(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size <= maxDroppedFileBytes;
}

std::optional<QByteArray> readDroppedFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status {};
    if (::stat(name.constData(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maxDroppedFileBytes)
        return std::nullopt;
    // Opened without blocking, and checked again on the open file: the name may have changed.
    const int descriptor = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    QFile file;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maxDroppedFileBytes ||
        !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return std::nullopt;
    }
    QByteArray bytes = file.read(maxDroppedFileBytes + 1);
    if (bytes.size() > maxDroppedFileBytes)
        return std::nullopt;
    return bytes;
}

QThreadPool& importPool()
{
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(2);
        made->setExpiryTimeout(30'000);
        // A decode still running when the app quits is waited for, not left to static destruction.
        BackgroundWork::addPool(*made);
        return made;
    }();
    return *pool;
}

}  // namespace PhotoLibrary

PhotoLibraryModel::PhotoLibraryModel(QObject* parent) : PhotoLibraryModel(Parts(), parent) {}

PhotoLibraryModel::PhotoLibraryModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    if (parts_.picker)
        connect(parts_.picker, &ImagePicker::picked, this, [this](const QUrl& file) { setImageSelection(file); });
    if (!parts_.targetSize)
        parts_.targetSize = [] { return outputImageSize().toSize(); };
    if (!parts_.loader) {
        parts_.loader = [newest = newestSerial_](const PickedItem& item, QSize target, std::function<void(LoadResult)> done) {
            PhotoLibrary::importPool().start([newest, item, target, done = std::move(done)] {
                // A pick replaced before its turn came would be dropped anyway, and so would one
                // whose turn comes once the app quits; it skips the decode.
                if (newest->load() != item.serial || MainPoster::isShuttingDown()) {
                    done({std::nullopt, QStringLiteral("superseded")});
                    return;
                }
                try {
                    done({PhotoLibrary::importImage(item.file.toLocalFile(), target), std::nullopt});
                } catch (const PhotoLibrary::ImportFailed&) {
                    done({std::nullopt, QString::fromUtf8(PhotoLibrary::importFailedDescription)});
                }
            });
        };
    }
}

void PhotoLibraryModel::setImageSelection(const std::optional<QUrl>& file)
{
    imageSelection_ = file ? std::optional<PickedItem>(PickedItem{*file, ++lastSerial_}) : std::nullopt;
    newestSerial_->store(imageSelection_ ? imageSelection_->serial : 0);
    emit imageSelectionChanged();
    startImageLoad();
}

void PhotoLibraryModel::startImageLoad()
{
    if (!imageSelection_) {
        setImageState(ImageState::empty());
        return;
    }
    const PickedItem item = *imageSelection_;
    // The output size belongs to the main thread: taken here and handed to the worker.
    const QSize target = parts_.targetSize();
    setImageState(ImageState::loading(item.serial));
    parts_.loader(item, target, [guard = QPointer<PhotoLibraryModel>(this), item](LoadResult result) {
        MainPoster::post(nullptr, [guard, item, result = std::move(result)] {
            if (guard)
                guard->applyLoadedImage(result, item);
        });
    });
}

void PhotoLibraryModel::applyLoadedImage(const LoadResult& result, const PickedItem& item)
{
    if (!imageSelection_ || *imageSelection_ != item) {
        consoleLog("Failed to get the selected item.");
        return;
    }
    if (result.error)
        setImageState(ImageState::failure(*result.error));
    else if (!result.image || result.image->isNull())
        setImageState(ImageState::empty());
    else
        setImageState(ImageState::success(makeImageHandle(*result.image)));
}

void PhotoLibraryModel::setImageState(ImageState state)
{
    // Every load passes through loading again, even for the same file, so each pick is new.
    imageState_ = std::move(state);
    emit imageStateChanged();
}

}  // namespace Kavro
