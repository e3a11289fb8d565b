/*
 * Loads the sample list from a resource and answers thumbnail requests from a cache folder,
 * downloading what is absent. A request passes the file name check, the folder creation and the
 * cache lookup before a transfer starts; the reply's signals then fill a temporary file, and its
 * end links that file into the cache and posts the outcome. The handlers of one transfer share its
 * Download record, while downloadTasks_ maps an item to its newest reply so that it can be
 * cancelled.
 */
#include "core/library/ModelsLibraryImagesModel.h"

#include "core/shell/AppServices.h"
#include "core/catalogue/Endpoints.h"
#include "core/shell/GalleryStore.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace Kavro {

namespace fs = std::filesystem;

namespace {

std::string text(const QString& value) { return value.toStdString(); }

// Moves `from` to `to` unless `to` exists already: a thumbnail in place is never replaced, so two
// downloads of one item end with one file and one failure.
std::error_code moveWithoutReplacing(const fs::path& from, const fs::path& to)
{
    // A hard link fails when the target name exists, whereas a plain rename would replace it. The
    // test and the creation are one step, so no other writer can slip in between.
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::error_code(errno, std::generic_category());
    // The content is already reachable under the new name, so failing to remove the old one does
    // not fail the move.
    std::error_code ignored;
    fs::remove(from, ignored);
    return {};
}

}  // namespace

// One running thumbnail transfer: the reply streams into a temporary file beside the cache.
struct ModelsLibraryImagesModel::Download {
    std::unique_ptr<QTemporaryFile> file;
    qint64 received = 0;
    std::optional<QString> failure;  // set when this side gave up (size cap, write error)
};

ModelsLibraryImagesModel::ModelsLibraryImagesModel(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), items_(std::make_shared<const std::vector<Item>>())
{
    hasOpenedTheExplorer_ = parts_.defaults->boolForKey(hasOpenedTheExplorerKey).value_or(false);
    loadItems();
}

ModelsLibraryImagesModel::~ModelsLibraryImagesModel() = default;

ModelsLibraryImagesModel& ModelsLibraryImagesModel::shared()
{
    // Built on the first call and never deleted, so references to it stay valid until the process
    // ends.
    static ModelsLibraryImagesModel* const model = [] {
        AppServices& services = AppServices::shared();
        Parts parts;
        // The services outlive every shared object, so the model only borrows their defaults.
        parts.defaults = std::shared_ptr<UserDefaults>(&services.defaults(), [](UserDefaults*) {});
        parts.documentsDirectory = services.paths().documentsFolder();
        parts.s3BaseURL = QUrl(QString::fromStdString(Endpoints::libraryImageBase()));
        return new ModelsLibraryImagesModel(std::move(parts));
    }();
    return *model;
}

void ModelsLibraryImagesModel::setHasOpenedTheExplorer(bool opened)
{
    hasOpenedTheExplorer_ = opened;
    emit hasOpenedTheExplorerChanged();
    parts_.defaults->set(hasOpenedTheExplorerKey, opened);
}

void ModelsLibraryImagesModel::loadItems()
{
    QFile file(parts_.itemsResource);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    std::vector<Item> items;
    try {
        items = decodeItems(bytes);
    } catch (const std::exception&) {
        return;  // a resource that is not a list of items gives an empty library
    }
    sortItemsNewestFirst(items);
    // The list is replaced as a whole rather than edited, so a snapshot handed out earlier keeps
    // its old items while a worker reads it.
    items_ = std::make_shared<const std::vector<Item>>(std::move(items));
    emit itemsChanged();
    consoleLog("Loaded " + std::to_string(items_->size()));
}

std::optional<QString> ModelsLibraryImagesModel::thumbnailFileName(const QUrl& imageURL)
{
    // The last segment of the path as sent, then decoded: an encoded "/" stays inside the name
    // (and refuses it) instead of splitting it.
    const QByteArray encodedPath = imageURL.path(QUrl::FullyEncoded).toUtf8();
    // For a path ending in "b%2Fc.jpg" the name becomes "b/c.jpg" and is refused below. Without
    // any slash lastIndexOf gives -1, so the whole path is taken.
    const QString name = QUrl::fromPercentEncoding(encodedPath.mid(encodedPath.lastIndexOf('/') + 1));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QChar(0)))
        return std::nullopt;
    return name;
}

ImageHandle ModelsLibraryImagesModel::loadCachedImage(const fs::path& file)
{
    QImageReader reader(QString::fromStdString(file.string()));
    if (QImage image = reader.read(); !image.isNull())
        return makeImageHandle(std::move(image));
    std::error_code error;
    // A null image can also mean that there is no file, so only an existing one is deleted and
    // logged.
    if (fs::exists(file, error)) {
        if (fs::remove(file, error))
            consoleLog("Corrupted image deleted at: " + file.string());
        else
            consoleLog("Failed to delete corrupted image: " + error.message());
    }
    return nullptr;
}

void ModelsLibraryImagesModel::loadImage(const Item& item, ImageCompletion completion)
{
    if (!item.imageURL) {
        completion(nullptr);
        return;
    }
    const std::optional<QString> fileName = thumbnailFileName(*item.imageURL);
    if (!fileName) {
        consoleLog("Refused thumbnail file name in: " + text(item.imageURL->toString()));
        completion(nullptr);
        return;
    }
    const fs::path directory = cacheDirectory();
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        consoleLog("Failed to create images directory: " + error.message());
        completion(nullptr);
        return;
    }
    const fs::path cachePath = directory / fileName->toStdString();
    if (fs::exists(cachePath, error)) {
        completion(loadCachedImage(cachePath));
        return;
    }
    startDownload(item, *fileName, cachePath, std::move(completion));
}

