#pragma once

// One background reader of the catalogue against many replacements on the calling (main)
// thread. Run in the ordinary test binary and again in a ThreadSanitizer build.

#include "core/catalogue/ModelCatalogue.h"

#include <atomic>
#include <thread>

// Returns the number of inconsistent reads: a list that is neither the old nor the new one whole.
inline int runCatalogueRace(Kavro::ModelCatalogue& catalogue, const Kavro::ModelList& userModels, int replacements)
{
    const std::size_t builtIn = catalogue.makeAllModels().size() - catalogue.userModels()->size();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Kavro::ModelListSnapshot all = catalogue.allModels();
            const std::size_t user = all->size() - builtIn;
            if (user != 0 && user != userModels.size()) {
                ++bad;
                continue;
            }
            for (std::size_t i = 0; i < user; ++i)
                if ((*all)[i].modelId != userModels[i].modelId)
                    ++bad;
        }
    });
    for (int i = 0; i < replacements; ++i)
        catalogue.setUserModels(i % 2 ? Kavro::ModelList{} : userModels, false);
    done = true;
    reader.join();
    return bad.load();
}
