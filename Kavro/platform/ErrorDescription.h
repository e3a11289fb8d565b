#pragma once

// The text of an error carried as a std::exception_ptr, for states that hold a failure.

#include <exception>
#include <string>

namespace Kavro {

// what() of the error; empty for no error; "Unknown error" for anything not a std::exception.
inline std::string errorDescription(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace Kavro
