// The Vulkan context: which device a run takes, what a device reports, and every fault as an
// error the caller can act on (never a crash), under the validation layers.

#ifdef KAVRO_HAS_VULKAN

#include "VulkanTestDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

using namespace StableDiffusion::runtime::vulkan;
using namespace StableDiffusion::runtime::vulkan::testing;

namespace {

// Only the index, the name and the kind are filled in; the other fields keep their defaults. The
// choice tests below therefore rest on these three values alone, and they need no Vulkan device.
DeviceInfo named(std::uint32_t index, std::string name, DeviceKind kind) {
    DeviceInfo d;
    d.index = index;
    d.name = std::move(name);
    d.kind = kind;
    return d;
}

// The discrete GPU comes last and the CPU-type device first, so a choice made by list order alone
// would fail. "Radeon" stands in two of these names, which the ambiguity test relies on.
const std::vector<DeviceInfo> desktop = {named(0, "llvmpipe (LLVM 15.0.6, 256 bits)", DeviceKind::cpu),
                                         named(1, "AMD Radeon 780M", DeviceKind::integratedGPU),
                                         named(2, "AMD Radeon RX 7800 XT", DeviceKind::discreteGPU)};
const std::vector<DeviceInfo> laptop = {named(0, "llvmpipe (LLVM 15.0.6, 256 bits)", DeviceKind::cpu),
                                        named(1, "Intel(R) Graphics (RPL-P)", DeviceKind::integratedGPU)};
const std::vector<DeviceInfo> softwareOnly = {named(0, "llvmpipe (LLVM 15.0.6, 256 bits)", DeviceKind::cpu),
                                              named(1, "Virtio GPU", DeviceKind::virtualGPU)};

}  // namespace

