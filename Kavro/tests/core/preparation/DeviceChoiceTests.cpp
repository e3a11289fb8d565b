// Naming a device: the names the window, the command lines and a stored choice accept, and the
// words that refuse the others.

#include "core/preparation/DeviceChoice.h"

#include <gtest/gtest.h>

namespace {

using StableDiffusion::ComputeDevice;
using StableDiffusion::ComputeDeviceKind;

const std::vector<ComputeDevice>& machine()
{
    static const std::vector<ComputeDevice> devices = {
        {"CPU", ComputeDeviceKind::cpu, 0, false},
        {"AMD Radeon RX 7800 XT (RADV NAVI32)", ComputeDeviceKind::discreteGPU, 16ull << 30, true},
        {"Intel(R) Arc(tm) A770 Graphics (DG2)", ComputeDeviceKind::discreteGPU, 16ull << 30, true},
        {"AMD Radeon 780M (RADV GFX1103_R1)", ComputeDeviceKind::integratedGPU, 2ull << 30, true},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", ComputeDeviceKind::softwareGPU, 0, false},
    };
    return devices;
}

TEST(DeviceChoice, ANameOrAPartOfItPicksOneDeviceAndAnythingElseIsRefusedWithTheList)
{
    struct Case {
        const char* asked;
        const char* device;  // empty: refused
        const char* says = "";
    };
    const Case cases[] = {
        {"auto", "auto"},
        {"AUTO", "auto"},
        {"cpu", "cpu"},
        {"CPU", "cpu", "the CPU entry is the CPU path, not a Vulkan device"},
        {"AMD Radeon RX 7800 XT (RADV NAVI32)", "AMD Radeon RX 7800 XT (RADV NAVI32)"},
        {"7800", "AMD Radeon RX 7800 XT (RADV NAVI32)"},
        {"arc", "Intel(R) Arc(tm) A770 Graphics (DG2)"},
        {"780m", "AMD Radeon 780M (RADV GFX1103_R1)"},
        {"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", "the software device can be named"},
        {"radeon", "", "More than one device is named like \"radeon\""},
        {"NVIDIA", "", "No device is named \"NVIDIA\""},
        {"", "", "No device is named \"\""},
    };
    for (const Case& c : cases) {
        const Kavro::DeviceLookup found = Kavro::lookUpDevice(c.asked, machine());
        EXPECT_EQ(found.device, c.device) << c.asked;
        EXPECT_EQ(found.found(), *c.device != '\0') << c.asked;
        if (!found.found()) {
            EXPECT_NE(found.error.find(c.says), std::string::npos) << found.error;
            EXPECT_NE(found.error.find("The devices: auto, cpu, \"AMD Radeon RX 7800 XT (RADV NAVI32)\" (discrete GPU), "),
                      std::string::npos)
                << found.error;
            EXPECT_NE(found.error.find("\"llvmpipe (LLVM 15.0.6, 256 bits)\" (slow software device"), std::string::npos) << found.error;
        }
    }
    // A whole name wins over the longer names it is part of.
    const std::vector<ComputeDevice> nested = {{"CPU", ComputeDeviceKind::cpu, 0, false},
                                               {"Radeon", ComputeDeviceKind::discreteGPU, 0, true},
                                               {"Radeon Pro", ComputeDeviceKind::discreteGPU, 0, true}};
    EXPECT_EQ(Kavro::lookUpDevice("radeon", nested).device, "Radeon");
    EXPECT_EQ(Kavro::lookUpDevice("pro", nested).device, "Radeon Pro");
    // Without Vulkan: the CPU and the automatic choice only.
    EXPECT_EQ(Kavro::deviceChoices({machine().front()}), "auto, cpu");
}

}  // namespace
