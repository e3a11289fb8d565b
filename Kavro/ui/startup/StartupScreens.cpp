// What the start-up shows: the screen and sheet for the controller's state, the install-error
// sheet's explanation, and the texts and flags the screens bind to.

#include "ui/startup/StartupController.h"

#include "core/catalogue/Settings.h"
#include "core/common/NumberText.h"
#include "platform/ConsoleLog.h"
#include "platform/ErrorDescription.h"
#include "platform/MainPoster.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/kit/PlatformWording.h"
#include "ui/kit/ViewHelpers.h"

namespace Kavro {

QString StartupScreens::generationDefaultsKind(const ModelInfo& model)
{
    if (model.isSD3 || model.isSD3XL)
        return QStringLiteral("sd3");
    if (model.isXL) {
        if (model.isTurboXL)
            return model.isLCM ? QStringLiteral("sdxl-turbo") : QStringLiteral("sdxl-lightning");
        return model.isLCM ? QStringLiteral("sdxl-lcm") : QStringLiteral("sdxl");
    }
    return model.isLCM ? QStringLiteral("lcm") : QStringLiteral("sd");
}

QString StartupScreens::installErrorExplanation(const std::exception_ptr& error, DeviceIdiom idiom)
{
    const QString description = QString::fromStdString(errorDescription(error));
    const QString retry = wordedFor(idiom, QStringLiteral("\n\nTap the button to try again."));
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const DownloadError& failed) {
        switch (failed.reason()) {
        case DownloadError::Reason::transferFailed:
        case DownloadError::Reason::stalled:
        case DownloadError::Reason::incomplete:
            return wordedFor(idiom, QString::fromLatin1(connectionAdvice));
        default:
            break;
        }
    } catch (const ModelDownloadAddressError&) {
        // The address comes from the environment or the bundled endpoints, read when Kavro starts.
        return description + QStringLiteral(
                   ", so the model cannot be downloaded.\n\nStart Kavro again with KAVRO_MODEL_BASE set to the "
                   "address of the model archives.");
    } catch (const PreparationError& refused) {
        if (refused.reason() == PreparationError::Reason::insecureDownloadAddress)
            return description + QStringLiteral(".\n\nStart Kavro again with an https address in KAVRO_MODEL_BASE.");
    } catch (...) {
    }
    return QStringLiteral("The model could not be installed: ") + description + retry;
}

bool StartupScreens::retryCanSucceed(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ModelDownloadAddressError&) {
        return false;
    } catch (const PreparationError& refused) {
        return refused.reason() != PreparationError::Reason::insecureDownloadAddress;
    } catch (...) {
    }
    return true;
}

bool StartupScreens::isDownloadFailure(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ModelDownloadAddressError&) {
        return true;
    } catch (const DownloadError&) {
        return true;
    } catch (const PreparationError& refused) {
        return refused.reason() == PreparationError::Reason::insecureDownloadAddress;
    } catch (...) {
    }
    return false;
}

StartupController::Screen StartupController::screen() const
{
    switch (currentView_.kind) {
    case ViewKind::loading:
        if (!alredyInsideTextToImageView_)
            return Screen::splash;
        return modelDownloadAccepted_ ? Screen::installing : Screen::firstRun;
    case ViewKind::textToImage:
        return Screen::textToImage;
    case ViewKind::error:
        return Screen::error;
    case ViewKind::switchingModel:
        return Screen::switchingModel;
    }
    return Screen::textToImage;
}

StartupController::Sheet StartupController::sheet() const
{
    switch (screen_) {
    case Screen::installing:
        return Sheet::installProgress;
    case Screen::firstRun:
        return Sheet::initialDownload;
    case Screen::error:
        return Sheet::installError;
    case Screen::splash:
    case Screen::textToImage:
    case Screen::switchingModel:
        break;
    }
    return Sheet::none;
}

void StartupController::updateScreen()
{
    const Screen now = screen();
    if (now != screen_) {
        screen_ = now;
        emit screenChanged();
        emit sheetShownChanged();
        if (rootShown_)
            screenAppeared(now);
    }
    updateErrorExplanation();
}

