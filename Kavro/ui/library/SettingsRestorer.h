#pragma once

// Copying a library sample's settings into the current generation settings: all at once
// (restoreAllSettings), which also makes the sample the main screen's current result, or one
// setting at a time through the nine rows of the restore popup. Restoring never selects a model
// or changes the compute units; when the sample was made with another model, or on other compute
// units, restore-all raises `showImageHasDifferentModelAlert` instead.
//
// One restorer serves one grid cell. It reads the cell's item and loaded thumbnail and closes the
// cell's sheet after a restore-all (phone and tablet only). Everything runs on the main thread.

#include "core/shell/GalleryItem.h"
#include "core/engine/GenerationEnums.h"
#include "core/common/ImageHandle.h"
#include "core/catalogue/ModelCatalogue.h"
#include "core/recipes/RecipeApplication.h"

#include <QAbstractListModel>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace Kavro {

class AnimationBatch;
class AppServices;
class BatchResults;
class CanvasResults;
class GenIsRunning;
class GenerationContext;
class ImageSlots;
class ItemViewModel;
class JobSettings;
class LastGeneration;
class ModelsGridItemViewModel;
class RemoteWorkerSettings;
class ToolState;

namespace SettingsRestore {

// The name a compute-unit value goes by in a saved item's `processing`; empty outside 0...3.
QString computeUnitsDisplayName(int computeUnits);

// A stored display name, matched exactly against the cases' raw values; nothing when absent or
// unknown.
std::optional<StableDiffusionScheduler> schedulerNamed(const std::optional<QString>& name);
std::optional<TimeStepSpacing> spacingNamed(const std::optional<QString>& name);

// The prompt the run would have used: the prompt alone with no style, else "prompt, style".
QString fullPrompt(const QString& prompt, const QString& stylePrompt);

// Seconds truncated toward zero. A value that is not finite or lies outside the 64-bit range
// records 0 (the conversion would be undefined).
qint64 dateSavedSeconds(double dateSaved);

}  // namespace SettingsRestore

// One setting row of the popup, as drawn now.
struct SettingRow {
    enum class Kind { prompt, style, avoid, seed, steps, guidance, scheduler, timeSpacing, model };

    Kind kind;
    QString symbol;
    QString label;
    int gapWidth = 0;       // a clear gap between label and value; 0: none
    QString valueText;
    bool promptStyle = false;  // primary colour at 0.75, selectable; else secondary colour
    bool hasButton = true;     // the Model row has a spacer instead
    bool alreadyEqual = false;  // the setting already holds the sample's value
    bool buttonEnabled = true;
    double buttonOpacity = 1;

    QString buttonSymbol() const { return alreadyEqual ? QStringLiteral("checkmark") : QStringLiteral("arrow.counterclockwise"); }
};

class SettingsRestorer;

// The nine rows as a list for QML; it follows the settings, the worker mode and the item.
class SettingRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        SymbolRole = Qt::UserRole + 1,
        LabelRole,
        GapWidthRole,
        ValueTextRole,
        PromptStyleRole,
        HasButtonRole,
        AlreadyEqualRole,
        ButtonSymbolRole,
        ButtonEnabledRole,
        ButtonOpacityRole,
    };

    explicit SettingRowsModel(SettingsRestorer& restorer);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Redraws every row (their values all depend on one item and a few settings).
    void refresh();

private:
    SettingsRestorer& restorer_;
    std::vector<SettingRow> rows_;
};

