#pragma once

// One row of the model picker: a catalogue entry with its availability, name, resolution and
// status, the tap that proposes the model (or explains why it cannot be chosen), the model-change
// alert that records the selection and hands the switch to the start-up view, and the notice and
// network-availability popovers. The rules are the pure functions of ModelRowRules; this object
// reads the shared state, keeps the row's own view state and performs the actions. Main thread.

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelInfo.h"
#include "core/preparation/InstalledModelFolder.h"
#include "platform/DeviceProfile.h"
#include "ui/picker/ModelRowRules.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace Kavro {

class GenerationContext;
class GenIsRunning;
class NetworkReachability;
class PipeStates;
class RemoteGenSettings;
class RemoteGenWSocketManager;
class RemoteWorkerSettings;
class Settings;
class WorkerModelManager;

// The shared objects every row reads. All must outlive the rows; a missing one stops the program.
struct ModelRowEnvironment {
    GenerationContext* generation = nullptr;
    PipeStates* pipeStates = nullptr;
    RemoteWorkerSettings* remoteWorkerSettings = nullptr;
    RemoteGenSettings* remoteGenSettings = nullptr;
    RemoteGenWSocketManager* socketManager = nullptr;
    NetworkReachability* reachability = nullptr;
    GenIsRunning* genIsRunning = nullptr;
    const Settings* settings = nullptr;             // the stored selection, in its user defaults
    WorkerModelManager* installedModels = nullptr;  // optional: its rescans redraw the rows
    std::function<ModelListSnapshot()> allModels;
    std::function<bool(const ModelInfo&)> isModelDownloaded;
    // Which variants of the entry are installed; empty: none known, the row names the size of the
    // variant a download would fetch.
    std::function<InstalledVariants(const ModelInfo&)> installedVariants;
    // The size recorded in an installed variant's folder (an import's), which the row names over
    // the catalogue's; empty or none: the catalogue's.
    std::function<std::optional<int>(const ModelInfo&, AttentionVariant)> recordedImageSize;
    // Asks the filtered catalogue to rebuild (FilteredModels.shouldUpdateFilteredModels).
    std::function<void()> requestFilteredModelsUpdate;
    DeviceIdiom idiom = DeviceIdiom::desktop;

    // The app's shared objects.
    static ModelRowEnvironment app(std::function<void()> requestFilteredModelsUpdate);

    ModelRow::RowFacts facts() const;
    // Connects every change of the shared state that a row shows to `changed`.
    void observe(QObject* receiver, const std::function<void()>& changed) const;
};

// What the rows share with the picker's owner: the picker's current choice (a modelVersion), the
// start-up model's id and the root screen state (StartupController::ViewKind values). The owner
// binds them both ways.
class ModelRowBindings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString startupModelId READ startupModelId WRITE setStartupModelId NOTIFY startupModelIdChanged)
    Q_PROPERTY(int currentView READ currentView WRITE setCurrentView NOTIFY currentViewChanged)
public:
    // The root screen state's values.
    enum ViewKind { errorView = 0, switchingModelView = 1, loadingView = 2, textToImageView = 3 };
    Q_ENUM(ViewKind)

    using QObject::QObject;

    const QString& model() const { return model_; }
    void setModel(const QString& value);
    const QString& startupModelId() const { return startupModelId_; }
    void setStartupModelId(const QString& value);
    int currentView() const { return currentView_; }
    void setCurrentView(int value);

signals:
    void modelChanged();
    void startupModelIdChanged();
    void currentViewChanged();

private:
    QString model_;
    QString startupModelId_;
    int currentView_ = loadingView;
};

