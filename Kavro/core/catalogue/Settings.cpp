#include "core/catalogue/Settings.h"

namespace Kavro {

Settings::Settings(std::shared_ptr<UserDefaults> defaults, const ModelCatalogue& catalogue)
    : defaults_(std::move(defaults)), catalogue_(catalogue)
{
    defaults_->registerDefaults({
        {QString::fromLatin1(modelKey), QString::fromStdString(catalogue_.defaultModel().modelId)},
        {QString::fromLatin1(safetyCheckerDisclaimerKey), false},
        {QString::fromLatin1(computeUnitsKey), noComputeUnits},
        {QString::fromLatin1(eightBitProductsKey), true},
    });
}

ModelInfo Settings::model() const
{
    const auto stored = defaults_->stringForKey(QString::fromLatin1(modelKey));
    if (!stored)
        return defaultModel();
    // Canonically equivalent texts count as equal. Catalogue ids are ASCII, which NFC leaves as
    // it is, so normalising the stored text alone is enough.
    const std::string wanted = stored->normalized(QString::NormalizationForm_C).toStdString();
    if (auto found = catalogue_.model(wanted))
        return std::move(*found);
    return defaultModel();
}

}  // namespace Kavro
