// Built with -fsanitize=thread; any data race makes the sanitizer fail the run.
#include "CatalogueRace.h"

#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

// The id also serves as version and short name, so entries made here differ only by id, which is
// the field the reader thread compares.
Kavro::ModelInfo entry(const std::string& id)
{
    Kavro::ModelInfo model;
    model.modelId = id;
    model.modelVersion = id;
    model.originalAttentionSuffix = "original_compiled";
    model.splitAttentionSuffix = "split_einsum_compiled";
    model.splitAttentionV2Suffix = "split_einsum_v2_compiled";
    model.modelShortName = id;
    model.tier = "t23_st_6_512";
    return model;
}

}  // namespace

int main()
{
    nlohmann::json entries = nlohmann::json::array(), ids = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
        const std::string id = "coreml-race-" + std::to_string(i);
        // Dumping and parsing again yields a plain nlohmann::json, whatever JSON type toJson
        // returns.
        entries.push_back(nlohmann::json::parse(entry(id).toJson().dump()));
        ids.push_back(id);
    }
    auto builtIns = std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(
        {{"entries", entries}, {"macList", ids}, {"phoneList", ids}, {"roles", nlohmann::json::object()}}));
    Kavro::ModelCatalogue catalogue({builtIns, Kavro::DeviceProfile(Kavro::DeviceIdiom::desktop, 1),
                                     Kavro::UserDefaults::inMemory(), "/nonexistent/sd-models"});
    // Even rounds install both user models and odd ones clear them, so a snapshot must hold
    // exactly 0 or 2 entries beyond the built-ins; a single one counts as bad.
    const int bad = runCatalogueRace(catalogue, {entry("coreml-user-a"), entry("coreml-user-b")}, 10'000);
    if (bad != 0)
        std::fprintf(stderr, "%d inconsistent reads\n", bad);
    // A mixed list fails the run even when no data race was reported.
    return bad == 0 ? 0 : 1;
}
