#pragma once

// The model library's item selection: which sample items the browser shows, in which order,
// grouped by model family and family kind. One refresh is one call of groupLibraryItems on an
// immutable snapshot taken on the main thread; it runs on a worker and touches nothing shared.

#include "core/shell/GalleryItem.h"
#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelsLibrary.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kavro {

// The gallery's NSFW filter: all items, only flagged items, only items not flagged.
enum class FilterNSFW { none, nsfw, safe };

// Family id to the model ids of that family's filtered models, in the order of those models;
// every value is non-empty.
using ParentToModelMap = std::map<std::string, std::vector<std::string>>;

// Everything one refresh reads, copied on the main thread.
struct LibrarySnapshot {
    std::shared_ptr<const std::vector<Item>> items;  // the library's sample items
    ModelListSnapshot allModels;                     // the catalogue as this device sees it
    // Stands in for an item whose model is not in the catalogue (the product's own model).
    ModelInfo fallbackModel;
    bool disableSafety = false;
    bool filterFavorites = false;
    FilterNSFW filterNSFW = FilterNSFW::none;
    std::optional<QString> activeAlbum;
    QString searchTextActive;
    // The browser's presentation: the empty string is the library, anything else (or nothing)
    // the strip of one family.
    std::optional<QString> viewingdModelID;
    std::vector<QString> groupModelIds;  // strip: the model ids of the family in view
    QString activeModelID;               // strip: the selected model's id
    bool refreshSections = true;

    bool isLibraryPresentation() const { return viewingdModelID && viewingdModelID->isEmpty(); }
};

// The family-kind lists of the library sections, each in the order of the filtered list.
struct LibrarySections {
    std::vector<Item> sd3;
    std::vector<Item> xl;
    std::vector<Item> xlTurbo;
    std::vector<Item> lcm;
    std::vector<Item> standard;
};

struct LibraryGroupingResult {
    std::vector<Item> filteredItems;
    // Only in the library presentation with refreshSections; otherwise the sections keep theirs.
    std::optional<LibrarySections> sections;
    // Only in the library presentation: the listed families and their filtered models.
    std::optional<ParentToModelMap> parentToModelMap;
};

// The whole refresh. `filteredModels` is the filtered catalogue (keep-the-selected-model off),
// computed on the same worker.
LibraryGroupingResult groupLibraryItems(const LibrarySnapshot& snapshot, const ModelList& filteredModels);

// The strip's model id rule: sample ids are mapped onto the catalogue's 6-bit ids without
// ControlNet unless they name a variant of their own.
QString normalizedGroupModelId(const std::optional<QString>& modelID);

// Case-insensitive containment with full Unicode case folding on both sides; accents count.
class FoldedSearch {
public:
    explicit FoldedSearch(const QString& needle);
    bool isEmpty() const { return needle_.isEmpty(); }
    bool foundIn(const QString& haystack) const;
    bool foundIn(const std::string& haystack) const { return foundIn(QString::fromStdString(haystack)); }

    static QString fold(const QString& text);

private:
    QString needle_;
};

}  // namespace Kavro