void ModelsLibraryImagesModel::startDownload(const Item& item, const QString& fileName, const fs::path& cachePath,
                                             ImageCompletion completion)
{
    const QUuid itemId = item.id;
    const std::string itemText = uuidText(itemId);
    // Captures copies instead of the item reference, because it can run long after startDownload
    // has returned.
    const auto fail = [itemText, completion](const std::string& line) {
        consoleLog(line);
        consoleLog("Failed to download or load image for item: " + itemText);
        completion(nullptr);
    };

    // The name is one path segment of the address, whatever characters it holds.
    const QUrl address = QUrl::fromEncoded(parts_.s3BaseURL.toEncoded() + QUrl::toPercentEncoding(fileName),
                                           QUrl::StrictMode);
    if (parts_.s3BaseURL.isEmpty() || !address.isValid()) {
        fail("Failed to download image: no thumbnail address for " + fileName.toStdString());
        return;
    }

    auto download = std::make_shared<Download>();
    // The temporary file lies in the cache folder itself because a hard link cannot cross file
    // systems.
    download->file = std::make_unique<QTemporaryFile>(
        QString::fromStdString((cachePath.parent_path() / ".download-XXXXXX.part").string()));
    if (!download->file->open()) {
        fail("Failed to download image: " + text(download->file->errorString()));
        return;
    }

    if (!network_)
        network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(int(parts_.transferTimeout.count()));
    QNetworkReply* reply = network_->get(request);
    downloadTasks_[itemId] = reply;

    const qint64 cap = parts_.maximumThumbnailBytes;
    const auto isSuccess = [reply] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Integer division keeps the class of the status: 206 / 100 is 2 and passes, 304 / 100 is
        // 3 and does not.
        return status.isValid() && status.toInt() / 100 == 2;
    };
    const auto giveUp = [reply, download](QString reason) {
        // The reason is stored before the abort, since abort() can emit finished at once and that
        // handler reads it. A later reason does not replace the first.
        if (!download->failure)
            download->failure = std::move(reason);
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, download, cap, giveUp] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Stops an oversized reply before its body is read when the length is announced; the byte
        // count in the next handler covers replies that announce none.
        if (length.isValid() && length.toLongLong() > cap)
            giveUp(QStringLiteral("the reply is larger than %1 bytes").arg(cap));
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply, download, cap, isSuccess, giveUp] {
        const QByteArray chunk = reply->readAll();
        if (download->failure || !isSuccess())
            return;  // an error page is read and dropped, never cached
        // With the default cap of 16 * 1024 * 1024 = 16777216 bytes, a body of exactly that size
        // is accepted and one more byte ends the transfer.
        download->received += chunk.size();
        if (download->received > cap)
            giveUp(QStringLiteral("the reply is larger than %1 bytes").arg(cap));
        else if (download->file->write(chunk) != chunk.size())
            giveUp(download->file->errorString());
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, download, itemId, cachePath, isSuccess, fail,
                                                   completion] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        std::optional<std::string> failure;
        // The reason stored by giveUp comes first, because after the abort the reply's own error
        // would only say that it was cancelled. The flush has to precede the move, so that the
        // cached file holds the buffered bytes too.
        if (download->failure)
            failure = "Failed to download image: " + text(*download->failure);
        else if (status.isValid() && !isSuccess())
            failure = "Failed to download image: HTTP " + std::to_string(status.toInt());
        else if (reply->error() != QNetworkReply::NoError)
            failure = "Failed to download image: " + text(reply->errorString());
        else if (!download->file->flush())
            failure = "No file URL for downloaded image";
        else if (const std::error_code error =
                     moveWithoutReplacing(download->file->fileName().toStdString(), cachePath))
            failure = "Failed to move downloaded image: " + error.message();
        download->file.reset();  // removes the temporary file unless it was moved

        // The outcome is handled in a turn of its own, also when the reply ended inside a
        // caller's abort().
        MainPoster::post(this, [this, reply, itemId, cachePath, failure, fail, completion] {
            // A later download of the same item may own the entry by now, so it is erased only if
            // it still holds this reply or one already deleted. The reply was handed to
            // deleteLater and may be gone, so its address is compared but not dereferenced.
            if (const auto entry = downloadTasks_.find(itemId);
                entry != downloadTasks_.end() && (entry->second == reply || entry->second.isNull()))
                downloadTasks_.erase(entry);
            // A success is decoded from the cached file, so a body that is not an image is deleted
            // again and answered with null.
            if (failure)
                fail(*failure);
            else
                completion(loadCachedImage(cachePath));
        });
    });
}

void ModelsLibraryImagesModel::cancelDownload(const QUuid& itemId)
{
    const auto entry = downloadTasks_.find(itemId);
    if (entry == downloadTasks_.end())
        return;
    const QPointer<QNetworkReply> reply = entry->second;
    // The entry goes first because abort() can emit finished synchronously; the local pointer
    // still reaches the reply. The completion of an aborted transfer runs with null in a later
    // turn.
    downloadTasks_.erase(entry);
    if (reply)
        reply->abort();
}

}  // namespace Kavro
