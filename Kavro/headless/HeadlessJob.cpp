#include "headless/HeadlessJob.h"

namespace Kavro {

PreparedJob prepareJob(const HeadlessJob&, const HeadlessCatalogue&) { throw HeadlessError("not yet"); }
RecipeJob jobFromRecipe(const GenerationParameters&, const HeadlessCatalogue&) { throw HeadlessError("not yet"); }
RecipeJob jobFromRecipePng(const QByteArray&, const HeadlessCatalogue&) { throw HeadlessError("not yet"); }

}  // namespace Kavro
