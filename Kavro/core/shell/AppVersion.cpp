#include "core/shell/AppVersion.h"

#ifndef KAVRO_VERSION
#define KAVRO_VERSION ""
#endif
#ifndef KAVRO_BUILD
#define KAVRO_BUILD ""
#endif

namespace Kavro {
namespace {

std::optional<QString> nonEmpty(const char* text)
{
    return *text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

}  // namespace

AppVersion AppVersion::current() { return {nonEmpty(KAVRO_VERSION), nonEmpty(KAVRO_BUILD)}; }

}  // namespace Kavro
