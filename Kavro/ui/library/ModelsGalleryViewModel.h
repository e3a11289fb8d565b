#pragma once

// ui/library: the model library browser. The browser, its grid cells, their rules, the filter
// picker and the settings restorer.
//
// The model library browser's screen state. Two presentations, chosen by `viewingdModelID`: the
// empty string is the library (search, filter, family sections); anything else, or null, is the
// strip of one family's samples. Refreshes run through a LibraryRefresher; the chain of triggers
// (appear, a change of the shown count, search, the catalogue filter) lives here.

#include "core/library/LibraryGrouping.h"
#include "core/library/LibraryRefresher.h"
#include "platform/DeviceProfile.h"
#include "ui/library/LibraryBrowserRules.h"

#include <QObject>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

namespace Kavro {

class AnimationBatch;

class ModelsLibraryImagesModel;

class ModelsGalleryViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant viewingdModelID READ viewingdModelIDValue WRITE setViewingdModelIDValue NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool isLibraryPresentation READ isLibraryPresentation NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(QStringList groupModelIds READ groupModelIds WRITE setGroupModelIds NOTIFY groupModelIdsChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString searchTextActive READ searchTextActive NOTIFY searchTextChanged)
    Q_PROPERTY(int pageSize READ pageSize NOTIFY pageChanged)
    Q_PROPERTY(int currentPage READ currentPage NOTIFY pageChanged)
    Q_PROPERTY(bool isFetchingFilteredItems READ isFetchingFilteredItems NOTIFY isFetchingFilteredItemsChanged)
    Q_PROPERTY(bool hasLibraryItems READ hasLibraryItems NOTIFY libraryItemsChanged)
    Q_PROPERTY(QVariantList stripItems READ stripItems NOTIFY listsChanged)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY listsChanged)
    Q_PROPERTY(int filteredItemsCount READ filteredItemsCount NOTIFY listsChanged)
    Q_PROPERTY(int stripColumns READ stripColumns NOTIFY listsChanged)
    Q_PROPERTY(int sectionColumns READ sectionColumns CONSTANT)
    Q_PROPERTY(double cellSide READ cellSide NOTIFY viewingdModelIDChanged)

public:
    struct Parts {
        ModelsLibraryImagesModel* library = nullptr;
        DeviceIdiom idiom = DeviceIdiom::desktop;
        // The filtered catalogue (keep-the-selected-model off), computed on a worker.
        LibraryRefresher::FilteredModelsSource filteredModels;
        // Recomputes the filtered catalogue after a change of the filter option.
        std::function<void()> updateModels;
        std::function<ModelListSnapshot()> allModels;
        ModelInfo fallbackModel;
        std::function<bool()> disableSafety;
        // Remote generation on and worker mode off.
        std::function<bool()> isRemoteGenArtistMode;
        std::function<QStringList()> availableModelsInNemba;
        std::function<bool(const ModelInfo&)> isModelDownloaded;
        QString activeModelID;  // the selected model's id when the screen is made
        LibraryRefresher::Executor executor = {};  // empty: the global pool
        // The app's animation batch, which the cells' settings restores read and write.
        AnimationBatch* animationBatch = nullptr;
    };

    explicit ModelsGalleryViewModel(Parts parts, QObject* parent = nullptr);

    const std::optional<QString>& viewingdModelID() const { return viewingdModelID_; }
    void setViewingdModelID(std::optional<QString> id);
    QVariant viewingdModelIDValue() const { return viewingdModelID_ ? QVariant(*viewingdModelID_) : QVariant(); }
    void setViewingdModelIDValue(const QVariant& value);
    bool isLibraryPresentation() const { return viewingdModelID_ && viewingdModelID_->isEmpty(); }

    QStringList groupModelIds() const { return groupModelIds_; }
    void setGroupModelIds(const QStringList& ids);
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    const QString& searchTextActive() const { return searchTextActive_; }
    int pageSize() const { return pageSize_; }
    int currentPage() const { return currentPage_; }
    bool isFetchingFilteredItems() const { return refresher_.isFetching(); }
    bool hasLibraryItems() const;

    const std::vector<Item>& filteredItems() const { return filteredItems_; }
    const std::vector<Item>& filteredItemsState() const { return filteredItemsState_; }
    const LibrarySections& sectionLists() const { return sections_; }
    const ParentToModelMap& parentToModelMap() const { return parentToModelMap_; }
    bool justLoaded() const { return justLoaded_; }
    int filteredItemsCount() const { return int(filteredItems_.size()); }

    QVariantList stripItems() const;
    QVariantList sections() const;
    int stripColumns() const;
    int sectionColumns() const { return sectionColumnCount(parts_.idiom); }
    double cellSide() const { return Kavro::cellSide(parts_.idiom, isLibraryPresentation()); }
    // The view's height for a main screen (window) of this height; `nothingFound` while the
    // refresh found no item to show.
    Q_INVOKABLE double viewHeight(double mainScreenHeight, bool nothingFound = false) const
    {
        return browserHeight(parts_.idiom, isLibraryPresentation(), mainScreenHeight, nothingFound);
    }

    // The refresh chain.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void clearSearch();
    Q_INVOKABLE void filterOptionChanged();
    // The tap on a cell in the library presentation.
    Q_INVOKABLE void openModel(const QString& modelID);

    // Some catalogue model of the family is in the network's availability list.
    Q_INVOKABLE bool isFamilyAvailableInNemba(const QString& familyId) const;
    // Some filtered model of the family is installed on this device.
    bool isFamilyInstalled(const std::string& familyId) const;
    ModelHeaderBadge badgeFor(const std::string& familyId, LibrarySection section) const;

    // The catalogue model's family is one of the five user-import families.
    bool isUserImportedModel(const QString& modelID) const;
    // The sample (or placeholder) with this id among the lists shown.
    const Item* itemWithId(const QString& id) const;
    DeviceIdiom idiom() const { return parts_.idiom; }
    // The name of the family the model `modelID` belongs to (the model's own name when it has
    // no family); empty for a model that is not listed.
    QString familyName(const QString& modelID) const;
    ModelsLibraryImagesModel* library() const { return parts_.library; }
    AnimationBatch* animationBatch() const { return parts_.animationBatch; }

signals:
    void viewingdModelIDChanged();
    void groupModelIdsChanged();
    void searchTextChanged();
    void pageChanged();
    void isFetchingFilteredItemsChanged();
    void libraryItemsChanged();
    void listsChanged();

private:
    void fetchFilteredItems(bool refreshSections, std::function<void(const std::vector<Item>&)> completion);
    void setFilteredItems(std::vector<Item> items);
    void recomputePageSize();
    QVariantMap itemEntry(const Item& item, std::optional<LibrarySection> section) const;

    Parts parts_;
    LibraryRefresher refresher_;
    std::optional<QString> viewingdModelID_;
    QStringList groupModelIds_;
    QString searchText_;
    QString searchTextActive_;
    int pageSize_ = 20;
    int currentPage_ = 0;
    bool justLoaded_ = true;
    // A section-building refresh has started and not yet published.
    bool sectionRefreshPending_ = false;
    std::vector<Item> filteredItems_;
    std::vector<Item> filteredItemsState_;
    LibrarySections sections_;
    ParentToModelMap parentToModelMap_;
};

}  // namespace Kavro
