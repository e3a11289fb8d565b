#pragma once

// core/library: the model library's sample images. The sample store and thumbnail cache, the
// grouping of samples into sections, and the refresher that runs it off the main thread.
//
// The model library's sample items and their thumbnail cache. The items come from a JSON
// resource inside the application (a list of gallery items), newest first; each item's thumbnail
// is fetched once from the library image bucket into the cache folder
// "<documents>/modelLibraryImagesJpg" and decoded from there afterwards. One flag, whether the
// user has opened the browser, is kept in the user defaults.
//
// Main thread only. Downloads stream into a temporary file in the cache folder and are moved into
// place when a 2xx reply has arrived whole; every other outcome leaves the cache alone.

#include "core/shell/GalleryItem.h"
#include "core/common/ImageHandle.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace Kavro {

class UserDefaults;

class ModelsLibraryImagesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int itemCount READ itemCount NOTIFY itemsChanged)
    Q_PROPERTY(bool hasOpenedTheExplorer READ hasOpenedTheExplorer WRITE setHasOpenedTheExplorer NOTIFY
                   hasOpenedTheExplorerChanged)

public:
    static constexpr const char* hasOpenedTheExplorerKey = "hasOpenedTheExplorer";
    static constexpr const char* cacheFolderName = "modelLibraryImagesJpg";
    static constexpr const char* bundledItemsResource = ":/Kavro/resources/modelsLibraryItems.json";

    struct Parts {
        std::shared_ptr<UserDefaults> defaults;
        std::filesystem::path documentsDirectory;
        QString itemsResource = bundledItemsResource;  // a missing file gives no items
        // Base of every thumbnail address; it ends in "/". Empty: thumbnails are only ever
        // read from the cache.
        QUrl s3BaseURL;
        // A thumbnail transfer that takes longer fails; so does a reply larger than the cap.
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(30);
        qint64 maximumThumbnailBytes = 16 * 1024 * 1024;
    };

    using ImageCompletion = std::function<void(ImageHandle)>;

    explicit ModelsLibraryImagesModel(Parts parts, QObject* parent = nullptr);
    ~ModelsLibraryImagesModel() override;

    // The app's instance (documents and defaults of AppServices, the configured image bucket).
    static ModelsLibraryImagesModel& shared();

    const std::vector<Item>& items() const { return *items_; }
    // The items as an immutable list, for a refresh off the main thread.
    std::shared_ptr<const std::vector<Item>> itemsSnapshot() const { return items_; }
    int itemCount() const { return int(items_->size()); }

    bool hasOpenedTheExplorer() const { return hasOpenedTheExplorer_; }
    void setHasOpenedTheExplorer(bool opened);

    const QUrl& s3BaseURL() const { return parts_.s3BaseURL; }
    const std::filesystem::path& documentsDirectory() const { return parts_.documentsDirectory; }
    std::filesystem::path cacheDirectory() const { return parts_.documentsDirectory / cacheFolderName; }

    // Reads the items resource; called once by the constructor.
    void loadItems();

    // The item's thumbnail. The completion runs exactly once: at once when the answer needs no
    // download (no address, a refused name, a cached file), otherwise later on the main thread.
    void loadImage(const Item& item, ImageCompletion completion);

    // Decodes a cached thumbnail; a file that does not decode is deleted, so that the next call
    // downloads it again.
    static ImageHandle loadCachedImage(const std::filesystem::path& file);

    // Running thumbnail downloads by item id. Aborting one ends its call as a failed download.
    const std::map<QUuid, QPointer<QNetworkReply>>& downloadTasks() const { return downloadTasks_; }
    // Cancels the item's running download and forgets it; nothing when there is none.
    void cancelDownload(const QUuid& itemId);

    // The thumbnail's file name: the decoded last path component of the item's imageURL;
    // nothing when it could name anything but one file in the cache folder.
    static std::optional<QString> thumbnailFileName(const QUrl& imageURL);

signals:
    void itemsChanged();
    void hasOpenedTheExplorerChanged();

private:
    struct Download;
    void startDownload(const Item& item, const QString& fileName, const std::filesystem::path& cachePath,
                       ImageCompletion completion);

    Parts parts_;
    std::shared_ptr<const std::vector<Item>> items_;
    bool hasOpenedTheExplorer_ = false;
    std::map<QUuid, QPointer<QNetworkReply>> downloadTasks_;
    QNetworkAccessManager* network_ = nullptr;
};

}  // namespace Kavro
