#include "ui/controls/SafetyFilterViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/catalogue/Settings.h"
#include "core/common/StyledText.h"
#include "platform/MainPoster.h"
#include "platform/OwnerAuthenticator.h"
#include "platform/UserDefaults.h"
#include "ui/controls/HelpContent.h"

namespace Kavro {

QString SafetyFilter::disclaimerMarkdown(const QString& termsAddress)
{
    return QStringLiteral("Please ensure that you are at least\n18 years old and that you agree to the\n**[Kavro Terms & "
                          "Conditions.](%1)**\n\nAdditionally, refrain from exposing unfiltered results to the public. "
                          "Disabling the safe content filter may lead to the display of undesirable content that could "
                          "be disturbing to viewers.")
        .arg(termsAddress);
}

SafetyFilterViewModel::SafetyFilterViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    Q_ASSERT(parts_.generation && parts_.defaults);
    if (parts_.termsAddress.isEmpty())
        parts_.termsAddress = helpLinks().terms.toString();
    ownerPrompt_ = dynamic_cast<QObject*>(parts_.authenticator);
    showNoFilterOptions_ = parts_.defaults->boolForKey(QString::fromUtf8(SafetyFilter::disableSafetyOnStartupKey)).value_or(false);
    lastDisableSafety_ = parts_.generation->disableSafety();
    // The hub notifies every assignment; the group reacts to changes only.
    connect(parts_.generation, &GenerationContext::disableSafetyChanged, this, &SafetyFilterViewModel::onDisableSafetyChanged);
    connect(parts_.generation, &GenerationContext::disableSafetyOnStartupChanged, this, &SafetyFilterViewModel::filterChanged);
}

SafetyFilterViewModel::~SafetyFilterViewModel()
{
    // A prompt still up belongs to this panel; its answer would come to nobody.
    if (authenticationPending_ && parts_.authenticator)
        parts_.authenticator->invalidate();
}

bool SafetyFilterViewModel::filterOn() const { return !parts_.generation->disableSafety(); }
bool SafetyFilterViewModel::filterOnStartup() const { return !parts_.generation->disableSafetyOnStartup(); }

QString SafetyFilterViewModel::disclaimerMessage() const
{
    return StyledText::fromInlineMarkdown(SafetyFilter::disclaimerMarkdown(parts_.termsAddress).toStdString(),
                                          InlineMarkdown::helpText())
        .richText();
}

void SafetyFilterViewModel::authenticateToDisableFilter(bool filterOnValue)
{
    if (filterOnValue) {
        parts_.generation->setDisableSafety(false);
        parts_.generation->setDisableSafetyOnStartup(false);
        return;
    }
    if (authenticationPending_) {
        emit filterChanged();  // the switch shows the state again
        return;
    }
    // No backend, or one that cannot ask: a denial. The filter is never turned off unasked.
    if (!parts_.authenticator || !parts_.authenticator->canEvaluate()) {
        emit filterChanged();
        return;
    }
    setPending(true);
    // The reply may come on any thread; it is handed to the main queue and dropped there when
    // this panel has gone. The guard is made and read on the main thread only.
    parts_.authenticator->evaluate(authenticationReason(), [guard = QPointer<SafetyFilterViewModel>(this)](bool success, const QString&) {
        MainPoster::post(nullptr, [guard, success] {
            if (guard)
                guard->applyAuthenticationReply(success);
        });
    });
    emit filterChanged();  // the switch stays on while the prompt is up
}

void SafetyFilterViewModel::applyAuthenticationReply(bool success)
{
    setPending(false);
    if (success)
        parts_.generation->setDisableSafety(true);
    else
        emit filterChanged();
}

void SafetyFilterViewModel::acceptSafetyDisclaimer()
{
    parts_.defaults->set(QString::fromUtf8(Settings::safetyCheckerDisclaimerKey), true);
    acceptedOver18_ = true;
    updateSafetyDisclaimerFlag();
    emit mustShowSafetyCheckerDisclaimerChanged();  // acceptedOver18 too
}

void SafetyFilterViewModel::revertUnacceptedDisable()
{
    if (acceptedOver18_)
        return;
    parts_.generation->setDisableSafety(false);
    parts_.generation->setDisableSafetyOnStartup(false);
}

void SafetyFilterViewModel::setFilterOnStartup(bool filterOnAtStartup)
{
    parts_.generation->setDisableSafetyOnStartup(!filterOnAtStartup);
}

void SafetyFilterViewModel::onDisableSafetyChanged()
{
    const bool disabled = parts_.generation->disableSafety();
    if (disabled == lastDisableSafety_)
        return;
    lastDisableSafety_ = disabled;
    setShowNoFilterOptions(disabled);
    updateSafetyDisclaimerFlag();
    emit filterChanged();
}

void SafetyFilterViewModel::updateSafetyDisclaimerFlag()
{
    const bool accepted = parts_.defaults->boolForKey(QString::fromUtf8(Settings::safetyCheckerDisclaimerKey)).value_or(false);
    setMustShow(parts_.generation->disableSafety() && !accepted);
}

void SafetyFilterViewModel::setShowNoFilterOptions(bool value)
{
    if (value == showNoFilterOptions_)
        return;
    showNoFilterOptions_ = value;
    emit showNoFilterOptionsChanged();
}

void SafetyFilterViewModel::setMustShow(bool value)
{
    if (value == mustShowSafetyCheckerDisclaimer_)
        return;
    mustShowSafetyCheckerDisclaimer_ = value;
    emit mustShowSafetyCheckerDisclaimerChanged();
}

void SafetyFilterViewModel::setPending(bool value)
{
    if (value == authenticationPending_)
        return;
    authenticationPending_ = value;
    emit authenticationPendingChanged();
}

}  // namespace Kavro
