#pragma once

// Low-memory warnings. Linux sends no such event to applications; the Linux source watches the
// kernel's memory pressure (PSI, /proc/pressure/memory) and warns when the share of the last ten
// seconds in which some task stalled on memory rises above 10 %, warning again only after it has
// fallen below 5 %.

#include "platform/BackgroundPoller.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace Kavro {

class MemoryPressureSource {
public:
    virtual ~MemoryPressureSource() = default;

    // Called once per warning, on any thread. One handler; a new one replaces the old, and once
    // this returns the old one is neither running nor called again.
    virtual void setWarningHandler(std::function<void()> handler) = 0;
};

// The "avg10" value of the "some" line of a PSI file, or nothing when the file is missing or
// does not read as one.
std::optional<double> readSomeAvg10(const std::filesystem::path& pressureFile);

// The crossing rule: fires on a rise above `warnAbove` while armed, re-arms below `rearmBelow`.
class PressureTrigger {
public:
    static constexpr double warnAbove = 10.0;
    static constexpr double rearmBelow = 5.0;

    // True when this reading is a warning.
    bool update(double avg10);

private:
    bool armed_ = true;
};

class PsiMemoryPressureSource final : public QObject, public MemoryPressureSource {
    Q_OBJECT
public:
    explicit PsiMemoryPressureSource(std::filesystem::path pressureFile = "/proc/pressure/memory", int interval = 2000,
                                     QObject* parent = nullptr);
    ~PsiMemoryPressureSource() override;

    void setWarningHandler(std::function<void()> handler) override;
    // Starts one read now (unless one is already running).
    void poll() { poller_.poll(); }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    BackgroundPoller poller_;
};

}  // namespace Kavro
