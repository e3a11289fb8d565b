/*
 * Decides the library's sizes, column counts, section texts and header badges. The functions keep
 * no state apart from a constant table, so they can be called in any order and the same input
 * gives the same answer. The idiom and the presentation choose the sizes, while modelHeaderBadge()
 * also weighs the family, the section and the network state.
 */
#include "ui/library/LibraryBrowserRules.h"

#include "core/catalogue/ModelsLibrary.h"

#include <algorithm>
#include <array>

namespace Kavro {

const LibrarySectionInfo& sectionInfo(LibrarySection section)
{
    // The section's enum value is the index, so the rows must follow the order of the
    // LibrarySection enumerators, and a new section needs its row here.
    static const std::array<LibrarySectionInfo, 5> sections{{
        {LibrarySection::sd3, "SD3:", false, "sd3Help"},
        {LibrarySection::xl, "SDXL:", false, "sdxlHelp"},
        {LibrarySection::standard, "Standard:", false, "standardHelp"},
        {LibrarySection::xlTurbo, "SDXL-Turbo & Lightning:", true, "sdxlTurboHelp"},
        {LibrarySection::lcm, "LCM:", true, "lcmHelp"},
    }};
    return sections[std::size_t(section)];
}

int sectionColumnCount(DeviceIdiom idiom) { return idiom == DeviceIdiom::phone ? 2 : 3; }

double cellSide(DeviceIdiom idiom, bool libraryPresentation)
{
    // The two presentations group the idioms differently: the library sets the tablet apart, the
    // other one the desktop.
    if (libraryPresentation)
        return idiom == DeviceIdiom::tablet ? 200 : 152;
    return idiom == DeviceIdiom::desktop ? 128 : 184;
}

double browserHeight(DeviceIdiom idiom, bool libraryPresentation, double mainScreenHeight, bool nothingFound)
{
    // A screen of 800 gives 736; one lower than 64 gives 0 and not a negative height.
    if (libraryPresentation)
        return std::max(0.0, mainScreenHeight - 64);
    // Only here does `nothingFound` matter: the desktop strip collapses, while phone and tablet
    // keep their height.
    if (idiom == DeviceIdiom::desktop)
        return nothingFound ? 0 : 182;
    return 222;
}

// 7 items give 7 columns, 35 give 20, and none give 0.
int stripColumnCount(int itemCount) { return std::clamp(itemCount, 0, 20); }

bool isUserImportFamily(std::string_view familyId)
{
    return familyId == ModelsLibrary::userImported || familyId == ModelsLibrary::userImportedSDXL
        || familyId == ModelsLibrary::userImportedSDXLTurbo || familyId == ModelsLibrary::userImportedLCM
        || familyId == ModelsLibrary::userImportedSD3;
}

QString sectionFamilyName(const QString& shortName, LibrarySection section)
{
    if (section != LibrarySection::xlTurbo)
        return shortName;
    QString name = shortName;
    // "SDXL-Turbo - Foo" becomes "Turbo: Foo"; a name with neither prefix passes through
    // unchanged.
    name.replace(QStringLiteral("SDXL-Turbo -"), QStringLiteral("Turbo:"), Qt::CaseSensitive);
    name.replace(QStringLiteral("SDXL-Lightning -"), QStringLiteral("Lightning:"), Qt::CaseSensitive);
    return name;
}

ModelHeaderBadge modelHeaderBadge(std::string_view familyId, LibrarySection section, DeviceIdiom idiom,
                                  bool remoteGenArtistMode, bool availableInNemba, bool installed)
{
    ModelHeaderBadge badge;
    badge.fontSize = idiom == DeviceIdiom::desktop ? 10 : 12;
    // Comes before the network and device cases, so an imported family returns with just the font
    // size set, in artist mode too.
    if (isUserImportFamily(familyId))
        return badge;
    // `installed` is not looked at in this mode: the badge speaks of the network even for a model
    // that is on the device.
    if (remoteGenArtistMode) {
        badge.kind = ModelHeaderBadge::Kind::network;
        badge.symbol = QStringLiteral("atom");
        badge.positive = availableInNemba;
        badge.helpText = availableInNemba
            ? QStringLiteral("Model available in Nemba")
            : QStringLiteral("Model currently not supported by any of the available Nemba Workers.");
        badge.balancingCopy = true;
        return badge;
    }
    if (!installed)
        return badge;
    badge.kind = ModelHeaderBadge::Kind::onDevice;
    badge.symbol = idiom == DeviceIdiom::desktop ? QStringLiteral("externaldrive")
        : idiom == DeviceIdiom::tablet           ? QStringLiteral("ipad")
                                                 : QStringLiteral("iphone");
    // The LCM section shows the symbol without this text.
    if (section != LibrarySection::lcm)
        badge.helpText = QStringLiteral("Versions of this model are installed on-device");
    badge.balancingCopy = true;
    return badge;
}

}  // namespace Kavro
