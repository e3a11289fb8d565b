#include "testsupport/CatalogueFixture.h"
#include "testsupport/FileContents.h"

#include "platform/FileSystem.h"

namespace testsupport {

Kavro::ModelInfo sampleModel(const std::string& modelId)
{
    Kavro::ModelInfo model;
    model.parentId = "kavroArtist";
    model.modelId = modelId;
    model.modelVersion = modelId.substr(modelId.rfind("coreml-") == 0 ? 7 : 0);
    model.originalAttentionSuffix = "original_compiled";
    model.splitAttentionSuffix = "split_einsum_compiled";
    model.splitAttentionV2Suffix = "split_einsum_v2_compiled";
    model.supportsEncoder = true;
    model.supportsAttentionV2 = true;
    model.quantized = true;
    model.modelShortName = "Fixture " + modelId + " [6bit]";
    model.zipWeight = 0.9;
    model.isArtistic = true;
    model.tier = "t23_st_6_512";
    return model;
}

std::shared_ptr<const Kavro::BuiltInCatalogue> fixtureCatalogue()
{
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < 10; ++i)
        entries.push_back(nlohmann::json::parse(sampleModel("coreml-fixture-" + std::to_string(i)).toJson().dump()));
    const auto ids = [](std::initializer_list<int> numbers) {
        nlohmann::json list = nlohmann::json::array();
        for (int n : numbers)
            list.push_back("coreml-fixture-" + std::to_string(n));
        return list;
    };
    const nlohmann::json document = {
        {"entries", entries},
        {"macList", ids({1, 2, 3, 4, 5, 6, 7})},
        {"phoneList", ids({8, 0, 3, 2})},
        {"roles", {{"macDefault", "coreml-fixture-5"}, {"phoneDefault", "coreml-fixture-8"}}},
    };
    return std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(document));
}

void installPackage(const std::filesystem::path& sdModelsFolder, const Kavro::ModelInfo& model,
                    Kavro::AttentionVariant variant)
{
    Kavro::createDirectory(sdModelsFolder);
    writeModelFolderItems(sdModelsFolder / model.packageName(variant));
}

}  // namespace testsupport
