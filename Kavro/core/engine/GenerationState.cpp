#include "core/engine/GenerationState.h"

namespace Kavro {

namespace GenerationStates {

bool operator==(const GenerationState& left, const GenerationState& right)
{
    if (left.index() != right.index())
        return false;
    if (const auto* complete = std::get_if<Complete>(&left)) {
        const auto& other = std::get<Complete>(right);
        return complete->prompt == other.prompt && complete->image == other.image && complete->seed == other.seed
               && complete->interval == other.interval && complete->isNSFW == other.isNSFW;
    }
    return true;
}

}  // namespace GenerationStates

}  // namespace Kavro
