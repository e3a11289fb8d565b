#include "ui/controls/ProcessingUnitsViewModel.h"

#include "core/catalogue/Settings.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"
#include "core/preparation/DeviceChoice.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/kit/PlatformWording.h"

#include <algorithm>

namespace Kavro {

using StableDiffusion::MLComputeUnits;

const std::vector<MLComputeUnits>& ProcessingUnits::choices()
{
    static const std::vector<MLComputeUnits> units = {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU,
                                                      MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::all};
    return units;
}

QString ProcessingUnits::name(MLComputeUnits units)
{
    switch (units) {
    case MLComputeUnits::cpuOnly: return QStringLiteral("CPU Only");
    case MLComputeUnits::cpuAndGPU: return QStringLiteral("CPU, GPU");
    case MLComputeUnits::all: return QStringLiteral("CPU, GPU and Neural Engine");
    case MLComputeUnits::cpuAndNeuralEngine: return QStringLiteral("CPU, Neural Engine");
    }
    return {};
}

bool ProcessingUnits::offered(DeviceIdiom idiom) { return idiom == DeviceIdiom::desktop; }

ProcessingUnits::Float32Products ProcessingUnits::float32Products(bool eightBitProductsRun)
{
    if (eightBitProductsRun)
        return Float32Products::eightBit;
    return StableDiffusion::float32KeepsSixteenBitWeights() ? Float32Products::sixteenBitWeights
                                                            : Float32Products::widenedWeights;
}

QString ProcessingUnits::float32Mode(Float32Products products)
{
    switch (products) {
    case Float32Products::widenedWeights: return QStringLiteral("32-bit");
    case Float32Products::sixteenBitWeights: return QStringLiteral("32-bit with 16-bit weights");
    case Float32Products::eightBit: return QStringLiteral("32-bit with 8-bit products where they stay close");
    }
    return {};
}

QString ProcessingUnits::withoutBFloat16Products(Float32Products products)
{
    return QStringLiteral("this processor has no bfloat16 products: ") + float32Mode(products);
}

namespace {

using StableDiffusion::MLModelPrecision;
using StableDiffusion::precisionFor;

bool runsOtherThanAsked(MLComputeUnits units, bool bfloat16Products)
{
    return precisionFor(units, bfloat16Products) != precisionFor(units, true);
}

}  // namespace

QString ProcessingUnits::entryDetail(MLComputeUnits units, bool bfloat16Products, Float32Products products)
{
    // The choice still picks its packages; only its arithmetic differs here. A choice that runs
    // in 32-bit floats as it asks says so only when 8-bit products take part.
    const bool runsInFloat32 = precisionFor(units, bfloat16Products) == MLModelPrecision::float32;
    const bool saysItsMode = runsOtherThanAsked(units, bfloat16Products)
        || (runsInFloat32 && products == Float32Products::eightBit);
    return saysItsMode ? float32Mode(products) : QString();
}

std::vector<ProcessingUnits::DeviceEntry> ProcessingUnits::deviceEntries(const std::vector<StableDiffusion::ComputeDevice>& devices,
                                                                         const std::string& chosen)
{
    using StableDiffusion::ComputeDeviceKind;
    std::vector<DeviceEntry> entries = {
        {std::string(StableDiffusion::automaticDevice), deviceName(std::string(StableDiffusion::automaticDevice)),
         QStringLiteral("the first GPU whose first result agrees with the CPU's, else the CPU")},
        {std::string(StableDiffusion::cpuDevice), deviceName(std::string(StableDiffusion::cpuDevice)), QString()},
    };
    for (const auto& device : devices) {
        if (device.kind == ComputeDeviceKind::cpu)
            continue;
        QString detail = QString::fromStdString(kindName(device.kind));
        if (device.memoryBytes > 0)
            detail += QStringLiteral(", %1 GB").arg(double(device.memoryBytes) / double(1ull << 30), 0, 'f', 1);
        if (!device.sixteenBitStorage)
            detail += QStringLiteral(", 32-bit kernels only");
        entries.push_back({device.name, QString::fromStdString(device.name), detail});
    }
    if (!lookUpDevice(chosen, devices).found())
        entries.push_back({chosen, QString::fromStdString(chosen),
                           QStringLiteral("not present: the automatic choice loads instead")});
    return entries;
}

QString ProcessingUnits::deviceName(const std::string& device)
{
    if (device == StableDiffusion::automaticDevice)
        return QStringLiteral("Automatic");
    if (device == StableDiffusion::cpuDevice)
        return QStringLiteral("CPU");
    return QString::fromStdString(device);
}

ProcessingUnitsViewModel::ProcessingUnitsViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    Q_ASSERT(parts_.generation && parts_.defaults);
    connect(parts_.generation, &GenerationContext::computeUnitsChanged, this,
            &ProcessingUnitsViewModel::selectedIndexChanged);
    connect(parts_.generation, &GenerationContext::computeUnitsChanged, this,
            &ProcessingUnitsViewModel::nextLoadNoteChanged);
    connect(parts_.generation, &GenerationContext::pipelineChanged, this,
            &ProcessingUnitsViewModel::nextLoadNoteChanged);
    connect(parts_.generation, &GenerationContext::pipelineChanged, this,
            &ProcessingUnitsViewModel::deviceInUseChanged);
    connect(parts_.generation, &GenerationContext::computeDeviceChanged, this, [this] {
        emit devicesChanged();
        emit deviceIndexChanged();
        emit nextLoadNoteChanged();
    });
    // The switch changes what the entries say; the picker keeps the entry in force.
    connect(parts_.generation, &GenerationContext::eightBitProductsChanged, this, [this] {
        emit eightBitProductsChanged();
        emit namesChanged();
        emit selectedIndexChanged();
        emit nextLoadNoteChanged();
    });
}