void StartupController::screenAppeared(Screen shown)
{
    switch (shown) {
    case Screen::splash:
        runAfterDelay(3, [this] { setAlredyInsideTextToImageView(true); });
        return;
    case Screen::installing:
        setAlredyInsideTextToImageView(true);
        return;
    case Screen::firstRun:
        setAlredyInsideTextToImageView(true);
        runAfterDelay(1, [this] { setShowInitialDownloadView(true); });
        return;
    case Screen::error:
        runAfterDelay(2, [this] {
            setShowInitialDownloadView(true);
            setAlredyInsideTextToImageView(true);
        });
        return;
    case Screen::switchingModel:
        // After the empty row has been shown, as its appearance.
        MainPoster::post(this, [this] { switchModel(); });
        return;
    case Screen::textToImage:
        return;
    }
}

// The install-error sheet's explanation recommends the 6-bit build as soon as it is shown,
// unless the start-up model is one already.
void StartupController::updateErrorExplanation()
{
    const bool shown = installErrorSheetShown();
    if (shown == errorExplanationShown_)
        return;
    errorExplanationShown_ = shown;
    if (shown && !startupModel_.quantized) {
        consoleLog("appeared");
        setShowBetterQuantizedAlert(true);
    }
}

void StartupController::setCurrentView(const CurrentView& view)
{
    if (currentView_ == view)
        return;
    currentView_ = view;
    emit currentViewChanged();
    updateScreen();
}

void StartupController::setStartupModel(const ModelInfo& model)
{
    startupModel_ = model;
    emit startupModelChanged();
}

void StartupController::setStartupModelSupportsEncoder(bool value)
{
    if (startupModelSupportsEncoder_ == value)
        return;
    startupModelSupportsEncoder_ = value;
    emit startupModelSupportsEncoderChanged();
}

void StartupController::setModelDownloadAccepted(bool value)
{
    if (modelDownloadAccepted_ == value)
        return;
    modelDownloadAccepted_ = value;
    emit modelDownloadAcceptedChanged();
    updateScreen();
}

void StartupController::setShowInitialDownloadView(bool value)
{
    if (showInitialDownloadView_ == value)
        return;
    showInitialDownloadView_ = value;
    emit showInitialDownloadViewChanged();
    emit sheetShownChanged();
    updateErrorExplanation();
}

void StartupController::setShowMinimumRequirementsAlert(bool value)
{
    if (showMinimumRequirementsAlert_ == value)
        return;
    showMinimumRequirementsAlert_ = value;
    emit showMinimumRequirementsAlertChanged();
}

void StartupController::setShowBetterQuantizedAlert(bool value)
{
    if (showBetterQuantizedAlert_ == value)
        return;
    showBetterQuantizedAlert_ = value;
    emit showBetterQuantizedAlertChanged();
}

QString StartupController::singleModelInstallAlertTitle() const
{
    return QString::fromUtf8(PanelOptions::singleModelInstallAlertTitle);
}

QString StartupController::singleModelInstallAlertMessage() const { return PanelOptions::singleModelInstallAlertMessage(); }

void StartupController::setShowSingleModelInstallAlert(bool value)
{
    if (showSingleModelInstallAlert_ == value)
        return;
    showSingleModelInstallAlert_ = value;
    emit showSingleModelInstallAlertChanged();
}

void StartupController::setAlredyInsideTextToImageView(bool value)
{
    if (alredyInsideTextToImageView_ == value)
        return;
    alredyInsideTextToImageView_ = value;
    emit alredyInsideTextToImageViewChanged();
    updateScreen();
}

QString StartupController::errorExplanationText() const
{
    return parts_.profile.idiom() == DeviceIdiom::desktop ? breakableAddresses(errorExplanation_) : errorExplanation_;
}

QString StartupController::downloadButtonText() const
{
    return QStringLiteral("Download SD Model (") + doubleQText(startupModel_.zipWeight) + QStringLiteral(" GB)");
}

QString StartupController::retryButtonText() const
{
    return QStringLiteral("Retry Download (") + doubleQText(startupModel_.zipWeight) + QStringLiteral(" GB)");
}

QString StartupController::defaultModelNote() const
{
    if (startupModelId_.toStdString() != parts_.settings->defaultModel().modelId)
        return {};
    return QStringLiteral("The default model ") + QString::fromStdString(parts_.settings->model().modelShortName)
         + QStringLiteral(" is exceptional at graphic design and compelling artistic images.")
         + wordedFor(parts_.profile.idiom(),
                     QStringLiteral("\n\nExplore the 'Model' tab for other models with tendencies like photorealistic, "
                                    "fantasy, and architecture."));
}

}  // namespace Kavro
