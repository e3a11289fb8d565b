#pragma once

// The device the models compute on, as a person names it: "auto", "cpu", a device's whole name
// or a part of it (any case) that names one device only. The window's Processing Units, the
// command lines' --device and the stored choice all go through here, so each accepts and refuses
// the same names with the same words.

#include <StableDiffusion/ComputeDevices.h>

#include <string>
#include <string_view>
#include <vector>

namespace Kavro {

class Pipeline;

struct DeviceLookup {
    // What `MLModelConfiguration::device` is given: "auto", "cpu" or the device's whole name.
    std::string device;
    // Why the name picks no device (none, or more than one); empty when it picks one.
    std::string error;
    bool found() const { return error.empty(); }
};

// `asked` among `devices` (the CPU entry first, as `computeDevices()` lists them). A whole name
// wins over a part, so a device whose name is contained in another's can still be named.
DeviceLookup lookUpDevice(std::string_view asked, const std::vector<StableDiffusion::ComputeDevice>& devices);

// "auto, cpu, "AMD Radeon RX 7800 XT" (discrete GPU), …": what an error lists.
std::string deviceChoices(const std::vector<StableDiffusion::ComputeDevice>& devices);

// "discrete GPU", "integrated GPU", "slow software device, for tests" …
std::string kindName(StableDiffusion::ComputeDeviceKind kind);

// The device a loaded pipeline computes on ("cpu" or a device's name; the configured "auto" until
// its model has loaded); empty with nothing loaded.
std::string deviceInUse(const Pipeline& pipeline);

}  // namespace Kavro
