#pragma once

// The lower blocks of the controls panel: the Single Model Install switch with its confirmation
// alert, the Remember Last Prompt switch, the FAQ and community link rows, and the closing block
// with the product name, the version line and the terms link. Made anew with each panel; main
// thread only.

#include "core/shell/AppVersion.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace Kavro {

class GenerationContext;
class UserDefaults;

namespace PanelOptions {

inline constexpr const char* deleteOtherModelsBeforeInstallKey = "deleteOtherModelsBeforeInstall";
inline constexpr const char* singleModelInstallAlertTitle = "Enable Single Model Install?";
QString singleModelInstallAlertMessage();

// What the user chose for Single Model Install: on, off, or nothing yet. The panel shows nothing
// chosen as off, and the start-up asks (the alert) before it removes anything while nothing is
// chosen, so the switch never shows ON for removals the user has not agreed to.
enum class SingleModelInstall { notChosen, on, off };
SingleModelInstall singleModelInstallChoice(const UserDefaults& defaults);

// "Version " + version + " (" + build + ")"; a missing value reads as nothing.
QString versionLine(const AppVersion& version);

}  // namespace PanelOptions

class PanelOptionsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool deleteOtherModelsBeforeInstall READ deleteOtherModelsBeforeInstall WRITE setDeleteOtherModelsBeforeInstall NOTIFY deleteOtherModelsBeforeInstallChanged)
    Q_PROPERTY(bool showSingleModelInstallAlert READ showSingleModelInstallAlert NOTIFY showSingleModelInstallAlertChanged)
    Q_PROPERTY(bool rememberLastPrompt READ rememberLastPrompt WRITE setRememberLastPrompt NOTIFY rememberLastPromptChanged)
    Q_PROPERTY(bool promptWeighting READ promptWeighting WRITE setPromptWeighting NOTIFY promptWeightingChanged)
    Q_PROPERTY(QString singleModelInstallSymbol READ singleModelInstallSymbol CONSTANT)
    Q_PROPERTY(QString singleModelInstallAlertTitle READ singleModelInstallAlertTitle CONSTANT)
    Q_PROPERTY(QString singleModelInstallAlertMessage READ singleModelInstallAlertMessage CONSTANT)
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(QUrl termsAddress READ termsAddress CONSTANT)

public:
    struct Parts {
        GenerationContext* generation = nullptr;  // required
        UserDefaults* defaults = nullptr;         // required
        bool isPadIdiom = false;                  // chooses the Single Model Install symbol
        AppVersion version = AppVersion::current();
    };

    explicit PanelOptionsViewModel(Parts parts, QObject* parent = nullptr);

    bool deleteOtherModelsBeforeInstall() const { return deleteOtherModelsBeforeInstall_; }
    // The switch's state; a change runs the switch's change handler.
    void setDeleteOtherModelsBeforeInstall(bool value);
    bool showSingleModelInstallAlert() const { return showSingleModelInstallAlert_; }
    bool rememberLastPrompt() const;
    bool promptWeighting() const;
    void setPromptWeighting(bool value);
    void setRememberLastPrompt(bool value);
    QString singleModelInstallSymbol() const;
    QString singleModelInstallAlertTitle() const { return QString::fromUtf8(PanelOptions::singleModelInstallAlertTitle); }
    QString singleModelInstallAlertMessage() const { return PanelOptions::singleModelInstallAlertMessage(); }
    QString productName() const { return QStringLiteral("Kavro"); }
    QString versionLine() const { return PanelOptions::versionLine(parts_.version); }

    // The alert's buttons: "Enable" and cancel. Either one closes it.
    Q_INVOKABLE void enableSingleModelInstall();
    Q_INVOKABLE void cancelSingleModelInstall();
    // The terms-and-privacy page; the screen opens it through the kit's opener, like the links.
    QUrl termsAddress() const;

signals:
    void deleteOtherModelsBeforeInstallChanged();
    void showSingleModelInstallAlertChanged();
    void rememberLastPromptChanged();
    void promptWeightingChanged();

private:
    void storeDeleteOtherModelsBeforeInstall(bool value);
    void setShowAlert(bool value);

    Parts parts_;
    bool deleteOtherModelsBeforeInstall_ = true;
    bool showSingleModelInstallAlert_ = false;
};

}  // namespace Kavro
