/*
 * Settles which device rules apply: the arguments are scanned first, then the environment
 * variable, with desktop as the default, and the idiom is paired with the memory the system
 * reports. A name that matches no idiom raises an exception rather than falling back to the
 * default.
 */
#include "platform/DeviceProfile.h"

#include <unistd.h>

#include <cstdlib>

namespace Kavro {

std::optional<DeviceIdiom> DeviceProfile::idiomNamed(const QString& name)
{
    if (name == QLatin1String("phone"))
        return DeviceIdiom::phone;
    if (name == QLatin1String("tablet"))
        return DeviceIdiom::tablet;
    if (name == QLatin1String("desktop"))
        return DeviceIdiom::desktop;
    return std::nullopt;
}

std::uint64_t DeviceProfile::systemPhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure, which the unsigned casts below would turn into a huge size.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return std::uint64_t(pages) * std::uint64_t(pageSize);
}

DeviceProfile DeviceProfile::fromEnvironment(const QStringList& arguments)
{
    std::optional<QString> name;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--profile")) {
            if (i + 1 >= arguments.size())
                throw DeviceProfileError("");
            // Stepping past the value keeps it from being read as an option; a later option wins,
            // so "--profile phone --profile=tablet" gives tablet.
            name = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--profile="))) {
            name = argument.mid(int(sizeof("--profile=") - 1));
        }
    }
    if (!name) {
        if (const char* fromEnvironment = std::getenv("KAVRO_PROFILE"); fromEnvironment && *fromEnvironment)
            name = QString::fromLocal8Bit(fromEnvironment);
    }
    DeviceIdiom idiom = DeviceIdiom::desktop;
    if (name) {
        const auto named = idiomNamed(*name);
        if (!named)
            throw DeviceProfileError(name->toStdString());
        idiom = *named;
    }
    return DeviceProfile(idiom, systemPhysicalMemory());
}

}  // namespace Kavro
