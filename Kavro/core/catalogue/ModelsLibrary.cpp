#include "core/catalogue/ModelsLibrary.h"

#include "core/common/JsonCoding.h"
#include "platform/ConsoleLog.h"

#include <QFile>

#include <unordered_map>

namespace Kavro::ModelsLibrary {
namespace {

constexpr const char* familiesResource = ":/Kavro/resources/catalogue/families.json";

ModelsLibraryItem decodeFamily(const OrderedJson& row, const std::string& path)
{
    const JsonObjectReader read(row, path);
    ModelsLibraryItem family;
    family.id = read.required<std::string>("id");
    family.modelShortName = read.required<std::string>("modelShortName");
    const std::string help = read.required<std::string>("help");
    family.help = read.required<bool>("markdown") ? StyledText::fromInlineMarkdown(help) : StyledText::literal(help);
    family.isBaseModel = read.required<bool>("isBaseModel");
    family.baseModelId = read.required<std::string>("baseModelId");
    family.isSD3 = read.required<bool>("isSD3");
    family.isXL = read.required<bool>("isXL");
    family.isLCM = read.required<bool>("isLCM");
    family.isTurboXL = read.required<bool>("isTurboXL");
    family.source = read.required<std::string>("source");
    return family;
}

struct Library {
    std::vector<ModelsLibraryItem> items;
    std::unordered_map<std::string, std::size_t> byId;
};

// The families ship inside the binary; a copy that does not read is a broken build, not input.
Library loadLibrary()
{
    QFile file(QString::fromLatin1(familiesResource));
    if (!file.open(QIODevice::ReadOnly))
        fatalError("The bundled model families are missing", "Kavro/core/ModelsLibrary");
    const QByteArray bytes = file.readAll();
    Library library;
    try {
        const OrderedJson rows = parseJsonDocument(bytes);
        JsonObjectReader::forEachElement(rows, "", [&](const OrderedJson& row, const std::string& path) {
            library.items.push_back(decodeFamily(row, path));
            if (!library.byId.emplace(library.items.back().id, library.items.size() - 1).second)
                throw JsonCodingError(jsonKeyPath(path, "id"), "family \"" + library.items.back().id + "\" stands twice");
        });
    } catch (const JsonCodingError& error) {
        fatalError(std::string("The bundled model families do not read: ") + error.what(), "Kavro/core/ModelsLibrary");
    }
    return library;
}

const Library& library()
{
    static const Library loaded = loadLibrary();
    return loaded;
}

}  // namespace

const std::vector<ModelsLibraryItem>& allItems() { return library().items; }

const ModelsLibraryItem* item(std::string_view id)
{
    const Library& lib = library();
    const auto found = lib.byId.find(std::string(id));
    return found == lib.byId.end() ? nullptr : &lib.items[found->second];
}

const ModelsLibraryItem* baseOf(const ModelsLibraryItem& family) { return item(family.baseModelId); }

}  // namespace Kavro::ModelsLibrary
