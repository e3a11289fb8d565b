#include "core/shell/GalleryStore.h"

#include "core/shell/AppServices.h"
#include "platform/ConsoleLog.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "platform/StoredFile.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QSet>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace Kavro {
namespace fs = std::filesystem;

namespace {

// The items of a JSON array that read; each element that does not is left out and its error
// handed to `skipped`. Throws JsonCodingError only when the text is no JSON array at all.
std::vector<Item> decodeReadableItems(const QByteArray& json, const std::function<void(const JsonCodingError&)>& skipped)
{
    const OrderedJson document = parseJsonDocument(json);
    std::vector<Item> items;
    JsonObjectReader::forEachElement(document, {}, [&](const OrderedJson& element, const std::string& path) {
        try {
            items.push_back(Item::fromJson(element, path));
        } catch (const JsonCodingError& error) {
            skipped(error);
        }
    });
    return items;
}

// What a read of the gallery file gave: the items that read, and how many did not.
struct GalleryFileContents {
    std::vector<Item> items;
    int unreadableItems = 0;
};

// Nothing when there is no file; throws StoredFileError or JsonCodingError when it cannot be read
// as a JSON array at all.
std::optional<GalleryFileContents> readGalleryFile(const fs::path& file)
{
    QByteArray bytes;
    try {
        // A link the user made is followed wherever it leads, as the save writes through it.
        bytes = readStoredFile(file, maximumGalleryFileSize);
    } catch (const StoredFileError& error) {
        if (error.problem() == StoredFileError::Problem::missing)
            return std::nullopt;
        throw;
    }
    GalleryFileContents contents;
    contents.items = decodeReadableItems(bytes, [&](const JsonCodingError& error) {
        const std::string& path = error.path();
        const std::string index = path.substr(1, path.find(']') - 1);
        consoleLog("Gallery item " + index + " could not be read: " + error.what());
        ++contents.unreadableItems;
    });
    return contents;
}

// Moves a gallery file that cannot be read out of the way, so that nothing overwrites it.
bool setAsideUnreadableGallery(const fs::path& file, const std::string& reason)
{
    // A folder in the file's place is left where it is; writes to the file fail on their own.
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(file, error))) {
        consoleLog("Gallery file " + file.string() + " could not be read (" + reason + ")");
        return false;
    }
    try {
        const fs::path aside = setAsideCorruptFile(file);
        consoleLog("Gallery file " + file.string() + " could not be read (" + reason + "); moved to " + aside.string());
        return true;
    } catch (const FileSystemError& moveError) {
        consoleLog("Gallery file " + file.string() + " could not be read (" + reason + ") nor moved aside ("
                   + moveError.what() + ")");
        return false;
    }
}

std::string reasonOf(const std::exception& error)
{
    if (const auto* stored = dynamic_cast<const StoredFileError*>(&error))
        return stored->reason();
    return error.what();
}

bool fileExists(const std::optional<QUrl>& url)
{
    const QString path = url->isLocalFile() ? url->toLocalFile() : url->path();
    std::error_code error;
    return fs::exists(fs::path(path.toStdString()), error);
}

}  // namespace

std::vector<Item> filterExistingItems(const std::vector<Item>& items, int& missingCount)
{
    std::vector<Item> existing;
    existing.reserve(items.size());
    for (const Item& item : items) {
        if ((item.imageURL && !fileExists(item.imageURL)) || (item.videoURL && !fileExists(item.videoURL)))
            ++missingCount;
        else
            existing.push_back(item);
    }
    return existing;
}

void sortItemsNewestFirst(std::vector<Item>& items)
{
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.dateSaved > b.dateSaved; });
}

std::optional<LoadedGallery> loadGalleryFile(const fs::path& file, bool hideMissingItems)
{
    std::optional<GalleryFileContents> contents;
    try {
        contents = readGalleryFile(file);
    } catch (const std::exception& error) {
        setAsideUnreadableGallery(file, reasonOf(error));
        LoadedGallery unreadable;
        unreadable.fileUnreadable = true;
        return unreadable;
    }
    if (!contents)
        return std::nullopt;
    LoadedGallery loaded;
    loaded.unreadableItemsCount = contents->unreadableItems;
    if (hideMissingItems) {
        loaded.items = filterExistingItems(contents->items, loaded.missingItemsCount);
    } else {
        filterExistingItems(contents->items, loaded.missingItemsCount);
        loaded.items = std::move(contents->items);
    }
    sortItemsNewestFirst(loaded.items);
    return loaded;
}

void writeGalleryFile(const fs::path& file, const std::vector<Item>& items)
{
    const QByteArray json = encodeItems(items);
    try {
        writeStoredFile(file, json, maximumGalleryFileSize, [&](const QByteArray& readBack) {
            // Replaced only by a file that gives back every item: the old file may hold the only copy.
            int unreadable = 0;
            const auto decoded = decodeReadableItems(readBack, [&](const JsonCodingError&) { ++unreadable; });
            if (unreadable > 0 || decoded.size() != items.size())
                throw std::runtime_error("the new file does not read back");
        });
    } catch (const StoredFileWriteError& error) {
        throw std::runtime_error(error.what());
    }
}

ItemViewModel::ItemViewModel(std::shared_ptr<UserDefaults> defaults, fs::path applicationSupport, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), applicationSupport_(std::move(applicationSupport))
{
    hideMissingItems_ = defaults_->boolForKey("hideMissingItems").value_or(false);
    migrateSavedItems();
    loadItemsInBackground();
}

