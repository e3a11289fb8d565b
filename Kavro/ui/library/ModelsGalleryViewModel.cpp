/*
 * Turns the screen's state into a snapshot, hands it to the refresher and folds the grouping
 * result back into the lists that QML reads. Two copies of the items are kept: filteredItems_ is
 * what the strip shows, while the size of filteredItemsState_ sets the page length for strip and
 * sections alike. A change in the number of shown items starts a second refresh that rebuilds the
 * sections, so one search can settle in two passes. Catalogue lookups ask the allModels callback
 * afresh, so names and badges follow the current catalogue rather than the last refresh.
 */
#include "ui/library/ModelsGalleryViewModel.h"

#include "core/catalogue/ModelsLibrary.h"
#include "core/library/ModelsLibraryImagesModel.h"

#include <algorithm>

namespace Kavro {

// refresher_ is built from parts_, not from the parameter, which has already been moved from. This
// relies on parts_ being declared before refresher_ in the class.
ModelsGalleryViewModel::ModelsGalleryViewModel(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), refresher_(parts_.filteredModels, parts_.executor)
{
    connect(&refresher_, &LibraryRefresher::isFetchingChanged, this,
            &ModelsGalleryViewModel::isFetchingFilteredItemsChanged);
    // The library may be null. hasLibraryItems() is then false and appear() starts no refresh.
    if (parts_.library)
        connect(parts_.library, &ModelsLibraryImagesModel::itemsChanged, this,
                &ModelsGalleryViewModel::libraryItemsChanged);
}

void ModelsGalleryViewModel::setViewingdModelID(std::optional<QString> id)
{
    // Null and the empty string compare as different here, which matters because null is the strip
    // and the empty string is the library.
    if (id == viewingdModelID_)
        return;
    viewingdModelID_ = std::move(id);
    emit viewingdModelIDChanged();
    // No refresh starts here, but sections() returns nothing outside the library, so QML has to
    // read the lists again when the presentation flips.
    emit listsChanged();
}

void ModelsGalleryViewModel::setViewingdModelIDValue(const QVariant& value)
{
    // A null or invalid variant must become nullopt and not an empty string, since an empty string
    // would select the library.
    setViewingdModelID(value.isNull() || !value.isValid() ? std::nullopt : std::optional<QString>(value.toString()));
}

void ModelsGalleryViewModel::setGroupModelIds(const QStringList& ids)
{
    // The ids take effect at the next refresh, which copies them into its snapshot; setting them
    // starts none.
    groupModelIds_ = ids;
    emit groupModelIdsChanged();
}

bool ModelsGalleryViewModel::hasLibraryItems() const { return parts_.library && parts_.library->itemCount() > 0; }

// Only the latest refresh publishes, so a later refresh takes over the duty of a section-building
// one it overtakes: it builds the sections too and stores the state that refresh would have
// stored. Otherwise a keystroke during a section refresh leaves the sections behind the items.
void ModelsGalleryViewModel::fetchFilteredItems(bool refreshSections,
                                                std::function<void(const std::vector<Item>&)> completion)
{
    // For example, while appear()'s refresh is still out, a keystroke arrives with refreshSections
    // false. The pending flag is true, so buildsSections is true and the flag stays up until a
    // result is published.
    const bool buildsSections = refreshSections || sectionRefreshPending_;
    sectionRefreshPending_ = buildsSections;
    // The search text, family and group ids are copied at call time, so a later change does not
    // reach a refresh already under way; it needs a refresh of its own.
    LibrarySnapshot snapshot;
    snapshot.items = parts_.library ? parts_.library->itemsSnapshot() : nullptr;
    snapshot.allModels = parts_.allModels ? parts_.allModels() : nullptr;
    snapshot.fallbackModel = parts_.fallbackModel;
    snapshot.disableSafety = parts_.disableSafety && parts_.disableSafety();
    snapshot.searchTextActive = searchTextActive_;
    snapshot.viewingdModelID = viewingdModelID_;
    snapshot.groupModelIds.assign(groupModelIds_.begin(), groupModelIds_.end());
    snapshot.activeModelID = parts_.activeModelID;
    snapshot.refreshSections = buildsSections;
    refresher_.refresh(std::move(snapshot), [this, buildsSections, refreshSections,
                                             completion = std::move(completion)](const LibraryGroupingResult& result) {
        // The map and the sections are optional in a result. When one is left out, the previous
        // value stays in use.
        if (result.parentToModelMap)
            parentToModelMap_ = *result.parentToModelMap;
        if (result.sections)
            sections_ = *result.sections;
        if (buildsSections) {
            // Cleared before completion runs, because completion can reach setFilteredItems(),
            // which may start another section refresh and raise the flag again. Clearing it
            // afterwards would wipe out that new request.
            sectionRefreshPending_ = false;
            if (!refreshSections) {
                // The overtaken section refresh's own completion.
                filteredItemsState_ = result.filteredItems;
                recomputePageSize();
            }
        }
        // Runs before listsChanged so that readers woken by the signal see the lists that
        // completion has stored. It is called unchecked, so callers must pass a non-empty
        // function.
        completion(result.filteredItems);
        emit listsChanged();
    });
}

void ModelsGalleryViewModel::appear()
{
    if (!hasLibraryItems())
        return;  // the placeholder shows; nothing to refresh
    fetchFilteredItems(true, [this](const std::vector<Item>& items) {
        // The state and page size are set before setFilteredItems(), whose listsChanged makes QML
        // read a page cut with pageSize_.
        filteredItemsState_ = items;
        recomputePageSize();
        setFilteredItems(items);
    });
}

void ModelsGalleryViewModel::setFilteredItems(std::vector<Item> items)
{
    // The sizes are compared before the move replaces the old list. Other items in the same number
    // count as no change.
    const bool countChanged = items.size() != filteredItems_.size();
    filteredItems_ = std::move(items);
    emit listsChanged();
    if (!countChanged)
        return;
    // A change of the shown count refreshes the sections, except the first one.
    if (justLoaded_) {
        // The first load comes from a refresh that already built the sections, so a second one
        // would repeat the work. A first load of zero items is no change of count and leaves the
        // flag up for the next load.
        justLoaded_ = false;
        return;
    }
    // This completion stores only the state and page size. It does not call setFilteredItems()
    // again, so the chain ends here.
    fetchFilteredItems(true, [this](const std::vector<Item>& result) {
        filteredItemsState_ = result;
        recomputePageSize();
    });
}

void ModelsGalleryViewModel::recomputePageSize()
{
    const int count = int(filteredItemsState_.size());
    // With 45 items the library gets a page of 45, which is everything, and the strip gets 20.
    // With 7 items both get 7.
    pageSize_ = isLibraryPresentation() ? count : std::min(count, 20);
    emit pageChanged();
}

void ModelsGalleryViewModel::setSearchText(const QString& text)
{
    if (text == searchText_)
        return;
    searchText_ = text;
    // The snapshot carries the active text, so it must be set before the refresh below is started.
    searchTextActive_ = text;
    emit searchTextChanged();
    fetchFilteredItems(false, [this](const std::vector<Item>& items) { setFilteredItems(items); });
}

void ModelsGalleryViewModel::clearSearch()
{
    // The page is reset even when the search is already empty; setSearchText() then returns early
    // and no refresh starts.
    currentPage_ = 0;
    emit pageChanged();
    setSearchText(QString());
}

void ModelsGalleryViewModel::filterOptionChanged()
{
    // Runs ahead of the refresh, which groups by the filtered catalogue that this call recomputes.
    if (parts_.updateModels)
        parts_.updateModels();
    fetchFilteredItems(false, [this](const std::vector<Item>& items) { setFilteredItems(items); });
}

void ModelsGalleryViewModel::openModel(const QString& modelID)
{
    // A non-empty id switches the screen to the strip of that model. Calls made while the strip is
    // showing are ignored.
    if (isLibraryPresentation())
        setViewingdModelID(modelID);
}

bool ModelsGalleryViewModel::isFamilyAvailableInNemba(const QString& familyId) const
{
    const QStringList available = parts_.availableModelsInNemba ? parts_.availableModelsInNemba() : QStringList();
    // An empty availability list answers false without searching the catalogue.
    if (available.isEmpty() || !parts_.allModels)
        return false;
    const ModelListSnapshot models = parts_.allModels();
    const std::string family = familyId.toStdString();
    return models && std::any_of(models->begin(), models->end(), [&](const ModelInfo& model) {
               return model.parentId == family && available.contains(QString::fromStdString(model.modelId));
           });
}

bool ModelsGalleryViewModel::isFamilyInstalled(const std::string& familyId) const
{
    // The map comes from the last refresh that delivered one, so before the first such result no
    // family counts as installed.
    const auto ids = parentToModelMap_.find(familyId);
    if (ids == parentToModelMap_.end() || !parts_.allModels || !parts_.isModelDownloaded)
        return false;
    const ModelListSnapshot models = parts_.allModels();
    if (!models)
        return false;
    for (const std::string& id : ids->second) {
        const auto entry = std::find_if(models->begin(), models->end(), [&](const ModelInfo& m) { return m.modelId == id; });
        // An id that has left the catalogue since that refresh is skipped, and the first
        // downloaded model settles the answer.
        if (entry != models->end() && parts_.isModelDownloaded(*entry))
            return true;
    }
    return false;
}

ModelHeaderBadge ModelsGalleryViewModel::badgeFor(const std::string& familyId, LibrarySection section) const
{
    const bool artistMode = parts_.isRemoteGenArtistMode && parts_.isRemoteGenArtistMode();
    // Artist mode decides which test runs, and short-circuiting skips the other along with its
    // catalogue search. Outside artist mode, import families skip the installed test too, as they
    // get no badge.
    const bool available = artistMode && isFamilyAvailableInNemba(QString::fromStdString(familyId));
    const bool installed = !artistMode && !isUserImportFamily(familyId) && isFamilyInstalled(familyId);
    return modelHeaderBadge(familyId, section, parts_.idiom, artistMode, available, installed);
}

QVariantMap ModelsGalleryViewModel::itemEntry(const Item& item, std::optional<LibrarySection> section) const
{
    QVariantMap entry;
    entry["id"] = item.id.toString(QUuid::WithoutBraces);
    entry["modelID"] = item.modelID.value_or(QString());
    entry["hasModelID"] = bool(item.modelID);
    entry["hasImageURL"] = bool(item.imageURL);
    // Strip cells pass no section and get only the four keys above. The header keys are then
    // absent rather than false, so a reader must treat a missing hasHeader as no header.
    if (!section || !item.modelID || !parts_.allModels)
        return entry;
    const ModelListSnapshot models = parts_.allModels();
    const auto model = std::find_if(models->begin(), models->end(),
                                    [&](const ModelInfo& m) { return m.modelId == item.modelID->toStdString(); });
    if (model == models->end())
        return entry;
    const ModelsLibraryItem* family = ModelsLibrary::item(model->parentId);
    const ModelHeaderBadge badge = badgeFor(model->parentId, *section);
    entry["hasHeader"] = true;
    entry["familyId"] = QString::fromStdString(model->parentId);
    // A parent id without a library entry still gets a header; the naming rule is then given an
    // empty name.
    entry["headerName"] = sectionFamilyName(family ? QString::fromStdString(family->modelShortName) : QString(), *section);
    entry["badgeKind"] = int(badge.kind);
    entry["badgeSymbol"] = badge.symbol;
    entry["badgePositive"] = badge.positive;
    entry["badgeHelp"] = badge.helpText;
    entry["badgeSize"] = badge.fontSize;
    entry["balancingCopy"] = badge.balancingCopy;
    return entry;
}

int ModelsGalleryViewModel::stripColumns() const
{
    const int start = currentPage_ * pageSize_;
    // The page size can lag behind the list. If a search cuts 45 items to 7 while pageSize_ is
    // still 20, the end is min(7, 20) = 7, so the strip has 7 columns and never reads past the
    // list.
    const int end = std::min(int(filteredItems_.size()), start + pageSize_);
    return stripColumnCount(std::max(0, end - start));
}

QVariantList ModelsGalleryViewModel::stripItems() const
{
    QVariantList list;
    const int start = currentPage_ * pageSize_;
    const int end = std::min(int(filteredItems_.size()), start + pageSize_);
    for (int i = start; i < end; ++i)
        list.push_back(itemEntry(filteredItems_[std::size_t(i)], std::nullopt));
    return list;
}

QVariantList ModelsGalleryViewModel::sections() const
{
    QVariantList result;
    if (!isLibraryPresentation())
        return result;
    // The array's order is the display order. It holds pointers so that the item vectors are not
    // copied on each read.
    const std::pair<LibrarySection, const std::vector<Item>*> lists[] = {
        {LibrarySection::sd3, &sections_.sd3},         {LibrarySection::xl, &sections_.xl},
        {LibrarySection::standard, &sections_.standard}, {LibrarySection::xlTurbo, &sections_.xlTurbo},
        {LibrarySection::lcm, &sections_.lcm}};
    for (const auto& [section, items] : lists) {
        // An empty section is left out altogether, title included.
        if (items->empty())
            continue;
        const LibrarySectionInfo& info = sectionInfo(section);
        QVariantList entries;
        const int start = currentPage_ * pageSize_;
        // The page applies to each section separately. With a page size of 45, a section of 12
        // items ends at min(12, 45) = 12.
        const int end = std::min(int(items->size()), start + pageSize_);
        for (int i = start; i < end; ++i)
            entries.push_back(itemEntry((*items)[std::size_t(i)], section));
        QVariantMap entry;
        entry["section"] = int(section);
        entry["title"] = QString::fromUtf8(info.title);
        entry["hasBolt"] = info.hasBolt;
        entry["helpName"] = QString::fromUtf8(info.helpName);
        entry["styleA"] = section == LibrarySection::sd3;
        entry["items"] = entries;
        result.push_back(entry);
    }
    return result;
}

bool ModelsGalleryViewModel::isUserImportedModel(const QString& modelID) const
{
    const ModelListSnapshot models = parts_.allModels ? parts_.allModels() : nullptr;
    if (!models)
        return false;
    const auto model = std::find_if(models->begin(), models->end(),
                                    [&](const ModelInfo& m) { return m.modelId == modelID.toStdString(); });
    if (model == models->end())
        return false;
    const ModelsLibraryItem* family = ModelsLibrary::item(model->parentId);
    // A model whose parent has no library entry counts as not imported.
    return family && isUserImportFamily(family->id);
}

QString ModelsGalleryViewModel::familyName(const QString& modelID) const
{
    const ModelListSnapshot models = parts_.allModels ? parts_.allModels() : nullptr;
    if (!models)
        return {};
    const auto model = std::find_if(models->begin(), models->end(),
                                    [&](const ModelInfo& m) { return m.modelId == modelID.toStdString(); });
    if (model == models->end())
        return {};
    const ModelsLibraryItem* family = ModelsLibrary::item(model->parentId);
    return QString::fromStdString(family ? family->modelShortName : model->modelShortName);
}

// The pointer leads into one of the member lists and is good only until a refresh replaces that
// list, so callers should copy the item. The lists are searched in the order given and the first
// match wins. The id may come without braces, as itemEntry() writes it.
const Item* ModelsGalleryViewModel::itemWithId(const QString& id) const
{
    const QUuid uuid(id);
    for (const std::vector<Item>* list : {&filteredItems_, &filteredItemsState_, &sections_.sd3, &sections_.xl,
                                          &sections_.standard, &sections_.xlTurbo, &sections_.lcm}) {
        const auto found = std::find_if(list->begin(), list->end(), [&](const Item& item) { return item.id == uuid; });
        if (found != list->end())
            return &*found;
    }
    return nullptr;
}

}  // namespace Kavro