QString ProcessingUnitsViewModel::nextLoadNote() const
{
    const auto loaded = parts_.generation->loadedPackage();
    if (!offered() || !loaded)
        return {};
    const bool otherUnits = loaded->computeUnits != parts_.generation->computeUnits();
    const bool otherEightBit = eightBitProductsShown() && loaded->eightBitProducts != eightBitProducts();
    const bool otherDevice = loaded->device != deviceToLoad();
    if (!otherUnits && !otherEightBit && !otherDevice)
        return {};
    return QString::fromUtf8(ProcessingUnits::nextLoadNote);
}

ProcessingUnits::Float32Products ProcessingUnitsViewModel::float32Products() const
{
    return ProcessingUnits::float32Products(parts_.cpuRunsEightBitProducts && eightBitProducts());
}

QString ProcessingUnitsViewModel::precisionNote() const
{
    if (!offered())
        return {};
    const MLComputeUnits units = parts_.generation->computeUnits();
    if (!runsOtherThanAsked(units, parts_.bfloat16Products)) {
        // The closed field shows the name alone: what runs beyond it is said here.
        const QString detail = ProcessingUnits::entryDetail(units, parts_.bfloat16Products, float32Products());
        return detail.isEmpty() ? QString() : QStringLiteral("Runs ") + detail + QLatin1Char('.');
    }
    QString note = ProcessingUnits::withoutBFloat16Products(float32Products()) + QLatin1Char('.');
    note[0] = note[0].toUpper();
    return note;
}

QStringList ProcessingUnitsViewModel::names() const
{
    // Only the desktop offers the choice; every model runs on its CPU, so the names say what each
    // choice does there.
    QStringList names;
    for (const MLComputeUnits units : ProcessingUnits::choices())
        names << wordedFor(DeviceIdiom::desktop, ProcessingUnits::name(units));
    return names;
}

QStringList ProcessingUnitsViewModel::details() const
{
    QStringList details;
    for (const MLComputeUnits units : ProcessingUnits::choices())
        details << ProcessingUnits::entryDetail(units, parts_.bfloat16Products, float32Products());
    return details;
}

int ProcessingUnitsViewModel::selectedIndex() const
{
    const auto& choices = ProcessingUnits::choices();
    const auto found = std::find(choices.begin(), choices.end(), parts_.generation->computeUnits());
    return found == choices.end() ? -1 : int(found - choices.begin());
}

void ProcessingUnitsViewModel::setSelectedIndex(int index)
{
    const auto& choices = ProcessingUnits::choices();
    if (!offered() || index < 0 || index >= int(choices.size()) || index == selectedIndex())
        return;
    const MLComputeUnits units = choices[std::size_t(index)];
    parts_.generation->setComputeUnits(units);
    parts_.defaults->set(QLatin1String(Settings::computeUnitsKey), static_cast<std::int64_t>(units));
    consoleLog("Processing units: " + ProcessingUnits::name(units).toStdString());
    if (parts_.notifications)
        parts_.notifications->post(QLatin1String(WorkerModelManager::userComputeUnitsChanged));
}

bool ProcessingUnitsViewModel::eightBitProducts() const { return parts_.generation->eightBitProducts(); }

void ProcessingUnitsViewModel::setEightBitProducts(bool on)
{
    if (!eightBitProductsShown() || on == eightBitProducts())
        return;
    parts_.generation->setEightBitProducts(on);
    parts_.defaults->set(QLatin1String(Settings::eightBitProductsKey), on);
    consoleLog(std::string("8-bit products: ") + (on ? "on" : "off"));
}

std::vector<ProcessingUnits::DeviceEntry> ProcessingUnitsViewModel::deviceEntries() const
{
    return ProcessingUnits::deviceEntries(parts_.devices, parts_.generation->computeDevice());
}

std::string ProcessingUnitsViewModel::deviceToLoad() const
{
    const DeviceLookup found = lookUpDevice(parts_.generation->computeDevice(), parts_.devices);
    return found.found() ? found.device : std::string(StableDiffusion::automaticDevice);
}

bool ProcessingUnitsViewModel::devicesShown() const { return offered() && deviceEntries().size() > 2; }

QStringList ProcessingUnitsViewModel::deviceNames() const
{
    QStringList names;
    for (const auto& entry : deviceEntries())
        names << entry.name;
    return names;
}

QStringList ProcessingUnitsViewModel::deviceDetails() const
{
    QStringList details;
    for (const auto& entry : deviceEntries())
        details << entry.detail;
    return details;
}

int ProcessingUnitsViewModel::deviceIndex() const
{
    const std::string& chosen = parts_.generation->computeDevice();
    const DeviceLookup found = lookUpDevice(chosen, parts_.devices);
    const std::string& wanted = found.found() ? found.device : chosen;
    const auto entries = deviceEntries();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].device == wanted)
            return int(i);
    return -1;
}

void ProcessingUnitsViewModel::setDeviceIndex(int index)
{
    const auto entries = deviceEntries();
    if (!devicesShown() || index < 0 || index >= int(entries.size()) || index == deviceIndex())
        return;
    const std::string& device = entries[std::size_t(index)].device;
    parts_.generation->setComputeDevice(device);
    parts_.defaults->set(QLatin1String(Settings::computeDeviceKey), QString::fromStdString(device));
    consoleLog("Device: " + device);
}

QString ProcessingUnitsViewModel::deviceInUse() const
{
    const auto pipeline = parts_.generation->pipeline();
    if (!offered() || !pipeline || !pipeline->loadedPackage())
        return {};
    return QStringLiteral("The model loaded computes on: ") + ProcessingUnits::deviceName(Kavro::deviceInUse(*pipeline));
}

}  // namespace Kavro
