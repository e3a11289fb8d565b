// Built with -fsanitize=thread: the catalogue filter runs on workers while the main thread
// replaces the catalogue, changes the filter option and the network state. Any data race makes
// the sanitizer fail the run.
#include "core/catalogue/FilteredModels.h"
#include "core/catalogue/Settings.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

// The reader and the refreshes post to the main thread at the same time, and Qt's event queue
// serialises them with a lock of its own, inside a library the sanitizer cannot see into: what Qt
// does inside is left out; the filter's and the catalogue's own memory is what is checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n";
}

namespace {

Kavro::ModelInfo entry(const std::string& id, bool artistic)
{
    Kavro::ModelInfo model;
    model.modelId = id;
    model.modelVersion = id;
    model.originalAttentionSuffix = "original_compiled";
    model.splitAttentionSuffix = "split_einsum_compiled";
    model.splitAttentionV2Suffix = "split_einsum_v2_compiled";
    model.modelShortName = id;
    model.isArtistic = artistic;
    model.quantized = !artistic;
    model.tier = "t23_st_6_512";
    return model;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    nlohmann::json entries = nlohmann::json::array(), ids = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
        const std::string id = "coreml-race-" + std::to_string(i);
        entries.push_back(nlohmann::json::parse(entry(id, i % 2).toJson().dump()));
        ids.push_back(id);
    }
    auto builtIns = std::make_shared<const Kavro::BuiltInCatalogue>(Kavro::BuiltInCatalogue::fromJson(
        {{"entries", entries}, {"macList", ids}, {"phoneList", ids}, {"roles", {{"macDefault", "coreml-race-1"}}}}));
    const auto defaults = Kavro::UserDefaults::inMemory();
    // The user models stay installed, so revalidating them changes nothing and saves nothing
    // (a save runs on Qt's pool, whose hand-over the sanitizer cannot see).
    QTemporaryDir models;
    const std::filesystem::path sdModels = models.path().toStdString();
    for (const char* folder : {"coreml-user-a_original_compiled", "coreml-user-b_original_compiled"})
        std::filesystem::create_directories(sdModels / folder);
    Kavro::ModelCatalogue catalogue({builtIns, Kavro::DeviceProfile(Kavro::DeviceIdiom::desktop, 1), defaults, sdModels});
    Kavro::Settings settings(defaults, catalogue);

    Kavro::FilteredModels::Parts parts;
    parts.catalogue = &catalogue;
    parts.settings = &settings;
    std::atomic<int> asked{0};
    parts.cachedAnswer = [&](const std::string&) {
        ++asked;
        return std::optional<bool>();
    };
    parts.isInstalledOnDisk = [&](const Kavro::ModelInfo& model) {
        struct stat info;
        return ::lstat((sdModels / model.packageName(Kavro::AttentionVariant::original)).c_str(), &info) == 0;
    };
    // Refreshes run on threads of our own: the global pool's hand-over is Qt's, which the
    // sanitizer cannot see into.
    std::vector<std::thread> refreshes;
    parts.executor = [&](std::function<void()> task) { refreshes.emplace_back(std::move(task)); };
    Kavro::FilteredModels filtered(parts);

    std::atomic<bool> done{false};
    std::atomic<std::size_t> results{0};
    std::thread reader([&] {
        while (!done.load())
            results += filtered.filteredModels(true).size();
    });
    const Kavro::ModelList userModels{entry("coreml-user-a", true), entry("coreml-user-b", false)};
    const Kavro::ModelFilterOption options[] = {Kavro::ModelFilterOption::downloaded, Kavro::ModelFilterOption::isArtistic,
                                                Kavro::ModelFilterOption::all};
    for (int i = 0; i < 2'000; ++i) {
        catalogue.setUserModels(i % 2 ? Kavro::ModelList{} : userModels, false);
        filtered.setModelFilterOption(options[i % 3]);
        Kavro::NetworkFilterState network;
        network.useRemoteGen = i % 4 == 0;
        network.useNembaPlus = i % 3 == 0;
        network.availableModelIds = {"coreml-race-" + std::to_string(i % 20)};
        filtered.setNetworkState(std::move(network));
        defaults->set(QStringLiteral("model"), QString::fromStdString("coreml-race-" + std::to_string(i % 20)));
        if (i % 100 == 0)
            filtered.updateModels();
        QCoreApplication::processEvents();
    }
    done = true;
    reader.join();
    for (auto& refresh : refreshes)
        refresh.join();
    while (Kavro::MainPoster::pendingCount() > 0)
        QCoreApplication::processEvents();
    std::printf("%zu entries filtered, %d cache reads, %zu published\n", results.load(), asked.load(),
                filtered.models().size());
    return 0;
}
