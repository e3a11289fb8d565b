#pragma once

// The model families: fixed records that group the catalogue's variants for the model picker and
// the model library. Each catalogue entry names its family in `parentId`. The 119 families are
// bundled data (resources/catalogue/families.json), read once on first use.

#include "core/common/StyledText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kavro {

enum class ModelTendency : std::uint8_t { realistic, artistic, manga, design, architecture, allAround };

struct ModelsLibraryItem {
    std::string id;
    std::string modelShortName;
    StyledText help;
    bool isBaseModel = false;
    std::string baseModelId;  // the family shown as this one's base; empty for base families
    bool isSD3 = false;
    bool isXL = false;
    bool isLCM = false;
    bool isTurboXL = false;
    ModelTendency primaryTendency = ModelTendency::allAround;
    std::vector<ModelTendency> otherTendecies;
    bool isUserModel = false;
    std::string source;

    // Families are the same exactly when their ids are equal.
    bool operator==(const ModelsLibraryItem& other) const { return id == other.id; }
};

namespace ModelsLibrary {

// The groups that imported models are filed under.
inline constexpr std::string_view userImported = "userImported";
inline constexpr std::string_view userImportedSDXL = "userImported_sdxl";
inline constexpr std::string_view userImportedSDXLTurbo = "userImported_sdxl_turbo";
inline constexpr std::string_view userImportedLCM = "userImported_lcm";
inline constexpr std::string_view userImportedSD3 = "userImported_sd3";

// All families in display order: the five user-import groups, the seven base families, then the
// fine-tuned and distilled families. Built once, safe from any thread.
const std::vector<ModelsLibraryItem>& allItems();

// The family with this id; nullptr for an empty or unknown id.
const ModelsLibraryItem* item(std::string_view id);
// The family shown as the base of `family`; nullptr for a base family.
const ModelsLibraryItem* baseOf(const ModelsLibraryItem& family);

}  // namespace ModelsLibrary

}  // namespace Kavro
