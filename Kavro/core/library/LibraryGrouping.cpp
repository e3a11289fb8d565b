/*
 * Turns a snapshot of saved items and a filtered model list into the ordered list to display,
 * either one representative per model family or a strip for the active model. Items are sorted
 * newest first, then filtered, and later steps rely on that order because they take the first
 * match as the newest. Two short-lived indexes serve one refresh: one looks up models and
 * families, the other remembers search verdicts. The chosen items are finally reordered by the
 * kind of model behind them and, for a library presentation that refreshes its sections, also
 * copied into per-architecture sections.
 */
#include "core/library/LibraryGrouping.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <QUuid>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace Kavro {

// ---- search ------------------------------------------------------------------------------------

QString FoldedSearch::fold(const QString& text)
{
    // Full case folding can change the length ("ß" becomes "ss", so "Straße" matches "STRASSE"),
    // which is why the result takes its length from the folded string. Accents and composition are
    // left as they are.
    icu::UnicodeString folded(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    return QString(reinterpret_cast<const QChar*>(folded.getBuffer()), folded.length());
}

// The needle is folded once here; each haystack is folded when it is tested.
FoldedSearch::FoldedSearch(const QString& needle) : needle_(fold(needle)) {}

bool FoldedSearch::foundIn(const QString& haystack) const
{
    // Both sides are already folded, so an exact comparison is enough. An empty needle is
    // contained in every text, so callers check for an active search first.
    return fold(haystack).contains(needle_, Qt::CaseSensitive);
}

// ---- strip model ids ---------------------------------------------------------------------------

QString normalizedGroupModelId(const std::optional<QString>& modelID)
{
    // A missing id is treated as empty and ends up as "_6bit_nocn". This first test ignores case,
    // while the patterns below are case-sensitive.
    QString id = modelID.value_or(QString());
    if (id.toLower().contains(QStringLiteral("palettized")))
        return id;
    // These are substrings, not whole ids: one hit anywhere in the id returns it unchanged.
    static const std::array<const char*, 6> keptAsIs = {
        "_nocn_6bit", "dreamshaper-v8_6bit", "chilloutmix_6bit", "lcm_magicMix_realisticVisionV7_nocn", "-6bit",
        // Already in the catalogue's form; rewriting it would only lose it.
        "_6bit_nocn"};
    for (const char* pattern : keptAsIs) {
        if (id.contains(QLatin1String(pattern), Qt::CaseSensitive))
            return id;
    }
    // Removing both suffixes before appending one gives variants a common key: "foo", "foo_768"
    // and "foo_768_6bit" all become "foo_6bit_nocn".
    id.remove(QStringLiteral("_768"), Qt::CaseSensitive);
    id.remove(QStringLiteral("_6bit"), Qt::CaseSensitive);
    return id + QStringLiteral("_6bit_nocn");
}

namespace {

// An absent flag counts as not set.
bool isFlagged(const std::optional<bool>& flag) { return flag.value_or(false); }

// Hash indexes over one snapshot's catalogue and families; every lookup keeps the first match of
// a scan from the front.
class CatalogueIndex {
public:
    // Keeps references to the list and the fallback, so both must outlive the index, and the list
    // must not change because the maps store positions in it.
    CatalogueIndex(const ModelList& allModels, const ModelInfo& fallback) : models_(allModels), fallback_(fallback)
    {
        byModelId_.reserve(allModels.size());
        for (std::size_t i = 0; i < allModels.size(); ++i) {
            // try_emplace ignores later duplicates, which is what makes the first entry win in all
            // three maps.
            byModelId_.try_emplace(allModels[i].modelId, i);
            firstOfFamily_.try_emplace(allModels[i].parentId, i);
        }
        // Pointers to the families are kept, so this relies on allItems() handing out storage that
        // outlives the index.
        for (const ModelsLibraryItem& family : ModelsLibrary::allItems())
            families_.try_emplace(family.id, &family);
    }

    const ModelInfo* model(const std::optional<QString>& modelID) const
    {
        // A missing id is looked up as the empty string, so it yields null unless a catalogue
        // entry has an empty id.
        const auto found = byModelId_.find(modelID ? modelID->toStdString() : std::string());
        return found == byModelId_.end() ? nullptr : &models_[found->second];
    }
    const ModelInfo& modelOrFallback(const std::optional<QString>& modelID) const
    {
        // Lets callers read model flags without a null check, at the price that an unknown item
        // takes on the fallback's flags.
        const ModelInfo* found = model(modelID);
        return found ? *found : fallback_;
    }
    bool hasModel(const QString& modelId) const { return byModelId_.count(modelId.toStdString()) != 0; }
    const ModelInfo* firstOfFamily(const std::string& familyId) const
    {
        const auto found = firstOfFamily_.find(familyId);
        return found == firstOfFamily_.end() ? nullptr : &models_[found->second];
    }
    const ModelsLibraryItem* family(const std::string& id) const
    {
        const auto found = families_.find(id);
        return found == families_.end() ? nullptr : found->second;
    }

private:
    const ModelList& models_;
    const ModelInfo& fallback_;
    std::unordered_map<std::string, std::size_t> byModelId_;
    std::unordered_map<std::string, std::size_t> firstOfFamily_;
    std::unordered_map<std::string, const ModelsLibraryItem*> families_;
};

// Search texts folded once per refresh: model short names and family help texts.
class SearchIndex {
public:
    // The catalogue is held by reference and must outlive this object. The lookups are not const
    // because they fill the caches.
    SearchIndex(const QString& text, const CatalogueIndex& catalogue) : search_(text), catalogue_(catalogue) {}

    bool active() const { return !search_.isEmpty(); }

    bool itemMatches(const Item& item)
    {
        // An item whose model is not in the catalogue is judged on an empty name and an empty
        // family id.
        const ModelInfo* model = catalogue_.model(item.modelID);
        const std::string shortName = model ? model->modelShortName : std::string();
        const std::string parentId = model ? model->parentId : std::string();
        return contains(shortName) || familyHelpMatches(parentId);
    }

    // The family's name or help, or the name of one of its models (an imported model is found by
    // the name the user gave it, not only by "Imported").
    bool familyMatches(const ModelsLibraryItem& family, const std::vector<std::string>& modelNames)
    {
        const ModelsLibraryItem* first = catalogue_.family(family.id);
        if (!first)
            return false;
        return contains(first->modelShortName) || familyHelpMatches(first->id)
               || std::any_of(modelNames.begin(), modelNames.end(), [this](const std::string& name) { return contains(name); });
    }

private:
    bool contains(const std::string& text)
    {
        // The verdict depends only on the text and the fixed needle, so the text itself can be the
        // key; models sharing a name are tested once.
        auto found = texts_.find(text);
        if (found == texts_.end())
            found = texts_.emplace(text, search_.foundIn(text)).first;
        return found->second;
    }
    bool familyHelpMatches(const std::string& familyId)
    {
        auto found = helps_.find(familyId);
        if (found == helps_.end()) {
            const ModelsLibraryItem* family = catalogue_.family(familyId);
            // An unknown family is stored as no match, so it is not looked up again either.
            found = helps_.emplace(familyId, family && search_.foundIn(family->help.plainText())).first;
        }
        return found->second;
    }

    FoldedSearch search_;
    const CatalogueIndex& catalogue_;
    std::unordered_map<std::string, bool> texts_;
    std::unordered_map<std::string, bool> helps_;
};

// The user-import family an imported model that names no family is counted under.
std::string_view countedImportFamily(const ModelInfo& model)
{
    // Turbo is tested first, so a model flagged both turbo and XL counts as turbo. One flagged XL
    // and LCM without turbo passes neither of the next two tests and goes on to the SD3 check,
    // then to the general family.
    if (model.isTurboXL)
        return ModelsLibrary::userImportedSDXLTurbo;
    if (model.isXL && !model.isLCM)
        return ModelsLibrary::userImportedSDXL;
    if (model.isLCM && !model.isXL)
        return ModelsLibrary::userImportedLCM;
    if (model.isSD3)
        return ModelsLibrary::userImportedSD3;
    return ModelsLibrary::userImported;
}

// The map over `familyIds` (other families are ignored), without empty entries.
ParentToModelMap buildParentToModelMap(const std::vector<std::string>& familyIds, const ModelList& models)
{
    // Wanted families are entered empty beforehand, so a failed find below means that the family
    // was not asked for. Those still empty at the end are dropped.
    ParentToModelMap map;
    for (const std::string& id : familyIds)
        map.try_emplace(id);
    for (const ModelInfo& model : models) {
        // Only a user model without a parent is given a substitute key; any other model keeps its
        // parentId, even an empty one.
        const std::string key = model.isUserModel && model.parentId.empty() ? std::string(countedImportFamily(model))
                                                                          : model.parentId;
        if (const auto found = map.find(key); found != map.end())
            found->second.push_back(model.modelId);
    }
    std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
    return map;
}

// Families in ModelsLibrary order that some filtered model names as its parent, then narrowed by
// the search.
std::vector<const ModelsLibraryItem*> buildModelGroups(const ModelList& filteredModels, SearchIndex& search)
{
    std::vector<std::string> allIds;
    allIds.reserve(ModelsLibrary::allItems().size());
    for (const ModelsLibraryItem& family : ModelsLibrary::allItems())
        allIds.push_back(family.id);
    const ParentToModelMap map = buildParentToModelMap(allIds, filteredModels);

    // Holds the parents as written, without the substitute used in the map. An import with an
    // empty parentId therefore adds to a family's count but does not by itself get that family
    // listed.
    std::unordered_set<std::string> namedParents;
    for (const ModelInfo& model : filteredModels)
        namedParents.insert(model.parentId);

    std::vector<const ModelsLibraryItem*> families;
    std::unordered_set<std::string> listed;
    for (const ModelsLibraryItem& family : ModelsLibrary::allItems()) {
        // The insert comes last so that an id is marked as listed only when its family really is
        // added; a repeated id is then skipped.
        if (map.count(family.id) && namedParents.count(family.id) && listed.insert(family.id).second)
            families.push_back(&family);
    }
    if (search.active()) {
        std::unordered_map<std::string, std::vector<std::string>> modelNames;
        for (const ModelInfo& model : filteredModels)
            modelNames[model.parentId].push_back(model.modelShortName);
        // Runs after the listing, so a search can only narrow the families, never add one.
        std::erase_if(families, [&](const ModelsLibraryItem* family) {
            return !search.familyMatches(*family, modelNames[family->id]);
        });
    }
    return families;
}

// Stands in for a family that has a catalogue model but no matching sample; it carries the model
// id and otherwise neutral values.
Item placeholderItem(const ModelInfo& model)
{
    Item item;
    // Named after its model, so each refresh gives the family's placeholder the same id and the
    // cell kept for it stays its cell.
    static const QUuid placeholderNamespace(QStringLiteral("{6f1c9a52-3d47-4e0b-9a8e-2b5d7c1e4f90}"));
    item.id = QUuid::createUuidV5(placeholderNamespace, QString::fromStdString(model.modelId));
    item.modelID = QString::fromStdString(model.modelId);
    item.processing = QString();
    item.isNSFW = false;
    item.isFavorite = false;
    item.frameRate = 0;
    item.videoFramesQty = 0;
    item.videoDuration = 0;
    return item;
}

// Lower-cased, canonically composed, compared by code point (no locale rules).
std::u32string familySortKey(const ModelsLibraryItem& family)
{
    // UTF-32 makes the comparison go by code point; UTF-16 units would place characters beyond
    // U+FFFF before some lower ones.
    return QString::fromStdString(family.modelShortName).toLower().normalized(QString::NormalizationForm_C).toStdU32String();
}

// One item per listed family: its newest matching sample, or a placeholder from the family's
// first catalogue model. Also yields the map over the listed families.
std::vector<Item> representativeItems(const std::vector<Item>& items, std::vector<const ModelsLibraryItem*> families,
                                      const ModelList& filteredModels, const CatalogueIndex& catalogue,
                                      ParentToModelMap& parentToModelMap)
{
    std::vector<std::string> familyIds;
    for (const ModelsLibraryItem* family : families)
        familyIds.push_back(family->id);
    // Built again for the listed families alone, so the map handed back matches the families the
    // search left over.
    parentToModelMap = buildParentToModelMap(familyIds, filteredModels);

    // The inverse of the map, from model id to family keys, so each item finds its families
    // without scanning them all.
    std::unordered_map<std::string, std::vector<std::string>> keysOfModel;
    for (const auto& [key, ids] : parentToModelMap)
        for (const std::string& id : ids)
            keysOfModel[id].push_back(key);

    // Only the first matching item of a family is ever used.
    std::unordered_map<std::string, const Item*> newestOfFamily;
    // Expects items newest first: try_emplace lets the first item claim a family, and later ones
    // change nothing.
    for (const Item& item : items) {
        if (!item.modelID || item.videoURL)
            continue;
        const auto claim = [&](const std::string& key) { newestOfFamily.try_emplace(key, &item); };
        if (const auto found = keysOfModel.find(item.modelID->toStdString()); found != keysOfModel.end())
            std::for_each(found->second.begin(), found->second.end(), claim);
        // Also claims through the full catalogue: a sample whose model is missing from the
        // filtered list can still represent its family, provided that family is listed.
        if (const ModelInfo* model = catalogue.model(item.modelID); model && parentToModelMap.count(model->parentId))
            claim(model->parentId);
    }

    // Sort keys are computed once per family instead of in every comparison. Families with equal
    // keys keep their library order.
    std::vector<std::pair<std::u32string, const ModelsLibraryItem*>> sorted;
    sorted.reserve(families.size());
    for (const ModelsLibraryItem* family : families)
        sorted.emplace_back(familySortKey(*family), family);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Item> result;
    for (const auto& [key, family] : sorted) {
        if (const auto found = newestOfFamily.find(family->id); found != newestOfFamily.end()) {
            Item copy = *found->second;
            // Only the copy loses its album; the source item keeps it.
            copy.album.reset();
            result.push_back(std::move(copy));
        } else if (const ModelInfo* first = catalogue.firstOfFamily(family->id)) {
            // The placeholder's model comes from the full catalogue, not the filtered list. A
            // family with neither a sample nor a catalogue model gets no item.
            result.push_back(placeholderItem(*first));
        }
    }
    return result;
}

std::vector<Item> computeFilteredItems(const LibrarySnapshot& snapshot, const ModelList& filteredModels,
                                       const CatalogueIndex& catalogue, LibraryGroupingResult& result)
{
    // Works on a copy, so the snapshot stays untouched; a missing item list counts as empty.
    std::vector<Item> items = snapshot.items ? *snapshot.items : std::vector<Item>();
    // Must come before the filtering: album collapsing, family representatives and the strip limit
    // all keep whatever comes first.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.dateSaved > b.dateSaved; });

    SearchIndex search(snapshot.searchTextActive, catalogue);
    std::unordered_set<QString> albumsSeen;
    // The album check is last on purpose, since it records the albums it has seen. An item
    // rejected earlier does not use up its album: if the newest one is hidden as NSFW, the next
    // visible one represents the album.
    std::erase_if(items, [&](const Item& item) {
        if (!snapshot.disableSafety && isFlagged(item.isNSFW))
            return true;
        if (snapshot.filterFavorites && !isFlagged(item.isFavorite))
            return true;
        // This filter applies only with safety disabled: `nsfw` keeps flagged items, any other
        // value except `none` keeps unflagged ones.
        if (snapshot.disableSafety && snapshot.filterNSFW != FilterNSFW::none
            && isFlagged(item.isNSFW) != (snapshot.filterNSFW == FilterNSFW::nsfw))
            return true;
        if (search.active() && !search.itemMatches(item))
            return true;
        // Inside an open album each of its items is shown, so the collapsing below is skipped.
        if (snapshot.activeAlbum)
            return item.album != snapshot.activeAlbum;
        // Outside an album, only the first item of each album stays: A (new), A (old), B leaves A
        // (new) and B. When sections are refreshed, album items are not collapsed.
        if (!snapshot.refreshSections && item.album)
            return !albumsSeen.insert(*item.album).second;
        return false;
    });

    if (snapshot.isLibraryPresentation()) {
        ParentToModelMap map;
        // Passes on the same search object, so verdicts cached while filtering items are reused
        // for the families.
        auto representatives = representativeItems(items, buildModelGroups(filteredModels, search), filteredModels,
                                                   catalogue, map);
        result.parentToModelMap = std::move(map);
        return representatives;
    }

    std::vector<Item> strip;
    // With a known active model, items match by normalized id, so the snapshot's group ids must be
    // in that same form. Otherwise only an exact id match counts.
    if (catalogue.hasModel(snapshot.activeModelID)) {
        const std::unordered_set<QString> group(snapshot.groupModelIds.begin(), snapshot.groupModelIds.end());
        for (const Item& item : items)
            if (!item.videoURL && group.count(normalizedGroupModelId(item.modelID)))
                strip.push_back(item);
    } else {
        for (const Item& item : items)
            if (!item.videoURL && item.modelID && *item.modelID == snapshot.activeModelID)
                strip.push_back(item);
    }
    // The list is still newest first, so the cut drops the oldest entries.
    if (strip.size() > 30)
        strip.resize(30);
    return strip;
}

}  // namespace

LibraryGroupingResult groupLibraryItems(const LibrarySnapshot& snapshot, const ModelList& filteredModels)
{
    // Static so that the reference held by the index stays valid when the snapshot has no
    // catalogue.
    static const ModelList noModels;
    const ModelList& allModels = snapshot.allModels ? *snapshot.allModels : noModels;
    const CatalogueIndex catalogue(allModels, snapshot.fallbackModel);

    LibraryGroupingResult result;
    std::vector<Item> items = computeFilteredItems(snapshot, filteredModels, catalogue, result);

    // The product's own models first (an item outside the catalogue counts as one of them).
    const auto isOwnModel = [&](const Item& item) {
        return QString::fromStdString(catalogue.modelOrFallback(item.modelID).modelShortName)
            .toLower()
            .contains(QStringLiteral("kavro"));
    };
    // The later partition outranks this one, and both keep the existing order within their groups:
    // other, own, import becomes own, other, import here, then import, own, other.
    std::stable_partition(items.begin(), items.end(), isOwnModel);
    // The user's own imports before either: listed last, they were out of reach.
    std::stable_partition(items.begin(), items.end(),
                          [&](const Item& item) { return catalogue.modelOrFallback(item.modelID).isUserModel; });

    if (snapshot.isLibraryPresentation() && snapshot.refreshSections) {
        LibrarySections sections;
        for (const Item& item : items) {
            const ModelInfo& model = catalogue.modelOrFallback(item.modelID);
            // The tests are independent, not a chain: a model flagged both SD3 and XL, but neither
            // LCM nor turbo, puts its item in two sections.
            if (model.isSD3)
                sections.sd3.push_back(item);
            if (model.isXL && !model.isLCM && !model.isTurboXL)
                sections.xl.push_back(item);
            if (model.isLCM && !model.isXL && !model.isTurboXL)
                sections.lcm.push_back(item);
            if (model.isTurboXL)
                sections.xlTurbo.push_back(item);
            // Takes only models with none of the four architecture flags.
            if (!model.isXL && !model.isSD3 && !model.isLCM && !model.isTurboXL)
                sections.standard.push_back(item);
        }
        result.sections = std::move(sections);
    }
    // Moved only after the sections have copied from the list. The sections therefore share its
    // order, user imports first.
    result.filteredItems = std::move(items);
    return result;
}

}  // namespace Kavro
