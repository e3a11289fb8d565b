#pragma once

// Small catalogues for the application's tests, so that a test states the few entries it needs
// instead of depending on the bundled data.

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelInfo.h"

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// A valid 6-bit SD entry with the standard suffixes; the test changes the fields it cares about.
Kavro::ModelInfo sampleModel(const std::string& modelId);

// Ten entries "coreml-fixture-0" ... "coreml-fixture-9". The Mac list holds 1-7, the phone list
// 8, 0, 3, 2 (2 and 3 in both, in the other order), and 9 stands in neither. Roles: "macDefault"
// is 5, "phoneDefault" 8.
std::shared_ptr<const Kavro::BuiltInCatalogue> fixtureCatalogue();

// Creates the installed folder of one package of `model` (as an unpacked archive would), with
// the items the installed test looks for, empty.
void installPackage(const std::filesystem::path& sdModelsFolder, const Kavro::ModelInfo& model,
                    Kavro::AttentionVariant variant = Kavro::AttentionVariant::splitEinsumV2);

}  // namespace testsupport
