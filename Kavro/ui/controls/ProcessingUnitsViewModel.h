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

}  // namespace ProcessingUnits

class ProcessingUnitsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool offered READ offered CONSTANT)
    Q_PROPERTY(QStringList names READ names CONSTANT)
    Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
    // Beside the option; empty unless the loaded model runs with other units than those chosen.
    Q_PROPERTY(QString nextLoadNote READ nextLoadNote NOTIFY nextLoadNoteChanged)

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
    QString nextLoadNote() const;

signals:
    void selectedIndexChanged();
    void nextLoadNoteChanged();

private:
    Parts parts_;
};

}  // namespace Kavro
