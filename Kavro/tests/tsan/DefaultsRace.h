#pragma once

// Four readers against one writer on one defaults store. Run in the ordinary test binary and
// again in a ThreadSanitizer build, where a missing lock shows up as a report.

#include "platform/UserDefaults.h"

#include <atomic>
#include <thread>
#include <vector>

// Returns the number of inconsistent reads (a value of the wrong kind or out of range).
inline int runDefaultsRace(Kavro::UserDefaults& defaults, int writes = 50)
{
    defaults.registerDefaults({{QStringLiteral("count"), std::int64_t(-1)}});
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            std::int64_t last = -1;
            while (!done.load()) {
                const auto count = defaults.integerForKey(QStringLiteral("count"));
                const auto name = defaults.stringForKey(QStringLiteral("name"));
                // One writer, counting up: a reader never sees the value go back.
                if (!count || *count < last || *count >= writes)
                    ++bad;
                if (name && !name->startsWith(QStringLiteral("name ")))
                    ++bad;
                if (count)
                    last = *count;
            }
        });
    }
    for (int i = 0; i < writes; ++i) {
        defaults.set(QStringLiteral("count"), std::int64_t(i));
        defaults.set(QStringLiteral("name"), QStringLiteral("name %1").arg(i));
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    return bad.load();
}
