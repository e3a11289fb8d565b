#include "core/catalogue/ModelsLibrary.h"

#include "core/common/JsonCoding.h"
#include "platform/ConsoleLog.h"

#include <QFile>

#include <unordered_map>

namespace Kavro::ModelsLibrary {
namespace {

constexpr const char* familiesResource = ":/Kavro/resources/catalogue/families.json";

ModelsLibraryItem decodeFamily(const JsonCoding::Json& row)
{
    using namespace JsonCoding;
    requireObject(row, "family");
    ModelsLibraryItem family;
    family.id = requireString(row, "id");
    family.modelShortName = requireString(row, "modelShortName");
    const std::string help = requireString(row, "help");
    family.help = requireBool(row, "markdown") ? StyledText::fromInlineMarkdown(help) : StyledText::literal(help);
    family.isBaseModel = requireBool(row, "isBaseModel");
    family.baseModelId = requireString(row, "baseModelId");
    family.isSD3 = requireBool(row, "isSD3");
    family.isXL = requireBool(row, "isXL");
    family.isLCM = requireBool(row, "isLCM");
    family.isTurboXL = requireBool(row, "isTurboXL");
    family.source = requireString(row, "source");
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
        const JsonCoding::Json rows = JsonCoding::parse(std::string_view(bytes.constData(), bytes.size()), "families");
        if (!rows.is_array())
            throw JsonCodingError("", "families: expected an array");
        library.items.reserve(rows.size());
        for (const auto& row : rows) {
            library.items.push_back(decodeFamily(row));
            if (!library.byId.emplace(library.items.back().id, library.items.size() - 1).second)
                throw JsonCodingError("id", "family \"" + library.items.back().id + "\" stands twice");
        }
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
