#pragma once

// The shared generation state. Here only the compute units chosen for generation, which the
// installed-model list reads on the main thread and the filtered catalogue on worker threads.

#include "platform/UserDefaults.h"

#include <StableDiffusion/MLModel.h>

#include <QObject>

#include <atomic>

namespace Kavro {

class GenerationContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(int computeUnits READ computeUnitsValue NOTIFY computeUnitsChanged)
public:
    // Takes "computeUnits" from the defaults: -1 (none chosen) is CPU and Neural Engine, any
    // other value the raw value of the compute units.
    explicit GenerationContext(const UserDefaults& defaults, QObject* parent = nullptr);

    static GenerationContext& shared();

    // Any thread.
    StableDiffusion::MLComputeUnits computeUnits() const
    {
        return static_cast<StableDiffusion::MLComputeUnits>(computeUnits_.load());
    }
    int computeUnitsValue() const { return computeUnits_.load(); }
    // Main thread.
    void setComputeUnits(StableDiffusion::MLComputeUnits computeUnits);

signals:
    void computeUnitsChanged();

private:
    std::atomic<int> computeUnits_;
};

}  // namespace Kavro
