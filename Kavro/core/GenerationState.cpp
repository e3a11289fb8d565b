/*
 * Turns a captured exception into text for display or logging, by rethrowing it and catching it by
 * type.
 */
#include "core/GenerationState.h"

namespace Kavro {

std::string errorDescription(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace Kavro
