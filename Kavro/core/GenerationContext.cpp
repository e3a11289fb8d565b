/*
 * Holds the chosen compute units in one atomic integer, filled from the defaults at construction.
 * Later changes go through the setter, which tells listeners but does not write the defaults.
 */
#include "core/GenerationContext.h"

#include "core/AppServices.h"

namespace Kavro {

namespace {

int storedComputeUnits(const UserDefaults& defaults)
{
    const std::int64_t stored = defaults.integerForKey(Settings::computeUnitsKey).value_or(Settings::noComputeUnits);
    // The range check comes before the narrowing to int: 2147483648 falls back to CPU and Neural
    // Engine instead of wrapping to a negative number.
    if (stored == Settings::noComputeUnits || stored < INT32_MIN || stored > INT32_MAX)
        return int(StableDiffusion::MLComputeUnits::cpuAndNeuralEngine);
    return int(stored);
}

}  // namespace

GenerationContext::GenerationContext(const UserDefaults& defaults, QObject* parent)
    : QObject(parent), computeUnits_(storedComputeUnits(defaults))
{
}

GenerationContext& GenerationContext::shared()
{
    static GenerationContext* context = new GenerationContext(AppServices::shared().defaults());
    return *context;
}

void GenerationContext::setComputeUnits(StableDiffusion::MLComputeUnits computeUnits)
{
    // exchange stores the new value and returns the old one, so setting the same units twice emits
    // once.
    if (computeUnits_.exchange(int(computeUnits)) != int(computeUnits))
        emit computeUnitsChanged();
}

}  // namespace Kavro
