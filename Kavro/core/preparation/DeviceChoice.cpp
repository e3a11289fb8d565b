#include "core/preparation/DeviceChoice.h"

#include "core/common/AsciiText.h"

#include "core/engine/Pipeline.h"

#include <algorithm>
#include <cctype>

namespace Kavro {

using StableDiffusion::ComputeDevice;
using StableDiffusion::ComputeDeviceKind;

namespace {

// What the configuration is given for a device of the list.
std::string configured(const ComputeDevice& device)
{
    return device.kind == ComputeDeviceKind::cpu ? std::string(StableDiffusion::cpuDevice) : device.name;
}

}  // namespace

std::string kindName(ComputeDeviceKind kind)
{
    switch (kind) {
    case ComputeDeviceKind::cpu: return "CPU";
    case ComputeDeviceKind::discreteGPU: return "discrete GPU";
    case ComputeDeviceKind::integratedGPU: return "integrated GPU";
    case ComputeDeviceKind::virtualGPU: return "virtual GPU";
    case ComputeDeviceKind::softwareGPU: return "slow software device, for tests";
    case ComputeDeviceKind::other: break;
    }
    return "other device";
}

std::string deviceChoices(const std::vector<ComputeDevice>& devices)
{
    std::string text = std::string(StableDiffusion::automaticDevice) + ", " + std::string(StableDiffusion::cpuDevice);
    for (const ComputeDevice& device : devices)
        if (device.kind != ComputeDeviceKind::cpu)
            text += ", \"" + device.name + "\" (" + kindName(device.kind) + ")";
    return text;
}

DeviceLookup lookUpDevice(std::string_view asked, const std::vector<ComputeDevice>& devices)
{
    const std::string wanted = asciiLowered(asked);
    if (wanted == StableDiffusion::automaticDevice || wanted == StableDiffusion::cpuDevice)
        return {wanted, {}};
    if (wanted.empty())
        return {{}, "No device is named \"\". The devices: " + deviceChoices(devices) + "."};
    for (const ComputeDevice& device : devices)
        if (asciiLowered(device.name) == wanted)
            return {configured(device), {}};
    std::vector<const ComputeDevice*> matches;
    for (const ComputeDevice& device : devices)
        if (asciiLowered(device.name).find(wanted) != std::string::npos)
            matches.push_back(&device);
    if (matches.size() == 1)
        return {configured(*matches.front()), {}};
    const std::string quoted = "\"" + std::string(asked) + "\"";
    if (matches.empty())
        return {{}, "No device is named " + quoted + ". The devices: " + deviceChoices(devices) + "."};
    return {{}, "More than one device is named like " + quoted + ". The devices: " + deviceChoices(devices) + "."};
}

std::string deviceInUse(const Pipeline& pipeline)
{
    // Where the library settled ("auto" resolved, a GPU that failed its check moved to the CPU);
    // before its model has loaded, the device it was configured with.
    if (const auto library = pipeline.pipeline())
        if (const auto name = library->computeDeviceName())
            return *name == "CPU" ? std::string(StableDiffusion::cpuDevice) : *name;
    const auto& loaded = pipeline.loadedPackage();
    return loaded ? loaded->device : std::string();
}

}  // namespace Kavro