class ModelRowViewModel : public QObject {
    Q_OBJECT
    // The entry.
    Q_PROPERTY(QString modelId READ modelId CONSTANT)
    Q_PROPERTY(QString modelVersion READ modelVersion CONSTANT)
    Q_PROPERTY(QString modelShortName READ modelShortName CONSTANT)
    // The state tests.
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(bool remoteMode READ remoteMode NOTIFY changed)
    Q_PROPERTY(bool controlsBusy READ controlsBusy NOTIFY changed)
    Q_PROPERTY(bool isActiveModel READ isActiveModel NOTIFY changed)
    // The row's "Delete Model…" (its context menu on the desktop).
    Q_PROPERTY(bool offersDelete READ offersDelete NOTIFY changed)
    // Availability icon and size (local mode).
    Q_PROPERTY(QString symbolName READ symbolName NOTIFY changed)
    Q_PROPERTY(QString symbolColor READ symbolColor NOTIFY changed)
    Q_PROPERTY(double symbolOpacity READ symbolOpacity NOTIFY changed)
    Q_PROPERTY(QString symbolHelp READ symbolHelp NOTIFY changed)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
    // Network badge (remote mode).
    Q_PROPERTY(QString badgeSymbol READ badgeSymbol NOTIFY changed)
    Q_PROPERTY(QString badgeCountText READ badgeCountText NOTIFY changed)
    Q_PROPERTY(QString badgeColor READ badgeColor NOTIFY changed)
    Q_PROPERTY(double badgeOpacity READ badgeOpacity NOTIFY changed)
    Q_PROPERTY(QString badgeHelp READ badgeHelp NOTIFY changed)
    // Name and resolution.
    Q_PROPERTY(QString decoratedName READ decoratedName CONSTANT)
    Q_PROPERTY(bool showsControlNetMark READ showsControlNetMark CONSTANT)
    Q_PROPERTY(QString nameColor READ nameColor NOTIFY changed)
    Q_PROPERTY(double nameOpacity READ nameOpacity NOTIFY changed)
    Q_PROPERTY(double nameOffset READ nameOffset NOTIFY changed)
    Q_PROPERTY(QString resolutionText READ resolutionText NOTIFY changed)
    Q_PROPERTY(double resolutionOpacity READ resolutionOpacity NOTIFY changed)
    // Status indicator.
    Q_PROPERTY(QString indicatorKind READ indicatorKind NOTIFY changed)
    Q_PROPERTY(double indicatorProgress READ indicatorProgress NOTIFY changed)
    Q_PROPERTY(QString indicatorColor READ indicatorColor NOTIFY changed)
    Q_PROPERTY(double indicatorOpacity READ indicatorOpacity NOTIFY changed)
    Q_PROPERTY(QString indicatorHelp READ indicatorHelp NOTIFY changed)
    // Sizes of this device.
    Q_PROPERTY(double iconFontSize READ iconFontSize CONSTANT)
    Q_PROPERTY(double nameFontSize READ nameFontSize CONSTANT)
    Q_PROPERTY(double resolutionFontSize READ resolutionFontSize CONSTANT)
    Q_PROPERTY(double checkFontSize READ checkFontSize CONSTANT)
    Q_PROPERTY(double checkFrame READ checkFrame CONSTANT)
    Q_PROPERTY(double progressBarWidth READ progressBarWidth CONSTANT)
    // The row's own view state.
    Q_PROPERTY(bool isActive READ isActive WRITE setIsActive NOTIFY changed)
    Q_PROPERTY(bool showModelNotInNembaAlert READ showModelNotInNembaAlert WRITE setShowModelNotInNembaAlert NOTIFY changed)
    Q_PROPERTY(bool showDisableModelChangesPopup READ showDisableModelChangesPopup WRITE setShowDisableModelChangesPopup NOTIFY changed)
    Q_PROPERTY(QString modelSwitchWarning READ modelSwitchWarning NOTIFY changed)
    Q_PROPERTY(QString modelSwitchWarningTitle READ modelSwitchWarningTitle NOTIFY changed)
    Q_PROPERTY(bool showsModelChangeAlert READ showsModelChangeAlert NOTIFY changed)
    Q_PROPERTY(QString alertButtonLabel READ alertButtonLabel NOTIFY changed)
    // The notice popover.
    Q_PROPERTY(QString noticeMessage READ noticeMessage NOTIFY changed)
    Q_PROPERTY(bool noticeFixedHeight READ noticeFixedHeight NOTIFY changed)
    Q_PROPERTY(bool noticeShowsRemove READ noticeShowsRemove NOTIFY changed)
    Q_PROPERTY(double noticeOuterMargin READ noticeOuterMargin NOTIFY changed)
    // The network-availability popover.
    Q_PROPERTY(bool popoverOffline READ popoverOffline NOTIFY changed)
    Q_PROPERTY(QString popoverTitle READ popoverTitle NOTIFY changed)
    Q_PROPERTY(QString popoverMessage READ popoverMessage NOTIFY changed)
    Q_PROPERTY(bool popoverShowsConnect READ popoverShowsConnect NOTIFY changed)
    Q_PROPERTY(double popoverMaxWidth READ popoverMaxWidth NOTIFY changed)
    Q_PROPERTY(double popoverHeight READ popoverHeight NOTIFY changed)

public:
    // `activeModelID`: the selected model's id when the list built the row.
    ModelRowViewModel(ModelInfo record, std::shared_ptr<const ModelRowEnvironment> environment, ModelRowBindings& bindings,
                      QString activeModelID, QObject* parent = nullptr);

