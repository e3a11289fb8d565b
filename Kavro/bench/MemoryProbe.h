#pragma once

// Resident-memory growth of this process across a stretch of work, from /proc: the peak is reset
// to the current size first, so the figure is what the work itself added.

#include <fstream>
#include <string>

namespace bench {

inline long statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

class MemoryProbe {
public:
    MemoryProbe()
    {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        startKiB_ = statusKiB("VmRSS");
    }
    double growthMiB() const { return double(statusKiB("VmHWM") - startKiB_) / 1024; }

private:
    long startKiB_;
};

}  // namespace bench
