#pragma once

// What the tests of models computing on a Vulkan device share: the validation layers on for every
// instance the program makes, the CPU-type device (Mesa's lavapipe) named by its name, models
// configured to compute on a named device in 32-bit floats, the comparison with the CPU's
// results, and a fixture that skips without such a device and fails on any validation message.

#include "testsupport/ModelFolder.h"

#include <StableDiffusion/CGImage.h>
#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/MLModel.h>

#if KAVRO_HAS_VULKAN
#include <runtime/VulkanGraph.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vulkanmodels {

inline const bool validating = [] {
    setenv("KAVRO_VULKAN_VALIDATION", "1", 1);
    return true;
}();

// The CPU-type device's name (Mesa's lavapipe), or none.
inline std::string softwareDevice() {
    for (const auto& device : StableDiffusion::computeDevices())
        if (device.kind == StableDiffusion::ComputeDeviceKind::softwareGPU) return device.name;
    return {};
}

inline StableDiffusion::MLModelConfiguration on(const std::string& device) {
    StableDiffusion::MLModelConfiguration c;
    c.computeUnits = StableDiffusion::MLComputeUnits::cpuOnly;
    c.eightBitProducts = false;
    c.device = device;
    return c;
}

// The largest difference relative to the largest magnitude of the expected values.
inline double relativeDifference(const StableDiffusion::MLMultiArray& got, const StableDiffusion::MLMultiArray& want) {
    if (got.shape() != want.shape()) return INFINITY;
    double largest = 1e-30, difference = 0;
    for (std::size_t i = 0; i < want.count(); ++i) {
        largest = std::max(largest, std::abs(want.scalarAsDouble(i)));
        difference = std::max(difference, std::abs(got.scalarAsDouble(i) - want.scalarAsDouble(i)));
    }
    return difference / largest;
}

// Values more than one level apart, of every channel of every pixel; `total` counts them all.
inline int valuesOffByMoreThanOne(const StableDiffusion::CGImage& got, const StableDiffusion::CGImage& want, int& total) {
    int off = 0;
    total = 0;
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x)
            for (int channel = 0; channel < 3; ++channel) {
                ++total;
                if (std::abs(int(got.pixel(x, y)[channel]) - int(want.pixel(x, y)[channel])) > 1) ++off;
            }
    return off;
}

class ModelsOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
#if !KAVRO_HAS_VULKAN
        GTEST_SKIP() << "built without the Vulkan path";
#else
        device_ = softwareDevice();
        if (device_.empty()) GTEST_SKIP() << "no CPU-type Vulkan device (scripts/install-deps.sh installs Mesa's lavapipe)";
        if (auto instance = StableDiffusion::runtime::vulkan::sharedInstance()) instance->clearValidationMessages();
#endif
    }

    void TearDown() override {
#if KAVRO_HAS_VULKAN
        if (auto instance = StableDiffusion::runtime::vulkan::sharedInstance()) {
            std::string all;
            for (const auto& message : instance->validationMessages()) all += message + "\n";
            EXPECT_TRUE(all.empty()) << "validation messages:\n" << all;
        }
#endif
    }

    std::string device_;
    testsupport::TemporaryDirectory dir_;
};

}  // namespace vulkanmodels
