#pragma once

// The processing-units option of the controls panel, offered on the desktop only: which compute
// units the models run with. The choice is stored under "computeUnits" and applied to the
// generation settings at once, so the model rows follow it (which models can be chosen, the
// variant a download fetches); the installed-model list is told to look again. The model loaded
// keeps the package, precision and size it loaded with: while it was loaded with other units, the
// option says the choice applies the next time a model loads. Phones and tablets keep the units
// they start with. Main thread only.

#include "platform/DeviceProfile.h"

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

// What a choice that asks for mixed precision runs on a processor without bfloat16 products, as
// the runtime runs it there: 32-bit arithmetic, with the weights kept at their stored 16 bits or
// widened whole. The one place that names that mode.
QString modeWithoutBFloat16(bool weightsKeptAt16Bits = StableDiffusion::float32KeepsSixteenBitWeights());
// "this processor has no bfloat16 products: " and that mode.
QString withoutBFloat16Products(bool weightsKeptAt16Bits = StableDiffusion::float32KeepsSixteenBitWeights());

// A choice as the desktop's menu shows it: its name, followed where it asks for mixed precision
// that this processor cannot run by the mode it runs instead.
QString entryName(StableDiffusion::MLComputeUnits units, bool bfloat16Products);

}  // namespace ProcessingUnits

class ProcessingUnitsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool offered READ offered CONSTANT)
    Q_PROPERTY(QStringList names READ names CONSTANT)
    Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
    // Beside the option; empty unless the loaded model runs with other units than those chosen.
    Q_PROPERTY(QString nextLoadNote READ nextLoadNote NOTIFY nextLoadNoteChanged)
    // Under the option while the choice asks for mixed precision this processor cannot run: why,
    // and what runs instead; empty otherwise.
    Q_PROPERTY(QString precisionNote READ precisionNote NOTIFY selectedIndexChanged)

public:
    struct Parts {
        GenerationContext* generation = nullptr;   // required
        UserDefaults* defaults = nullptr;          // required
        NotificationCenter* notifications = nullptr;  // none: nobody is told
        DeviceIdiom idiom = DeviceIdiom::phone;
        // Whether the processor multiplies in bfloat16: what the choices say they run.
        bool bfloat16Products = StableDiffusion::cpuHasNativeBFloat16();
    };

    explicit ProcessingUnitsViewModel(Parts parts, QObject* parent = nullptr);

    bool offered() const { return ProcessingUnits::offered(parts_.idiom); }
    QStringList names() const;
    int selectedIndex() const;
    // A choice other than the units in use: applied, stored and announced. Ignored where the
    // option is not offered.
    void setSelectedIndex(int index);
    QString nextLoadNote() const;
    QString precisionNote() const;

signals:
    void selectedIndexChanged();
    void nextLoadNoteChanged();

private:
    Parts parts_;
};

}  // namespace Kavro
