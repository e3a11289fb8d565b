/*
 * Gives GPU tests one shared device and a fixture around it. The first call to testDevice() builds
 * the instance, device and kernels, or records why it could not, and later calls return that same
 * object. Before each test the fixture fails, skips or resets the shared messages and counts, and
 * afterwards it reads the messages back. Tests move tensors through toDevice and fromDevice, which
 * convert between the tensor's type and the buffer's storage.
 */
#pragma once

// The device the GPU tests run on, made once per test program: the one KAVRO_VULKAN_DEVICE
// names, else the device a run would choose, else a CPU-type device (lavapipe) named by its
// name. The validation layers are always on, and a test fails on any message they send.

#include <runtime/vulkan/ComputeKernels.h>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace StableDiffusion::runtime::vulkan::testing {

// The order of the fields matters: members are destroyed last to first, so the kernels go before
// the device they were built on, and the device before this reference to the instance.
struct TestDevice {
    std::shared_ptr<Instance> instance;
    std::unique_ptr<Device> device;
    std::unique_ptr<ComputeKernels> kernels;
    std::string skipReason;
    std::string failure;  // why the device could not be made: every test fails with it
};

inline TestDevice& testDevice() {
    // Exceptions become a stored failure, since one that escaped would leave the static unmade and
    // every later test would try again.
    static TestDevice made = [] {
        TestDevice t;
        try {
            t.instance = std::make_shared<Instance>(true);
            const char* named = std::getenv("KAVRO_VULKAN_DEVICE");
            std::optional<std::uint32_t> index = chooseDevice(t.instance->devices(), named ? named : "");
            for (const DeviceInfo& d : t.instance->devices())
                if (!index && d.kind == DeviceKind::cpu)
                    index = chooseDevice(t.instance->devices(), d.name);
            if (!index) {
                t.skipReason = "no Vulkan device (scripts/install-deps.sh installs Mesa's lavapipe)";
                return t;
            }
            t.device = std::make_unique<Device>(t.instance, *index);
            t.kernels = std::make_unique<ComputeKernels>(*t.device);
        } catch (const std::exception& e) {
            // When making the kernels throws, the device already exists; dropping both leaves
            // device null, which is what SetUp and TearDown look at.
            t.kernels.reset();
            t.device.reset();
            t.failure = e.what();
        }
        return t;
    }();
    return made;
}

class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestDevice& t = testDevice();
        // Checked before the device, because a failure leaves that null too and would otherwise
        // pass as a skip.
        if (!t.failure.empty())
            FAIL() << t.failure;
        if (!t.device)
            GTEST_SKIP() << t.skipReason;
        t.instance->clearValidationMessages();
        t.device->resetCounts();
    }
    void TearDown() override {
        TestDevice& t = testDevice();
        // TearDown also runs after SetUp has skipped or failed.
        if (!t.device)
            return;
        std::string all;
        for (const std::string& m : t.instance->validationMessages())
            all += m + "\n";
        EXPECT_TRUE(all.empty()) << "validation messages:\n" << all;
    }

    Instance& instance() { return *testDevice().instance; }
    Device& device() { return *testDevice().device; }
    ComputeKernels& kernels() { return *testDevice().kernels; }

    Buffer toDevice(const at::Tensor& t, Storage storage = Storage::float32) { return toDevice(device(), t, storage); }

    static Buffer toDevice(Device& device, const at::Tensor& t, Storage storage = Storage::float32) {
        // The upload takes raw bytes, so a strided or transposed tensor is first laid out row by
        // row. A 2 x 3 tensor gives 24 bytes, or 12 as float16.
        const at::Tensor c = t.contiguous().to(storage == Storage::float16 ? at::kHalf : at::kFloat);
        Buffer b = device.allocate(c.nbytes());
        device.upload(b, std::span<const std::byte>(static_cast<const std::byte*>(c.data_ptr()), c.nbytes()));
        return b;
    }

    at::Tensor fromDevice(const Buffer& b, at::IntArrayRef shape, Storage storage = Storage::float32) {
        return fromDevice(device(), b, shape, storage);
    }

    static at::Tensor fromDevice(Device& device, const Buffer& b, at::IntArrayRef shape, Storage storage = Storage::float32) {
        at::Tensor t = at::empty(shape, storage == Storage::float16 ? at::kHalf : at::kFloat);
        device.download(b, std::span<std::byte>(static_cast<std::byte*>(t.data_ptr()), t.nbytes()));
        return t.to(at::kDouble);
    }

    Buffer outputFor(std::int64_t elements, Storage storage = Storage::float32) {
        return device().allocate(static_cast<std::uint64_t>(elements) * (storage == Storage::float16 ? 2 : 4));
    }
};

// The largest difference relative to the largest expected magnitude.
inline double relativeError(const at::Tensor& got, const at::Tensor& want) {
    // The floor keeps an all-zero expectation from dividing by zero.
    const double scale = std::max(want.abs().max().item<double>(), 1e-30);
    return (got.to(at::kDouble) - want.to(at::kDouble)).abs().max().item<double>() / scale;
}

}  // namespace StableDiffusion::runtime::vulkan::testing