ItemViewModel& ItemViewModel::shared()
{
    static ItemViewModel* const store = [] {
        AppServices& services = AppServices::shared();
        // The services outlive every shared object, so the store only borrows their defaults.
        return new ItemViewModel(std::shared_ptr<UserDefaults>(&services.defaults(), [](UserDefaults*) {}),
                                 services.paths().applicationSupport());
    }();
    return *store;
}

void ItemViewModel::setHideMissingItems(bool hide)
{
    hideMissingItems_ = hide;
    emit hideMissingItemsChanged();
    defaults_->set("hideMissingItems", hide);
}

void ItemViewModel::setIsRestoringAnimationFromGallery(bool restoring)
{
    isRestoringAnimationFromGallery_ = restoring;
    emit isRestoringAnimationFromGalleryChanged();
}

fs::path ItemViewModel::galleryDirectory() const
{
    const fs::path directory = applicationSupport_ / "GalleryData";
    try {
        if (!itemExists(directory))
            createDirectory(directory);
    } catch (const FileSystemError&) {
        // The write or read of the gallery file that follows fails on its own.
    }
    return directory;
}

void ItemViewModel::migrateSavedItems()
{
    const auto legacyData = defaults_->dataForKey(itemsKey);
    if (!legacyData)
        return;
    std::vector<Item> legacy;
    try {
        legacy = decodeItems(*legacyData);
    } catch (const JsonCodingError&) {
        return;  // unreadable legacy data stays where it is
    }

    const fs::path file = galleryFile();
    std::vector<Item> merged;
    try {
        if (auto existing = readGalleryFile(file)) {
            merged = std::move(existing->items);
            // The rewrite below would drop the items that did not read; the old file keeps them.
            if (existing->unreadableItems > 0 && !setAsideUnreadableGallery(file, "some items could not be read"))
                return;
        }
    } catch (const std::exception& error) {
        // A file that stays in place is never overwritten; a folder there makes the write fail.
        std::error_code ignored;
        if (!setAsideUnreadableGallery(file, reasonOf(error)) && !fs::is_directory(fs::symlink_status(file, ignored))) {
            consoleLog("The saved items stay in the user defaults");
            return;
        }
    }
    QSet<QUuid> known;
    for (const Item& item : merged)
        known.insert(item.id);
    for (Item& item : legacy)
        if (!known.contains(item.id)) {
            known.insert(item.id);
            merged.push_back(std::move(item));
        }

    setItems(merged);
    try {
        writeGalleryFile(file, merged);
    } catch (const std::exception& writeError) {
        consoleLog(std::string("Gallery file could not be written (") + writeError.what()
                   + "); the saved items stay in the user defaults for the next start");
        return;
    }
    defaults_->removeObject(itemsKey);
}

void ItemViewModel::loadItemsInBackground()
{
    // The flag is read here, on the main thread, rather than by the pool thread: a change takes
    // effect at the next start either way.
    const fs::path file = galleryFile();
    const bool hide = hideMissingItems_;
    // The pool thread never touches the store: a store destroyed meanwhile is seen, on the main
    // thread, through the guard.
    globalPool().start([self = QPointer<ItemViewModel>(this), file, hide]() mutable {
        auto loaded = loadGalleryFile(file, hide);
        MainPoster::post(nullptr, [self = std::move(self), loaded = std::move(loaded)]() mutable {
            if (self)
                self->applyLoadedGallery(std::move(loaded));
        });
    });
}

void ItemViewModel::applyLoadedGallery(std::optional<LoadedGallery> loaded)
{
    if (loaded && !loaded->fileUnreadable) {
        setItems(std::move(loaded->items));
        missingItemsCount_ = loaded->missingItemsCount;
        emit missingItemsCountChanged();
        consoleLog(std::string(hideMissingItems_ ? "gallery (clean) loaded " : "gallery loaded ")
                   + std::to_string(items_.size()) + ", missing items count: " + std::to_string(missingItemsCount_));
    }
    if (loaded && loaded->fileUnreadable) {
        unreadableItemsNotice_ = QStringLiteral("The saved gallery could not be read.");
        emit unreadableItemsNoticeChanged();
    } else if (loaded && loaded->unreadableItemsCount > 0) {
        unreadableItemsNotice_ = loaded->unreadableItemsCount == 1
            ? QStringLiteral("1 item could not be read")
            : QStringLiteral("%1 items could not be read").arg(loaded->unreadableItemsCount);
        emit unreadableItemsNoticeChanged();
    }
    didLoadItems_ = true;
    emit didLoadItemsChanged();
}

void ItemViewModel::dismissUnreadableItemsNotice()
{
    if (unreadableItemsNotice_.isEmpty())
        return;
    unreadableItemsNotice_.clear();
    emit unreadableItemsNoticeChanged();
}

void ItemViewModel::setItems(std::vector<Item> items)
{
    items_ = std::move(items);
    emit itemsChanged();
}

IsSavingFrameImages& IsSavingFrameImages::shared()
{
    static IsSavingFrameImages* const instance = new IsSavingFrameImages;
    return *instance;
}

void IsSavingFrameImages::setIsSavingFramesForGalleryItemWithID(std::optional<QUuid> id)
{
    itemID_ = id;
    emit isSavingFramesForGalleryItemWithIDChanged();
}

}  // namespace Kavro
