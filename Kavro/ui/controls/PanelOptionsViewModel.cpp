/*
 * Backs the option switches at the foot of the controls panel and the version and terms texts.
 * Single Model Install is stored in the user defaults with a copy held here, and turning it on
 * takes two steps: the setter only raises the alert, and the alert's answer does the storing. The
 * two prompt switches keep no copy; they read and write the generation context and pass its change
 * signals on.
 */
#include "ui/controls/PanelOptionsViewModel.h"

#include "core/engine/GenerationContext.h"
#include "platform/UserDefaults.h"
#include "ui/controls/HelpContent.h"

namespace Kavro {

QString PanelOptions::singleModelInstallAlertMessage()
{
    return QStringLiteral(
        "This option allows you to optimize storage usage on your device by installing only the selected model. "
        "When this option is turned ON, any existing models on your device will be removed, freeing up valuable "
        "space. You can then install and use one model at a time, ensuring efficient use of your device's storage "
        "resources.\n\nRemember that if you need to switch between different models, you'll need to download the "
        "desired model each time you switch. This process requires an internet connection and may take some time.");
}

PanelOptions::SingleModelInstall PanelOptions::singleModelInstallChoice(const UserDefaults& defaults)
{
    // One key gives three outcomes: true is on, false is off, and no stored Bool is notChosen. A
    // refusal can thus be told from a question not yet answered.
    const auto stored = defaults.boolForKey(QString::fromUtf8(deleteOtherModelsBeforeInstallKey));
    if (!stored)
        return SingleModelInstall::notChosen;
    return *stored ? SingleModelInstall::on : SingleModelInstall::off;
}

// The brackets stay when a part is missing: version 1.2 without a build reads "Version 1.2 ()".
QString PanelOptions::versionLine(const AppVersion& version)
{
    return QStringLiteral("Version ") + version.version.value_or(QString()) + QStringLiteral(" (") +
           version.build.value_or(QString()) + QStringLiteral(")");
}

PanelOptionsViewModel::PanelOptionsViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    // Both pointers must be set: the defaults are read just below, and the prompt getters use the
    // context with no check of their own. Q_ASSERT tests this only in builds with assertions
    // enabled.
    Q_ASSERT(parts_.generation && parts_.defaults);
    // Shown ON only once the user agreed to it (the alert's "Enable" here or at the start-up).
    deleteOtherModelsBeforeInstall_ =
        PanelOptions::singleModelInstallChoice(*parts_.defaults) == PanelOptions::SingleModelInstall::on;
    connect(parts_.generation, &GenerationContext::rememberLastPromptChanged, this,
            &PanelOptionsViewModel::rememberLastPromptChanged);
    connect(parts_.generation, &GenerationContext::promptWeightingChanged, this,
            &PanelOptionsViewModel::promptWeightingChanged);
}

void PanelOptionsViewModel::setDeleteOtherModelsBeforeInstall(bool value)
{
    if (value == deleteOtherModelsBeforeInstall_)
        return;
    // Turning it on asks first, and the switch stays off until the alert's "Enable".
    if (value) {
        // The held flag, the stored value and the change signal are all left alone; only
        // enableSingleModelInstall() stores true.
        setShowAlert(true);
        return;
    }
    storeDeleteOtherModelsBeforeInstall(false);
}

void PanelOptionsViewModel::storeDeleteOtherModelsBeforeInstall(bool value)
{
    // Written before the equality check because not chosen and off both show as false. If nothing
    // is stored and the user cancels, the flag stays false and no signal is sent, but the key now
    // holds false and the choice reads as off.
    parts_.defaults->set(QString::fromUtf8(PanelOptions::deleteOtherModelsBeforeInstallKey), value);
    if (value == deleteOtherModelsBeforeInstall_)
        return;
    deleteOtherModelsBeforeInstall_ = value;
    emit deleteOtherModelsBeforeInstallChanged();
}

void PanelOptionsViewModel::enableSingleModelInstall()
{
    setShowAlert(false);
    storeDeleteOtherModelsBeforeInstall(true);
}

void PanelOptionsViewModel::cancelSingleModelInstall()
{
    setShowAlert(false);
    storeDeleteOtherModelsBeforeInstall(false);
}

bool PanelOptionsViewModel::rememberLastPrompt() const { return parts_.generation->rememberLastPrompt(); }
void PanelOptionsViewModel::setRememberLastPrompt(bool value) { parts_.generation->setRememberLastPrompt(value); }

bool PanelOptionsViewModel::promptWeighting() const { return parts_.generation->promptWeighting(); }
void PanelOptionsViewModel::setPromptWeighting(bool value) { parts_.generation->setPromptWeighting(value); }

QString PanelOptionsViewModel::singleModelInstallSymbol() const
{
    return parts_.isPadIdiom ? QStringLiteral("ipad.and.arrow.forward") : QStringLiteral("iphone.and.arrow.forward");
}

QUrl PanelOptionsViewModel::termsAddress() const { return helpLinks().terms; }

// The alert property is read-only to the view, so the flag changes only here, through the switch
// or the alert's two buttons. A repeated request while the alert is up sends no second signal.
void PanelOptionsViewModel::setShowAlert(bool value)
{
    if (value == showSingleModelInstallAlert_)
        return;
    showSingleModelInstallAlert_ = value;
    emit showSingleModelInstallAlertChanged();
}

}  // namespace Kavro
