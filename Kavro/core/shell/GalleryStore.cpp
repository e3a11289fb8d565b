#include "core/shell/GalleryStore.h"

#include "core/shell/AppServices.h"
#include "platform/ConsoleLog.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace Kavro {
namespace fs = std::filesystem;

namespace {

std::optional<QByteArray> readWholeFile(const fs::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::optional<std::vector<Item>> readGalleryItems(const fs::path& file)
{
    const auto bytes = readWholeFile(file);
    if (!bytes)
        return std::nullopt;
    try {
        return decodeItems(*bytes);
    } catch (const JsonCodingError&) {
        return std::nullopt;
    }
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
    auto items = readGalleryItems(file);
    if (!items)
        return std::nullopt;
    LoadedGallery loaded;
    if (hideMissingItems) {
        loaded.items = filterExistingItems(*items, loaded.missingItemsCount);
    } else {
        filterExistingItems(*items, loaded.missingItemsCount);
        loaded.items = std::move(*items);
    }
    sortItemsNewestFirst(loaded.items);
    return loaded;
}

void writeGalleryFile(const fs::path& file, const std::vector<Item>& items)
{
    const QByteArray json = encodeItems(items);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size() || !out.commit())
        throw std::runtime_error("cannot write " + file.string() + ": " + out.errorString().toStdString());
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
    std::error_code error;
    if (fs::is_regular_file(file, error)) {
        if (auto existing = readGalleryItems(file)) {
            merged = std::move(*existing);
        } else {
            try {
                const fs::path aside = setAsideCorruptFile(file);
                consoleLog("Gallery file could not be read; moved to " + aside.string());
            } catch (const FileSystemError& moveError) {
                consoleLog(std::string("Gallery file could not be read nor moved aside (") + moveError.what()
                           + "); the saved items stay in the user defaults");
                return;
            }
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
        const auto written = readGalleryItems(file);
        if (!written || written->size() != merged.size())
            throw std::runtime_error("the written file does not read back");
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
    if (loaded) {
        setItems(std::move(loaded->items));
        missingItemsCount_ = loaded->missingItemsCount;
        emit missingItemsCountChanged();
        consoleLog(std::string(hideMissingItems_ ? "gallery (clean) loaded " : "gallery loaded ")
                   + std::to_string(items_.size()) + ", missing items count: " + std::to_string(missingItemsCount_));
    }
    didLoadItems_ = true;
    emit didLoadItemsChanged();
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
