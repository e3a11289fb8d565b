#pragma once

// The Safe Content Filter group of the controls panel. Turning the filter off asks the owner to
// authenticate; only a successful answer turns it off (a backend that cannot ask counts as a
// denial). The first time the filter is off on an install, the age and terms disclaimer must be
// accepted, or the filter turns itself back on. While the filter is off, a second switch decides
// whether it is on at the next launch. Made anew with each panel; main thread only.

#include <QObject>
#include <QPointer>
#include <QString>

namespace Kavro {

class GenerationContext;
class OwnerAuthenticator;
class UserDefaults;

namespace SafetyFilter {

inline constexpr const char* authenticationReason = "Authenticate to disable the Safe Content Filter";
inline constexpr const char* disclaimerTitle = "Disable Safe Content Filter";
inline constexpr const char* acceptButtonLabel = "I'm over 18 years old and\naccept the Terms & Conditions";
inline constexpr const char* disableSafetyOnStartupKey = "disableSafetyOnStartup";

// The disclaimer's message in inline markdown, with the terms link to `termsAddress`.
QString disclaimerMarkdown(const QString& termsAddress);

}  // namespace SafetyFilter

class SafetyFilterViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool filterOn READ filterOn NOTIFY filterChanged)
    Q_PROPERTY(QString stateWord READ stateWord NOTIFY filterChanged)
    Q_PROPERTY(bool showNoFilterOptions READ showNoFilterOptions NOTIFY showNoFilterOptionsChanged)
    Q_PROPERTY(bool filterOnStartup READ filterOnStartup NOTIFY filterChanged)
    Q_PROPERTY(bool mustShowSafetyCheckerDisclaimer READ mustShowSafetyCheckerDisclaimer NOTIFY mustShowSafetyCheckerDisclaimerChanged)
    Q_PROPERTY(bool acceptedOver18 READ acceptedOver18 NOTIFY mustShowSafetyCheckerDisclaimerChanged)
    Q_PROPERTY(bool authenticationPending READ authenticationPending NOTIFY authenticationPendingChanged)
    // The password dialog's model when the authenticator has one (PamOwnerAuthenticator).
    Q_PROPERTY(QObject* ownerPrompt READ ownerPrompt CONSTANT)
    Q_PROPERTY(QString authenticationReason READ authenticationReason CONSTANT)
    Q_PROPERTY(QString disclaimerTitle READ disclaimerTitle CONSTANT)
    Q_PROPERTY(QString disclaimerMessage READ disclaimerMessage CONSTANT)
    Q_PROPERTY(QString acceptButtonLabel READ acceptButtonLabel CONSTANT)

public:
    struct Parts {
        GenerationContext* generation = nullptr;     // required
        UserDefaults* defaults = nullptr;            // required: the settings' defaults
        OwnerAuthenticator* authenticator = nullptr; // none: every disable is denied
        QString termsAddress;                        // empty: the help links' terms page
    };

    explicit SafetyFilterViewModel(Parts parts, QObject* parent = nullptr);
    ~SafetyFilterViewModel() override;

    bool filterOn() const;
    QString stateWord() const { return filterOn() ? QStringLiteral("ON") : QStringLiteral("OFF"); }
    bool showNoFilterOptions() const { return showNoFilterOptions_; }
    bool filterOnStartup() const;
    bool mustShowSafetyCheckerDisclaimer() const { return mustShowSafetyCheckerDisclaimer_; }
    bool acceptedOver18() const { return acceptedOver18_; }
    bool authenticationPending() const { return authenticationPending_; }
    QObject* ownerPrompt() const { return ownerPrompt_; }
    QString authenticationReason() const { return QString::fromUtf8(SafetyFilter::authenticationReason); }
    QString disclaimerTitle() const { return QString::fromUtf8(SafetyFilter::disclaimerTitle); }
    QString disclaimerMessage() const;  // rich text for a TextEdit
    QString acceptButtonLabel() const { return QString::fromUtf8(SafetyFilter::acceptButtonLabel); }

    // The filter switch, given its new on-state: on at once; off only after authentication.
    Q_INVOKABLE void authenticateToDisableFilter(bool filterOnValue);
    // The authenticator's answer, on the main thread.
    void applyAuthenticationReply(bool success);
    Q_INVOKABLE void acceptSafetyDisclaimer();
    // The disclaimer went away, for whatever reason.
    Q_INVOKABLE void revertUnacceptedDisable();
    // The "Enable filter on startup" switch, given its new on-state.
    Q_INVOKABLE void setFilterOnStartup(bool filterOnAtStartup);

signals:
    void filterChanged();
    void showNoFilterOptionsChanged();
    void mustShowSafetyCheckerDisclaimerChanged();
    void authenticationPendingChanged();

private:
    void onDisableSafetyChanged();
    void updateSafetyDisclaimerFlag();
    void setShowNoFilterOptions(bool value);
    void setMustShow(bool value);
    void setPending(bool value);

    Parts parts_;
    QObject* ownerPrompt_ = nullptr;
    bool lastDisableSafety_ = false;
    bool showNoFilterOptions_ = false;
    bool mustShowSafetyCheckerDisclaimer_ = false;
    bool acceptedOver18_ = false;
    bool authenticationPending_ = false;
};

}  // namespace Kavro
