#pragma once

// The model library browser's layout and badge rules, as plain functions so that tests reach
// them without a screen. Sizes follow the device profile: the desktop takes the Mac values.

#include "platform/DeviceProfile.h"

#include <QString>

#include <string_view>

namespace Kavro {

// The five family sections of the library presentation, in display order.
enum class LibrarySection { sd3, xl, standard, xlTurbo, lcm };

struct LibrarySectionInfo {
    LibrarySection section;
    const char* title;
    bool hasBolt;          // "bolt.fill" before the title
    const char* helpName;  // the ModelsHelp entry of its help popover
};
const LibrarySectionInfo& sectionInfo(LibrarySection section);

// Columns of a family section's grid: 3 on the desktop and the tablet, 2 on the phone.
int sectionColumnCount(DeviceIdiom idiom);
// The side of a grid cell: library 152 / 200 / 152 (desktop / tablet / phone); strip 128 on
// the desktop and 184 elsewhere.
double cellSide(DeviceIdiom idiom, bool libraryPresentation);
// The browser's height: the library takes the main screen's height less 64; the strip is 182
// high on the desktop and 222 elsewhere. A desktop strip that found nothing (`nothingFound`) takes
// no room: a family without samples shows no empty strip and no "No items found." under its title.
double browserHeight(DeviceIdiom idiom, bool libraryPresentation, double mainScreenHeight, bool nothingFound = false);
// Strip: as many columns as shown items, at most 20.
int stripColumnCount(int itemCount);

// The five user-import families get no badge.
bool isUserImportFamily(std::string_view familyId);

// A family's name in its section: in SDXL-Turbo & Lightning "SDXL-Turbo -" reads "Turbo:" and
// "SDXL-Lightning -" reads "Lightning:".
QString sectionFamilyName(const QString& shortName, LibrarySection section);

// The badge beside a family name.
struct ModelHeaderBadge {
    enum class Kind { none, network, onDevice };
    Kind kind = Kind::none;
    QString symbol;        // "atom", or the device symbol
    bool positive = false;  // network badge: the family is served ("tripPositiveGreen")
    QString helpText;      // tooltip; empty for none
    double fontSize = 12;
    bool balancingCopy = false;  // an invisible copy after the name keeps it centred
};

// `availableInNemba` and `installed` are the answers of the two tests for this family; only the
// one the rule needs is looked at.
ModelHeaderBadge modelHeaderBadge(std::string_view familyId, LibrarySection section, DeviceIdiom idiom,
                                  bool remoteGenArtistMode, bool availableInNemba, bool installed);

}  // namespace Kavro
