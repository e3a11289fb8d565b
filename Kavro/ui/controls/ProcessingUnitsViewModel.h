#pragma once

// The processing-units option of the controls panel, offered on the desktop only: which compute
// units the models run with. The choice is stored under "computeUnits" and applied to the
// generation settings at once, so the model rows follow it (which models can be chosen, the
// variant a download fetches); the installed-model list is told to look again. The model loaded
// keeps the package, precision and size it loaded with: while it was loaded with other units, the
// option says the choice applies the next time a model loads. Phones and tablets keep the units
// they start with. Where the processor has byte products the option also has a switch for 8-bit
// products, stored under "eightBitProducts" and applied, like the units, with the next load.
// Where Vulkan finds a device, a second picker chooses where the models compute: automatically,
// the CPU, or each device by its name; stored under "computeDevice" and applied with the next load.
// A stored device no longer present stays chosen (for its return) while the automatic choice loads.
// Main thread only.

#include "platform/DeviceProfile.h"

#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/MLModel.h>

#include <QObject>
#include <QString>
#include <QStringList>

namespace Kavro {

class GenerationContext;
class NotificationCenter;
class UserDefaults;

namespace ProcessingUnits {

inline constexpr const char* nextLoadNote = "Applies the next time a model loads.";

// The menu's entries, in this order; their names are the ones the model rows' notice uses.
const std::vector<StableDiffusion::MLComputeUnits>& choices();
QString name(StableDiffusion::MLComputeUnits units);
bool offered(DeviceIdiom idiom);

// How a model running in 32-bit floats does its large products, as the runtime runs them: with
// the weights widened whole at load, with the weights kept at their stored 16 bits, or in 8 bits
// where that stays close to 32-bit floats.
enum class Float32Products { widenedWeights, sixteenBitWeights, eightBit };
// With 8-bit products allowed and run by this processor, `eightBit`; otherwise what the runtime
// does with the weights.
Float32Products float32Products(bool eightBitProductsRun);
// The one place that names those modes ("32-bit with 16-bit weights" ...).
QString float32Mode(Float32Products products);
// "this processor has no bfloat16 products: " and that mode.
QString withoutBFloat16Products(Float32Products products);

// What a choice runs, as the desktop's menu says it under the choice's name: the mode it runs where
// it runs in 32-bit floats other than as it asks (mixed precision on a processor without bfloat16
// products) or with 8-bit products; empty where it runs as its name says.
QString entryDetail(StableDiffusion::MLComputeUnits units, bool bfloat16Products, Float32Products products);

// One entry of the device picker.
struct DeviceEntry {
    // What is stored and configured: "auto", "cpu" or a device's whole name.
    std::string device;
    QString name;
    // Under the name in the open list: what kind of device, its memory, what it lacks.
    QString detail;
};
// "Automatic", "CPU", then every other device of `devices` in their order; `chosen` (as stored)
// last where it names none of them.
std::vector<DeviceEntry> deviceEntries(const std::vector<StableDiffusion::ComputeDevice>& devices, const std::string& chosen);
// How an entry's configured device reads ("Automatic", "CPU", the name).
QString deviceName(const std::string& device);

}  // namespace ProcessingUnits

class ProcessingUnitsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool offered READ offered CONSTANT)
    // The choices' short names, and for each what it runs on this processor (empty where it runs as
    // its name says): the menu shows the detail under the name, the closed field the name alone.
    Q_PROPERTY(QStringList names READ names NOTIFY namesChanged)
    Q_PROPERTY(QStringList details READ details NOTIFY namesChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
    // Beside the option; empty unless the loaded model runs with other units than those chosen.
    Q_PROPERTY(QString nextLoadNote READ nextLoadNote NOTIFY nextLoadNoteChanged)
    // Under the option while the choice asks for mixed precision this processor cannot run: why,
    // and what runs instead; while it runs 32-bit floats with 8-bit products, that; empty otherwise.
    Q_PROPERTY(QString precisionNote READ precisionNote NOTIFY selectedIndexChanged)
    // The 8-bit products switch: shown where the option is offered and the processor runs them.
    Q_PROPERTY(bool eightBitProductsShown READ eightBitProductsShown CONSTANT)
    Q_PROPERTY(bool eightBitProducts READ eightBitProducts WRITE setEightBitProducts NOTIFY eightBitProductsChanged)
    // The device picker: shown where the option is offered and Vulkan found a device (or the
    // stored choice names one).
    Q_PROPERTY(bool devicesShown READ devicesShown NOTIFY devicesChanged)
    Q_PROPERTY(QStringList deviceNames READ deviceNames NOTIFY devicesChanged)
    Q_PROPERTY(QStringList deviceDetails READ deviceDetails NOTIFY devicesChanged)
    Q_PROPERTY(int deviceIndex READ deviceIndex WRITE setDeviceIndex NOTIFY deviceIndexChanged)
    // Under the device picker: the device the loaded model computes on; empty with none loaded.
    Q_PROPERTY(QString deviceInUse READ deviceInUse NOTIFY deviceInUseChanged)

public:
    struct Parts {
        GenerationContext* generation = nullptr;   // required
        UserDefaults* defaults = nullptr;          // required
        NotificationCenter* notifications = nullptr;  // none: nobody is told
        DeviceIdiom idiom = DeviceIdiom::phone;
        // Whether the processor multiplies in bfloat16: what the choices say they run.
        bool bfloat16Products = StableDiffusion::cpuHasNativeBFloat16();
        // Whether the processor runs 8-bit products: whether the switch is shown.
        bool cpuRunsEightBitProducts = StableDiffusion::cpuRunsEightBitProducts();
        // The devices as `computeDevices()` lists them (the CPU first); empty: the CPU alone.
        std::vector<StableDiffusion::ComputeDevice> devices = {};
    };

    explicit ProcessingUnitsViewModel(Parts parts, QObject* parent = nullptr);

    bool offered() const { return ProcessingUnits::offered(parts_.idiom); }
    QStringList names() const;
    QStringList details() const;
    int selectedIndex() const;
    // A choice other than the units in use: applied, stored and announced. Ignored where the
    // option is not offered.
    void setSelectedIndex(int index);
    QString nextLoadNote() const;
    QString precisionNote() const;
    bool eightBitProductsShown() const { return offered() && parts_.cpuRunsEightBitProducts; }
    bool eightBitProducts() const;
    // A change of the switch: applied, stored and logged. Ignored where the switch is not shown.
    void setEightBitProducts(bool on);
    bool devicesShown() const;
    QStringList deviceNames() const;
    QStringList deviceDetails() const;
    int deviceIndex() const;
    // Another entry: applied to the next load, stored and logged. Ignored where not shown.
    void setDeviceIndex(int index);
    QString deviceInUse() const;

signals:
    void namesChanged();
    void selectedIndexChanged();
    void nextLoadNoteChanged();
    void eightBitProductsChanged();
    void devicesChanged();
    void deviceIndexChanged();
    void deviceInUseChanged();

private:
    ProcessingUnits::Float32Products float32Products() const;
    std::vector<ProcessingUnits::DeviceEntry> deviceEntries() const;
    // What the next load computes on: the choice where it names a device, else "auto".
    std::string deviceToLoad() const;

    Parts parts_;
};

}  // namespace Kavro
