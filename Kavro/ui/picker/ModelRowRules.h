#pragma once

// The rules of one model row in the picker, as pure functions of a snapshot of the shared state
// (`RowFacts`), the row's catalogue entry and whether that entry is installed: the state tests,
// what the row shows, the notice and the model-change warning, what a tap does, and the
// network-availability popover. ModelRowViewModel gathers the facts and applies these.

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelInfo.h"
#include "core/preparation/PipeStates.h"
#include "core/network/RenderNetworkMessages.h"
#include "platform/DeviceProfile.h"

#include <StableDiffusion/MLModel.h>

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace Kavro::ModelRow {

// What the row reads of the shared objects, all at one moment.
struct RowFacts {
    PipelineState state;                          // PipeStates.pipelineDownloaderState
    std::optional<std::string> downloaderModelId;  // PipeStates.pipelineDownloader's model, if any
    bool useRemoteGen = false;
    bool useNembaPlus = false;
    bool remoteWorkerModeIsOn = false;
    const std::vector<NembaModel>* availableModelsInNemba = nullptr;  // null: none
    bool generationIsRunning = false;
    bool cnIsExtractingvideoFrames = false;
    bool siIsExtractingvideoFrames = false;
    bool isGeneratingPreprocessImage = false;
    StableDiffusion::MLComputeUnits computeUnits = StableDiffusion::MLComputeUnits::cpuAndNeuralEngine;
    bool socketIsConnected = false;  // RemoteGenWSocketManager.isConnected
    bool networkIsReachable = false;  // NetworkReachability.isConnected
    DeviceIdiom idiom = DeviceIdiom::desktop;
};

// --- State tests ------------------------------------------------------------------------------

// Remote generation on and worker mode off.
bool isRemoteMode(const RowFacts& facts);
// `downloading` with a fraction other than 0 (either zero), or `uncompressing`, whatever the model.
bool isDownloadUnderWay(const PipelineState& state);
bool isDownloadingThisModel(const RowFacts& facts, const std::string& modelId);
bool isLoadingThisModel(const RowFacts& facts, const std::string& modelId);
bool loadingFailedForThisModel(const RowFacts& facts, const std::string& modelId);
bool controlsBusy(const RowFacts& facts, const std::string& modelId);
bool cpuAndGPUSelected(const RowFacts& facts);

// The network's entries for the model, in list order.
std::vector<NembaModel> nembaEntries(const RowFacts& facts, const std::string& modelId);
// The first entry's worker count, 0 without one.
std::int64_t nembaWorkerCount(const RowFacts& facts, const std::string& modelId);

// --- Display ----------------------------------------------------------------------------------

QString statusSymbolName(const ModelInfo& record, bool installed, const RowFacts& facts);
// "(2.0 GB)"; empty when installed or for a user model.
QString downloadSizeText(const ModelInfo& record, bool installed);

// The name with its capability marks: three spaces for an encoder or ControlNet model, then the
// ControlNet symbol for a ControlNet model.
struct DecoratedName {
    QString text;
    bool controlNetSymbol = false;
};
DecoratedName decoratedName(const QString& name, const ModelInfo& record);

// The output size the row names for the package variant that loads (or loaded): the model's own
// width for its original package, else 1024 for XL and SD3-XL, else 512.
double outputSize(const ModelInfo& record, AttentionVariant variant);
QString resolutionLabel(const ModelInfo& record, AttentionVariant variant);
// "768px" for a size of 768.
QString resolutionLabel(double size);

QString formatWorkerCount(std::int64_t count);

// Colours are asset names, or "primary", "secondary" and "clear" for the system's.
struct Look {
    QString symbol;
    QString color;
    double opacity = 1;
    QString help;
};

// The availability icon (local mode).
Look availabilityIcon(const ModelInfo& record, bool installed, const RowFacts& facts);
// The network badge (remote mode); `count` is empty when the badge shows the symbol alone.
struct Badge {
    Look look;
    QString countText;
};
Badge networkBadge(const ModelInfo& record, const RowFacts& facts);

// The name's colour, opacity and horizontal shift. `isActive`: the pointer is over the row.
struct NameLook {
    QString color;
    double opacity = 1;
    double offset = 0;
};
NameLook nameLook(const ModelInfo& record, bool installed, bool isActive, const RowFacts& facts);
double resolutionOpacity(const ModelInfo& record, const RowFacts& facts);

enum class IndicatorKind { progressBar, gear, spinner, checkmark, placeholder };
QString indicatorKindName(IndicatorKind kind);
struct Indicator {
    IndicatorKind kind = IndicatorKind::placeholder;
    double progress = 0;  // of the bar
    Look look;            // the checkmark's and the placeholder's
};
Indicator statusIndicator(const ModelInfo& record, bool installed, const std::string& activeModelID,
                          const RowFacts& facts);

// Sizes that depend on the device.
struct Metrics {
    double iconFontSize;
    double nameFontSize;
    double resolutionFontSize;
    double checkFontSize;
    double checkFrame;
    double progressBarWidth;
};
Metrics metrics(DeviceIdiom idiom);

// --- Notices and the model-change warning -------------------------------------------------------

inline constexpr const char* missingModelMessage = "This model can't be found. Please import it again.";
inline constexpr const char* gpuNoteMessage =
    "The selected model is currently available exclusively for 'CPU, GPU' processing.\n"
    "You can set the processing units option in the Advanced tab.";

// The notice popover's content, chosen afresh from the current state.
struct Notice {
    QString message;
    bool fixedHeight = false;   // 40 points: the model needs CPU and GPU
    bool showsRemove = false;   // the imported model is missing
    double outerMargin = 16;
};
// `installed` is asked only for user models; pass it for any.
Notice busyNotice(const ModelInfo& record, bool installed, const RowFacts& facts);

struct ModelChangeWarning {
    QString title;
    QString message;
    std::optional<QString> slowList;  // printed on the console when the warning names it
};
// Worded for `idiom` (PlatformWording.h): the desktop names no phone or tablet.
ModelChangeWarning composeModelChangeWarning(const ModelInfo& entry, bool installed, const PipelineState& state,
                                             const ModelList& allModels, DeviceIdiom idiom = DeviceIdiom::phone);

// --- Actions ------------------------------------------------------------------------------------

enum class SelectAction {
    proposeModel,        // post pickModel
    showNotice,          // open the notice popover
    showNetworkPopover,  // open the network-availability popover
    reconnect,           // post the reconnection, close the network popover
};
QString selectActionName(SelectAction action);
SelectAction selectModelAction(const ModelInfo& record, bool installed, const RowFacts& facts);

// The alert's primary button.
QString alertButtonLabel(bool installed, const PipelineState& state);

// The network-availability popover's content and size.
struct NembaPopover {
    bool offline = false;  // only the offline notice
    QString title;
    QString message;
    bool showsConnect = false;
    double maxWidth = 300;
    double height = 120;
};
NembaPopover nembaPopover(const RowFacts& facts);

}  // namespace Kavro::ModelRow