class SettingsRestorer : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("core/engine/ResultStores.h")
    Q_MOC_INCLUDE("ui/library/ModelsGalleryViewModel.h")
    Q_MOC_INCLUDE("ui/library/ModelsGridItemViewModel.h")
    Q_PROPERTY(Kavro::ModelsGridItemViewModel* cell READ cell WRITE setCell NOTIFY cellChanged)
    Q_PROPERTY(Kavro::AnimationBatch* animationBatch READ animationBatch WRITE setAnimationBatch NOTIFY animationBatchChanged)
    Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
    Q_PROPERTY(bool restoreAllBlocked READ restoreAllBlocked NOTIFY restoreAllBlockedChanged)
    Q_PROPERTY(double restoreAllOpacity READ restoreAllOpacity NOTIFY restoreAllBlockedChanged)
    Q_PROPERTY(bool showImageHasDifferentModelAlert READ showImageHasDifferentModelAlert
                   NOTIFY showImageHasDifferentModelAlertChanged)
    // Sizes and texts of the profile: Mac values on the desktop, the others elsewhere.
    Q_PROPERTY(bool isMacCatalystApp READ isMacCatalystApp CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(double titleSize READ titleSize CONSTANT)
    Q_PROPERTY(double textSize READ textSize CONSTANT)
    Q_PROPERTY(double buttonSide READ buttonSide CONSTANT)
    Q_PROPERTY(double buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(double rowSymbolSize READ rowSymbolSize CONSTANT)
    Q_PROPERTY(double panelSpacing READ panelSpacing CONSTANT)
    Q_PROPERTY(double panelPadding READ panelPadding CONSTANT)

public:
    // The services a restore reads and writes. Null pointers are skipped (tests leave out what
    // they do not look at); the app passes them all.
    struct Parts {
        GenerationContext* generation = nullptr;
        LastGeneration* lastGeneration = nullptr;
        ImageSlots* imageSlots = nullptr;
        BatchResults* batchResults = nullptr;
        JobSettings* jobSettings = nullptr;
        ToolState* toolState = nullptr;
        CanvasResults* canvasResults = nullptr;
        AnimationBatch* animationBatch = nullptr;
        ItemViewModel* itemViewModel = nullptr;
        RemoteWorkerSettings* remoteWorkerSettings = nullptr;
        GenIsRunning* genIsRunning = nullptr;
        // The selected model (the user defaults' "model", resolved).
        std::function<ModelInfo()> selectedModel;
        // The catalogue as this device sees it.
        std::function<ModelListSnapshot()> allModels;
        // The hash a recipe names a model by: an imported model's recorded checkpoint hash, a
        // built-in model's id.
        std::function<QString(const ModelInfo&)> modelHash;
        bool isMacCatalystApp = false;

        // The app's shared objects; the animation batch has no shared instance and is set apart.
        static Parts app();
        // What comes from `services` alone: the selected model, the catalogue, model hashes and
        // the profile; the stores are left to the caller.
        static Parts ofServices(AppServices& services);
    };

    explicit SettingsRestorer(QObject* parent = nullptr);  // the app's parts
    explicit SettingsRestorer(Parts parts, QObject* parent = nullptr);
    ~SettingsRestorer() override;

    ModelsGridItemViewModel* cell() const;
    void setCell(ModelsGridItemViewModel* cell);
    AnimationBatch* animationBatch() const { return parts_.animationBatch; }
    void setAnimationBatch(AnimationBatch* batch);

    // Without a cell the restorer works on an item and image of its own.
    void setItem(const Item& item);
    void setLoadedImage(const ImageHandle& image);
    const Item& item() const;
    ImageHandle loadedImage() const;

    QAbstractItemModel* rows() { return &rows_; }
    std::vector<SettingRow> settingRows() const;

    bool restoreAllBlocked() const;
    double restoreAllOpacity() const { return restoreAllBlocked() ? 0.3 : 1.0; }
    bool showImageHasDifferentModelAlert() const { return showImageHasDifferentModelAlert_; }

    bool isMacCatalystApp() const { return parts_.isMacCatalystApp; }
    QString title() const;
    double titleSize() const { return isMacCatalystApp() ? 14 : 22; }
    double textSize() const { return isMacCatalystApp() ? 12 : 16; }
    double buttonSide() const { return isMacCatalystApp() ? 24 : 32; }
    double buttonRadius() const { return isMacCatalystApp() ? 12 : 16; }
    double rowSymbolSize() const { return isMacCatalystApp() ? 11 : 14; }
    double panelSpacing() const { return isMacCatalystApp() ? 12 : 24; }
    double panelPadding() const { return isMacCatalystApp() ? 24 : 16; }

    // The "Restore all settings" button: restores the cell's item unless restoring is blocked.
    Q_INVOKABLE void restoreAllTapped();
    // A setting row's button: writes that one setting (and its twin) and nothing else.
    Q_INVOKABLE void applyRow(int row);

    // Every step of a restore-all for `item`, with the cell's loaded thumbnail.
    void restoreAllSettings(const Item& item);

    // A recipe read from a PNG or pasted, applied to the settings and their twins as
    // recipeApplication decides, with what it changed and could not apply said.
    RecipeRestore restoreRecipe(const RecipeSettings& recipe);
    // Whether a run here can enlarge a second pass with the upscaler `name` (one added included).
    bool knowsHiresUpscaler(const QString& name) const;

signals:
    void cellChanged();
    void animationBatchChanged();
    void restoreAllBlockedChanged();
    void showImageHasDifferentModelAlertChanged();
    // The sheet should close (restore-all on a phone or tablet); the cell's flag is already false.
    void closeRequested();

private:
    void setShowImageHasDifferentModelAlert(bool shown);
    void observeServices();
    void itemOrImageChanged();
    bool isDifferentModel(const Item& item) const;
    void restoreAnimationState(const Item& item);
    // The result pane shows `image` as its last image, with nothing kept for the upscaler.
    void showInResultPane(const ImageHandle& image);
    std::optional<ModelInfo> catalogueEntry(const QString& modelId) const;
    // What the recipe meets here: the selected model, the catalogue and what is added.
    RecipeSurroundings recipeSurroundings() const;

    Parts parts_;
    QPointer<ModelsGridItemViewModel> cell_;
    QMetaObject::Connection cellItemConnection_;
    QMetaObject::Connection cellStateConnection_;
    QMetaObject::Connection animationBatchConnection_;
    Item item_;
    ImageHandle loadedImage_;
    bool showImageHasDifferentModelAlert_ = false;
    SettingRowsModel rows_;
};

}  // namespace Kavro