    const ModelInfo& record() const { return record_; }
    QString modelId() const { return QString::fromStdString(record_.modelId); }
    QString modelVersion() const { return QString::fromStdString(record_.modelVersion); }
    QString modelShortName() const { return QString::fromStdString(record_.modelShortName); }
    const QString& activeModelID() const { return activeModelID_; }
    // The list's redraw with the current selection.
    void setActiveModelID(const QString& id);

    ModelRow::RowFacts facts() const { return environment_->facts(); }
    bool installed() const;
    bool remoteMode() const { return ModelRow::isRemoteMode(facts()); }
    bool controlsBusy() const { return ModelRow::controlsBusy(facts(), record_.modelId); }
    bool isActiveModel() const { return activeModelID_.toStdString() == record_.modelId; }
    // Only a model with a folder here has something to delete; remote mode deletes nothing.
    bool offersDelete() const { return !remoteMode() && installed(); }

    QString symbolName() const { return icon().symbol; }
    QString symbolColor() const { return icon().color; }
    double symbolOpacity() const { return icon().opacity; }
    QString symbolHelp() const { return icon().help; }
    QString sizeText() const { return ModelRow::downloadSizeText(record_, installed()); }
    QString badgeSymbol() const { return badge().look.symbol; }
    QString badgeCountText() const { return badge().countText; }
    QString badgeColor() const { return badge().look.color; }
    double badgeOpacity() const { return badge().look.opacity; }
    QString badgeHelp() const { return badge().look.help; }
    QString decoratedName() const { return ModelRow::decoratedName(modelShortName(), record_).text; }
    bool showsControlNetMark() const { return ModelRow::decoratedName(modelShortName(), record_).controlNetSymbol; }
    QString nameColor() const { return name().color; }
    double nameOpacity() const { return name().opacity; }
    double nameOffset() const { return name().offset; }
    QString resolutionText() const;
    double resolutionOpacity() const { return ModelRow::resolutionOpacity(record_, facts()); }
    QString indicatorKind() const { return ModelRow::indicatorKindName(indicator().kind); }
    double indicatorProgress() const { return indicator().progress; }
    QString indicatorColor() const { return indicator().look.color; }
    double indicatorOpacity() const { return indicator().look.opacity; }
    QString indicatorHelp() const { return indicator().look.help; }
    double iconFontSize() const { return ModelRow::metrics(environment_->idiom).iconFontSize; }
    double nameFontSize() const { return ModelRow::metrics(environment_->idiom).nameFontSize; }
    double resolutionFontSize() const { return ModelRow::metrics(environment_->idiom).resolutionFontSize; }
    double checkFontSize() const { return ModelRow::metrics(environment_->idiom).checkFontSize; }
    double checkFrame() const { return ModelRow::metrics(environment_->idiom).checkFrame; }
    double progressBarWidth() const { return ModelRow::metrics(environment_->idiom).progressBarWidth; }

