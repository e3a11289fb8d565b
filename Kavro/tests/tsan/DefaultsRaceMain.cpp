// Built with -fsanitize=thread; any data race makes the sanitizer fail the run.
#include "DefaultsRace.h"

#include <QTemporaryDir>

#include <cstdio>

int main()
{
    QTemporaryDir dir;
    Kavro::UserDefaults defaults(std::filesystem::path(dir.path().toStdString()) / "UserDefaults.json");
    const int bad = runDefaultsRace(defaults, 100);
    if (bad != 0)
        std::fprintf(stderr, "%d inconsistent reads\n", bad);
    return bad == 0 ? 0 : 1;
}