TEST(VulkanDeviceChoice, DefaultsToAGPUAndTakesAnyDeviceByName) {
    struct Case {
        const std::vector<DeviceInfo>* devices;
        const char* name;
        // Empty means that no device is chosen. Index 0 is a real answer (llvmpipe by name), so
        // the two must stay distinct, and comparing optionals checks both presence and value.
        std::optional<std::uint32_t> chosen;
        const char* why;
    } cases[] = {
        {&desktop, "", 2, "a discrete GPU before an integrated one, whatever the order"},
        {&laptop, "", 1, "an integrated GPU where there is no discrete one"},
        {&softwareOnly, "", std::nullopt, "lavapipe and virtual GPUs are never taken by themselves"},
        {&desktop, "llvmpipe", 0, "lavapipe when named"},
        {&desktop, "AMD Radeon 780M", 1, "an exact name"},
        {&desktop, "radeon rx", 2, "part of a name, in any case"},
        {&softwareOnly, "virtio", 1, "a virtual GPU when named"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseDevice(*c.devices, c.name), c.chosen) << c.why;
}

TEST(VulkanDeviceChoice, AnUnknownOrAmbiguousNameIsAnError) {
    // The first name is part of two desktop names and the second is part of none, so the loop
    // covers both ways a name can fail to settle on one device.
    for (const char* name : {"Radeon", "Intel Arc A770"}) {
        try {
            chooseDevice(desktop, name);
            // Records the failure without leaving the loop, so the second name is still tried. An
            // exception of another type is not caught here and fails the test by itself.
            ADD_FAILURE() << name << " chose a device";
        } catch (const VulkanError& e) {
            EXPECT_EQ(e.fault(), VulkanFault::unavailable);
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(VulkanFaults, DriverResultsMapToFaultsACallerCanActOn) {
    struct Case {
        VkResult result;
        VulkanFault fault;
    } cases[] = {
        {VK_ERROR_DEVICE_LOST, VulkanFault::deviceLost},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, VulkanFault::outOfMemory},
        {VK_ERROR_OUT_OF_HOST_MEMORY, VulkanFault::outOfMemory},
        {VK_ERROR_OUT_OF_POOL_MEMORY, VulkanFault::outOfMemory},
        {VK_ERROR_FEATURE_NOT_PRESENT, VulkanFault::missingFeature},
        {VK_ERROR_EXTENSION_NOT_PRESENT, VulkanFault::missingFeature},
        {VK_ERROR_INCOMPATIBLE_DRIVER, VulkanFault::unavailable},
        {VK_ERROR_UNKNOWN, VulkanFault::driver},
    };
    // Each result goes through the bare mapping and then through check, which must throw with that
    // same fault and name the call that failed, since the result code alone does not say where it
    // arose.
    for (const Case& c : cases) {
        EXPECT_EQ(faultOf(c.result), c.fault) << c.result;
        try {
            check(c.result, "vkSomething");
            ADD_FAILURE() << c.result << " passed";
        } catch (const VulkanError& e) {
            EXPECT_EQ(e.fault(), c.fault);
            EXPECT_NE(std::string(e.what()).find("vkSomething"), std::string::npos);
        }
    }
    EXPECT_NO_THROW(check(VK_SUCCESS, "vkSomething"));
    // VK_INCOMPLETE is a positive status and not an error: a list was cut short to fit the
    // caller's array. Treating every result other than VK_SUCCESS as a fault would break this.
    EXPECT_NO_THROW(check(VK_INCOMPLETE, "vkSomething"));
}

using VulkanContext = VulkanTest;

TEST_F(VulkanContext, ReportsWhatTheDeviceOffers) {
    const DeviceInfo& info = device().info();
    EXPECT_FALSE(info.name.empty());
    EXPECT_GT(info.subgroupSize, 0u);
    EXPECT_GE(info.sharedMemoryBytes, 16384u);  // Vulkan's guaranteed minimum
    EXPECT_GE(info.maxWorkgroupInvocations, 128u);
    // 1u << 27 is 134,217,728 bytes (128 MiB), and the 1u << 30 below is 1 GiB. They are lower
    // bounds that a conforming device meets, so a smaller figure points to a limit read wrongly.
    EXPECT_GE(info.maxStorageBufferRange, 1u << 27);
    EXPECT_GE(info.maxMemoryAllocationSize, 1u << 30);
    EXPECT_GT(info.deviceLocalBytes, 0u);
    // On a CPU-type device, the default choice must be empty or another index. Where software is
    // all there is, it is empty; beside a real GPU it may hold that GPU's index.
    if (info.kind == DeviceKind::cpu) {
        // Never the default, yet what the tests run on.
        const auto chosen = chooseDevice(instance().devices());
        EXPECT_TRUE(!chosen || *chosen != info.index);
    }
    EXPECT_EQ(device().has16BitStorage(), info.storage16Bit);
}

TEST_F(VulkanContext, BuffersBeyondTheDevicesLimitsAreRefusedAndTheLargestWorks) {
    const DeviceInfo& info = device().info();
    // One buffer has to satisfy both limits, so the smaller one rules. With a range of 2^27 and an
    // allocation size of 2^30, the largest buffer is 134,217,728 bytes, and one byte more must be
    // refused.
    const std::uint64_t largest = std::min(info.maxStorageBufferRange, info.maxMemoryAllocationSize);
    try {
        device().allocate(largest + 1);
        ADD_FAILURE() << "a buffer beyond the device's limits was made";
    } catch (const VulkanError& e) {
        EXPECT_EQ(e.fault(), VulkanFault::tooLarge) << e.what();
    }
    // The threshold is 256 MiB. The refusal has already been checked by this point, so a device
    // with larger limits skips only the part that really allocates and touches the memory.
    if (largest > (1ull << 28))
        GTEST_SKIP() << "the largest buffer is " << largest << " bytes: too large to fill here";
    Buffer buffer = device().allocate(largest);
    const float last[] = {1.5f, -2.0f};
    // Two floats take 8 bytes, so an offset of largest - 8 puts their last byte on the buffer's
    // last byte. This shows that the whole size is usable.
    device().upload(buffer, std::as_bytes(std::span(last)), largest - sizeof last);
    float back[2] = {};
    device().download(buffer, std::as_writable_bytes(std::span(back)), largest - sizeof back);
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -2.0f);
    // The same 8 bytes at largest - 4 would run 4 bytes past the end, so the upload must throw
    // instead of writing part of them.
    EXPECT_THROW(device().upload(buffer, std::as_bytes(std::span(last)), largest - 4), VulkanError);
}

TEST_F(VulkanContext, AKernelRefusesBuffersSmallerThanItsShape) {
    // The inputs hold six floats (24 bytes) and the output five (20 bytes), so only the output is
    // too small, and the error must name it.
    Buffer a = device().allocate(4 * 6), b = device().allocate(4 * 6), small = device().allocate(4 * 5);
    Batch batch(device());
    try {
        kernels().add(batch, a, b, small, 6, 1, 6);
        ADD_FAILURE() << "an output of five values took six";
    } catch (const VulkanError& e) {
        EXPECT_EQ(e.fault(), VulkanFault::tooLarge);
        EXPECT_NE(std::string(e.what()).find("output"), std::string::npos) << e.what();
    }
    // The batch is never run: the refusal comes while the kernel is being recorded, and no
    // dispatch may have been counted by then.
    EXPECT_TRUE(device().counts().empty()) << "nothing was dispatched";
}

TEST_F(VulkanContext, WithoutSixteenBitStorageTheHalfKernelsAreRefusedAndTheFullOnesRun) {
    // A second device on the same hardware with 16-bit storage turned off, so the refusal is
    // tested even where the hardware offers it.
    Device plain(testDevice().instance, device().info().index, DeviceOptions{.allow16BitStorage = false});
    ComputeKernels onPlain(plain);
    EXPECT_FALSE(plain.has16BitStorage());
    const at::Tensor a = at::rand({3, 5}), b = at::rand({5, 4});
    Buffer da = toDevice(plain, a), db = toDevice(plain, b), out = plain.allocate(4 * 12);
    Batch batch(plain);
    try {
        onPlain.matmul(batch, da, db, nullptr, out, {.M = 3, .N = 4, .K = 5}, Storage::float16);
        ADD_FAILURE() << "a 16-bit kernel ran without 16-bit storage";
    } catch (const VulkanError& e) {
        EXPECT_EQ(e.fault(), VulkanFault::missingFeature);
        EXPECT_NE(std::string(e.what()).find("16-bit"), std::string::npos) << e.what();
    }
    // The same batch is used again after the refusal, so a refused kernel must leave nothing
    // behind that spoils later recording. The output is 3 x 4 floats, hence the 4 * 12 bytes
    // above.
    onPlain.matmul(batch, da, db, nullptr, out, {.M = 3, .N = 4, .K = 5});
    batch.run();
    EXPECT_LT(relativeError(fromDevice(plain, out, {3, 4}), at::mm(a.to(at::kDouble), b.to(at::kDouble))), 1e-5);
}

TEST_F(VulkanContext, ShaderStatisticsAreKeptWhereTheDriverOffersThem) {
    // RADV reports registers and spills (its null device for any AMD GPU); lavapipe keeps none,
    // and asking for them must not stop it from running.
    Device asking(testDevice().instance, device().info().index, DeviceOptions{.shaderStatistics = true});
    ComputeKernels onAsking(asking);
    const at::Tensor a = at::rand({2, 3}), b = at::rand({3, 2});
    Buffer da = toDevice(asking, a), db = toDevice(asking, b), out = asking.allocate(4 * 4);
    Batch batch(asking);
    onAsking.matmul(batch, da, db, nullptr, out, {.M = 2, .N = 2, .K = 3});
    batch.run();
    EXPECT_LT(relativeError(fromDevice(asking, out, {2, 2}), at::mm(a.to(at::kDouble), b.to(at::kDouble))), 1e-5);
    const Kernel& kernel = asking.kernel({"matmul_f32", {64, 64, 16, 4, 4, 256}, 5, 128, false});
    const auto statistics = asking.shaderStatistics(kernel);
    // Holds on both sorts of driver: statistics must be there if the device says it keeps them,
    // and must be empty if it does not.
    EXPECT_EQ(statistics.empty(), !asking.keepsShaderStatistics());
    for (const auto& executable : statistics)
        EXPECT_FALSE(executable.empty());
    // Opened without the option, so statistics must be empty even on a driver that could give
    // them.
    Device plain(testDevice().instance, device().info().index);
    EXPECT_TRUE(plain.shaderStatistics(plain.kernel({"concat_f32", {256}, 3, 12, false})).empty());
}

TEST_F(VulkanContext, StagedTransfersCarryDataBothWaysAroundADispatch) {
    Device staged(testDevice().instance, device().info().index, DeviceOptions{.stagedTransfers = true});
    ComputeKernels onStaged(staged);
    const at::Tensor a = at::randn({1000}), b = at::randn({1000});
    Buffer da = toDevice(staged, a), db = toDevice(staged, b), out = staged.allocate(4 * 1000);
    // A part at an offset, then the whole.
    const float patch[] = {7.0f, 8.0f};
    // Byte offset 2000 is element 500, so only elements 500 and 501 change. The other 998 must
    // keep the values of the first upload, which the comparison over the whole output checks.
    staged.upload(da, std::as_bytes(std::span(patch)), 4 * 500);
    Batch batch(staged);
    onStaged.add(batch, da, db, out, 1000, 1, 1000);
    batch.run();
    at::Tensor expected = a.clone();
    expected[500] = 7.0f;
    expected[501] = 8.0f;
    expected += b;
    EXPECT_LT(relativeError(fromDevice(staged, out, {1000}), expected), 1e-6);
    float back[2];
    // A read at an offset: 8 bytes from byte 2000 give elements 500 and 501, of which the first
    // must be the patched 7 plus b's value there.
    staged.download(out, std::as_writable_bytes(std::span(back)), 4 * 500);
    EXPECT_FLOAT_EQ(back[0], 7.0f + b[500].item<float>());
}

TEST_F(VulkanContext, ALostDeviceRefusesFurtherWorkAndTheNextJobRunsOnOneMadeAgain) {
    // A device of the test's own, because being lost is lasting and would spoil the fixture's
    // device for other work.
    Device doomed(testDevice().instance, device().info().index);
    // Declared after the device and so destroyed before it, which means that a buffer is also
    // released while its device counts as lost.
    Buffer kept = doomed.allocate(64);
    // The loss is simulated by handing the result code to checkResult; no submission really fails.
    // It must both throw and mark the device as lost.
    EXPECT_THROW(doomed.checkResult(VK_ERROR_DEVICE_LOST, "vkQueueSubmit"), VulkanError);
    EXPECT_TRUE(doomed.lost());
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have two
    // different types, and the braced list needs a single one.
    for (auto attempt : {+[](Device& d) { d.allocate(64); }, +[](Device& d) { Batch b(d); }}) {
        try {
            attempt(doomed);
            ADD_FAILURE() << "a lost device took work";
        } catch (const VulkanError& e) {
            EXPECT_EQ(e.fault(), VulkanFault::deviceLost);
            EXPECT_NE(std::string(e.what()).find("lost"), std::string::npos) << e.what();
        }
    }
    // The next job runs on the device made again from the same instance.
    Device remade(testDevice().instance, device().info().index);
    ComputeKernels onRemade(remade);
    const at::Tensor x = at::randn({10});
    Buffer dx = toDevice(remade, x), out = remade.allocate(40);
    Batch batch(remade);
    onRemade.silu(batch, dx, out, 10);
    batch.run();
    EXPECT_LT(relativeError(fromDevice(remade, out, {10}), at::silu(x.to(at::kDouble))), 1e-6);
}

TEST_F(VulkanContext, TheValidationLayersReportMisuse) {
    ASSERT_TRUE(instance().validating());
    // A buffer of no bytes is invalid usage: the layers must say so, or the other tests prove nothing.
    VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    create.size = 0;
    create.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // A driver may still create the buffer despite the misuse, so a handle that comes back is
    // destroyed. What counts is the message, not the result.
    if (vkCreateBuffer(device().handle(), &create, nullptr, &buffer) == VK_SUCCESS && buffer)
        vkDestroyBuffer(device().handle(), buffer, nullptr);
    EXPECT_FALSE(instance().validationMessages().empty());
    // The message was provoked on purpose; it is cleared so that it is not taken for a fault of
    // other work on this instance.
    instance().clearValidationMessages();
}

#endif