    bool isActive() const { return isActive_; }
    void setIsActive(bool value);
    bool showModelNotInNembaAlert() const { return showModelNotInNembaAlert_; }
    void setShowModelNotInNembaAlert(bool value);
    bool showDisableModelChangesPopup() const { return showDisableModelChangesPopup_; }
    void setShowDisableModelChangesPopup(bool value);
    const QString& modelSwitchWarning() const { return modelSwitchWarning_; }
    const QString& modelSwitchWarningTitle() const { return modelSwitchWarningTitle_; }
    bool showsModelChangeAlert() const { return showsModelChangeAlert_; }
    QString alertButtonLabel() const;

    QString noticeMessage() const { return notice().message; }
    bool noticeFixedHeight() const { return notice().fixedHeight; }
    bool noticeShowsRemove() const { return notice().showsRemove; }
    double noticeOuterMargin() const { return notice().outerMargin; }

    bool popoverOffline() const { return popover().offline; }
    QString popoverTitle() const { return popover().title; }
    QString popoverMessage() const { return popover().message; }
    bool popoverShowsConnect() const { return popover().showsConnect; }
    double popoverMaxWidth() const { return popover().maxWidth; }
    double popoverHeight() const { return popover().height; }

    // The tap. Returns what it decided; proposing and reconnecting are posted to the main queue.
    ModelRow::SelectAction selectModel();
    Q_INVOKABLE void tapped() { selectModel(); }
    // Makes the row's model the choice and raises the alert unless it is the running model.
    void pickModel();
    void prepareModelChangeAlert(const ModelInfo& entry);
    void composeModelChangeWarning(const ModelInfo& entry);
    // The alert's buttons; either closes the alert.
    Q_INVOKABLE void switchToSelectedModel();
    Q_INVOKABLE void cancelModelChange();
    // Records the entry as the selected model.
    void applyModelSelection(const ModelInfo& entry);
    // The network popover's buttons.
    Q_INVOKABLE void dismissNembaPopover() { setShowModelNotInNembaAlert(false); }
    Q_INVOKABLE void connectAndDismiss();
    // Posts the socket client's connect.
    void reconnectToNetwork();
    // The "Remove" button of the missing-model notice.
    Q_INVOKABLE void removeMissingModel();
    void requestFilteredModelsUpdate();

signals:
    void changed();
    // A selection was stored under "model"; the list redraws with it.
    void selectionStored();

private:
    ModelRow::Look icon() const { return ModelRow::availabilityIcon(record_, installed(), facts()); }
    ModelRow::Badge badge() const { return ModelRow::networkBadge(record_, facts()); }
    ModelRow::NameLook name() const { return ModelRow::nameLook(record_, installed(), isActive_, facts()); }
    ModelRow::Indicator indicator() const;
    ModelRow::Notice notice() const { return ModelRow::busyNotice(record_, installed(), facts()); }
    ModelRow::NembaPopover popover() const { return ModelRow::nembaPopover(facts()); }
    void closeAlert();

    ModelInfo record_;
    std::shared_ptr<const ModelRowEnvironment> environment_;
    QPointer<ModelRowBindings> bindings_;
    QString activeModelID_;
    bool isActive_ = false;
    bool showModelNotInNembaAlert_ = false;
    bool showDisableModelChangesPopup_ = false;
    QString modelSwitchWarning_;
    QString modelSwitchWarningTitle_;
    bool showsModelChangeAlert_ = false;
};

}  // namespace Kavro
