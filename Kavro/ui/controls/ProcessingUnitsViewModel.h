#pragma once

// The processing-units option of the controls panel, offered on the desktop only: which compute
// units the models run with. The choice is stored under "computeUnits" and applied to the
// generation settings at once, so the model rows follow it (which models can be chosen and the
// size they name); the installed-model list is told to look again, since the folder a model
// installs into depends on the units. Phones and tablets keep the units they start with. Main
// thread only.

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

// The menu's entries, in this order; their names are the ones the model rows' notice uses.
const std::vector<StableDiffusion::MLComputeUnits>& choices();
QString name(StableDiffusion::MLComputeUnits units);
bool offered(DeviceIdiom idiom);

}  // namespace ProcessingUnits

class ProcessingUnitsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool offered READ offered CONSTANT)
    Q_PROPERTY(QStringList names READ names CONSTANT)
    Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)

public:
    struct Parts {
        GenerationContext* generation = nullptr;   // required
        UserDefaults* defaults = nullptr;          // required
        NotificationCenter* notifications = nullptr;  // none: nobody is told
        DeviceIdiom idiom = DeviceIdiom::phone;
    };

    explicit ProcessingUnitsViewModel(Parts parts, QObject* parent = nullptr);

    bool offered() const { return ProcessingUnits::offered(parts_.idiom); }
    QStringList names() const;
    int selectedIndex() const;
    // A choice other than the units in use: applied, stored and announced. Ignored where the
    // option is not offered.
    void setSelectedIndex(int index);

signals:
    void selectedIndexChanged();

private:
    Parts parts_;
};

}  // namespace Kavro
