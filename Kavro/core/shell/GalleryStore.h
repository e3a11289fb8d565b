#pragma once

// The store of the user's saved gallery items. At start it moves the legacy gallery data out of
// the user defaults into the gallery file, then loads that file on the global pool, counts or
// hides the items whose files have gone, sorts newest first and publishes the list on the main
// thread. Nothing in the app adds or changes items.

#include "core/shell/GalleryItem.h"

#include <QObject>
#include <QUuid>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace Kavro {

class UserDefaults;

// What the background load found, before it is published.
struct LoadedGallery {
    std::vector<Item> items;  // sorted newest first; without the missing ones when hiding them
    int missingItemsCount = 0;
    // Items of the file that could not be read; they are left out, the file keeps them.
    int unreadableItemsCount = 0;
    // The file could not be read at all (no JSON array, too large, not a regular file); it has
    // been set aside, and the published list stays as it was.
    bool fileUnreadable = false;
};

// Items whose image (or else video) file is gone are left out and counted; the rest keep their
// order. An item with neither URL always stays.
std::vector<Item> filterExistingItems(const std::vector<Item>& items, int& missingCount);
// Stable: equal `dateSaved` keep their order.
void sortItemsNewestFirst(std::vector<Item>& items);
// Reads, filters and sorts the gallery file; nothing when there is no file. Items that cannot
// be read are skipped, each with a console line naming its index and field; a file that cannot be
// read at all is set aside as "<file>.corrupt-<time>". Runs on any thread; touches nothing but
// the file and the files the items name.
std::optional<LoadedGallery> loadGalleryFile(const std::filesystem::path& file, bool hideMissingItems);
// The gallery file is no larger than this; a list of that size would hold a hundred thousand items.
inline constexpr std::int64_t maximumGalleryFileSize = 64 * 1024 * 1024;
// Writes the list whole through a new file renamed into place, so a reader (or a crash) sees the
// old file or the new one. The new file replaces the old one only once it has been written out
// completely and reads back with every item. Throws JsonCodingError or std::runtime_error; the old
// file is then untouched.
void writeGalleryFile(const std::filesystem::path& file, const std::vector<Item>& items);

class ItemViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int itemCount READ itemCount NOTIFY itemsChanged)
    Q_PROPERTY(int missingItemsCount READ missingItemsCount NOTIFY missingItemsCountChanged)
    Q_PROPERTY(bool didLoadItems READ didLoadItems NOTIFY didLoadItemsChanged)
    Q_PROPERTY(bool hideMissingItems READ hideMissingItems WRITE setHideMissingItems NOTIFY hideMissingItemsChanged)
    Q_PROPERTY(QString unreadableItemsNotice READ unreadableItemsNotice NOTIFY unreadableItemsNoticeChanged)
    Q_PROPERTY(bool isRestoringAnimationFromGallery READ isRestoringAnimationFromGallery WRITE
                   setIsRestoringAnimationFromGallery NOTIFY isRestoringAnimationFromGalleryChanged)

public:
    static constexpr const char* itemsKey = "SavedItems";
    static constexpr const char* itemsFilename = "gallery_items.json";

    // On the main thread: reads "hideMissingItems", migrates the legacy data, starts the load.
    ItemViewModel(std::shared_ptr<UserDefaults> defaults, std::filesystem::path applicationSupport,
                  QObject* parent = nullptr);
    static ItemViewModel& shared();

    const std::vector<Item>& items() const { return items_; }
    int itemCount() const { return int(items_.size()); }
    int missingItemsCount() const { return missingItemsCount_; }
    bool didLoadItems() const { return didLoadItems_; }
    bool hideMissingItems() const { return hideMissingItems_; }
    // Stored at once; takes effect at the next start.
    void setHideMissingItems(bool hide);
    // What the user is told once when the load had to leave items out ("3 items could not be
    // read"); empty when nothing was left out or once dismissed.
    QString unreadableItemsNotice() const { return unreadableItemsNotice_; }
    Q_INVOKABLE void dismissUnreadableItemsNotice();
    bool isRestoringAnimationFromGallery() const { return isRestoringAnimationFromGallery_; }
    void setIsRestoringAnimationFromGallery(bool restoring);

    // applicationSupport/"GalleryData", created when missing (a failure shows on the file's use).
    std::filesystem::path galleryDirectory() const;
    std::filesystem::path galleryFile() const { return galleryDirectory() / itemsFilename; }

    // Moves "SavedItems" into the gallery file. Nothing is lost: items already in the file are
    // kept, an unreadable file is set aside first, and the key is removed only after the new file
    // has been read back.
    void migrateSavedItems();
    void loadItemsInBackground();

    // Publishes a finished load; main thread.
    void applyLoadedGallery(std::optional<LoadedGallery> loaded);

signals:
    void itemsChanged();
    void missingItemsCountChanged();
    void didLoadItemsChanged();
    void hideMissingItemsChanged();
    void unreadableItemsNoticeChanged();
    void isRestoringAnimationFromGalleryChanged();

private:
    void setItems(std::vector<Item> items);

    std::shared_ptr<UserDefaults> defaults_;
    std::filesystem::path applicationSupport_;
    std::vector<Item> items_;
    int missingItemsCount_ = 0;
    bool didLoadItems_ = false;
    bool hideMissingItems_ = false;
    QString unreadableItemsNotice_;
    bool isRestoringAnimationFromGallery_ = false;
};

// The gallery item whose frames are being saved; observed by the library grid, set by nobody yet.
class IsSavingFrameImages : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString isSavingFramesForGalleryItemWithID READ idText NOTIFY isSavingFramesForGalleryItemWithIDChanged)

public:
    static IsSavingFrameImages& shared();

    const std::optional<QUuid>& isSavingFramesForGalleryItemWithID() const { return itemID_; }
    void setIsSavingFramesForGalleryItemWithID(std::optional<QUuid> id);
    QString idText() const { return itemID_ ? QString::fromStdString(uuidText(*itemID_)) : QString(); }

signals:
    void isSavingFramesForGalleryItemWithIDChanged();

private:
    std::optional<QUuid> itemID_;
};

}  // namespace Kavro
