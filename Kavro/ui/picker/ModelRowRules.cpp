/*
 * Works out what one model row shows and what a tap on it does, from a snapshot of facts, a
 * catalogue record and an installed flag. Small state tests come first, and the display, notice
 * and action functions build on them, so changing a test such as controlsBusy shifts icons,
 * opacities and tap results together. Nothing is kept between calls, so results agree with one
 * another when they are computed from the same facts. selectModelAction picks the outcome of a
 * tap, while separate functions word the notice, the model-change warning and the network popover.
 */
#include "ui/picker/ModelRowRules.h"

#include "core/common/NumberText.h"
#include "ui/kit/PlatformWording.h"

#include <cmath>
#include <cstdio>

namespace Kavro::ModelRow {

using Kind = PipelineState::Kind;
using StableDiffusion::MLComputeUnits;

namespace {

bool isPreparing(const RowFacts& facts, const std::string& modelId)
{
    // The state carries no model id here, so the "ThisModel" tests pair its kind with this
    // comparison. The optional is checked before it is dereferenced; without a downloader no row
    // matches.
    return facts.downloaderModelId && *facts.downloaderModelId == modelId;
}

bool isMac(const RowFacts& facts) { return facts.idiom == DeviceIdiom::desktop; }

bool isFastModel(const ModelInfo& record) { return record.isLCM || record.isTurboXL; }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// `format` must consume exactly one double. snprintf cuts longer output to the buffer and still
// terminates it, and takes its decimal separator from the C locale.
QString formatted(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromLatin1(buffer);
}

}  // namespace

bool isRemoteMode(const RowFacts& facts) { return facts.useRemoteGen && !facts.remoteWorkerModeIsOn; }

bool isDownloadUnderWay(const PipelineState& state)
{
    // -0.0 == 0 holds, so either zero counts as nothing under way.
    return (state.kind() == Kind::downloading && state.fraction() != 0) || state.kind() == Kind::uncompressing;
}

bool isDownloadingThisModel(const RowFacts& facts, const std::string& modelId)
{
    // True while unpacking as well as downloading, so statusIndicator has to look at the kind
    // again to choose between bar and gear.
    return isDownloadUnderWay(facts.state) && isPreparing(facts, modelId);
}

bool isLoadingThisModel(const RowFacts& facts, const std::string& modelId)
{
    return facts.state.kind() == Kind::loading && isPreparing(facts, modelId);
}

bool loadingFailedForThisModel(const RowFacts& facts, const std::string& modelId)
{
    return facts.state.kind() == Kind::failed && isPreparing(facts, modelId);
}

// The conditions differ in scope. Generation, frame extraction and preprocessing block every row
// in both modes. In local mode, loading any model also blocks every row, but a download blocks
// just its own: with model A at fraction 0.4, row A is busy and row B is not. Remote mode ignores
// local loading and downloading.
bool controlsBusy(const RowFacts& facts, const std::string& modelId)
{
    if (facts.generationIsRunning)
        return true;
    if (!isRemoteMode(facts)) {
        if (facts.state.kind() == Kind::loading)
            return true;
        if (isDownloadingThisModel(facts, modelId))
            return true;
    }
    return facts.cnIsExtractingvideoFrames || facts.siIsExtractingvideoFrames || facts.isGeneratingPreprocessImage;
}

bool cpuAndGPUSelected(const RowFacts& facts) { return facts.computeUnits == MLComputeUnits::cpuAndGPU; }

std::vector<NembaModel> nembaEntries(const RowFacts& facts, const std::string& modelId)
{
    std::vector<NembaModel> entries;
    if (!facts.availableModelsInNemba)
        return entries;
    // Converted once before the loop, because the network's ids are compared as QString while the
    // catalogue's are std::string.
    const QString id = qtext(modelId);
    for (const NembaModel& model : *facts.availableModelsInNemba)
        if (model.modelID == id)
            entries.push_back(model);
    return entries;
}

std::int64_t nembaWorkerCount(const RowFacts& facts, const std::string& modelId)
{
    const auto entries = nembaEntries(facts, modelId);
    // Duplicates are not added up: entries with 3 and 5 workers give 3. A result of 0 can mean no
    // entry or an entry without workers, so code that needs to know whether the model is offered
    // tests nembaEntries instead.
    return entries.empty() ? 0 : entries.front().availableCount;
}

// The order of the tests decides the symbol. A missing model is settled first, then the app's own
// models, which return before the compute units are looked at. "nosign" therefore has two causes:
// an imported model that is missing, or an installed one that needs CPU and GPU while other units
// are selected.
QString statusSymbolName(const ModelInfo& record, bool installed, const RowFacts& facts)
{
    if (!installed)
        return record.isUserModel ? QStringLiteral("nosign") : QStringLiteral("arrow.down");
    // A case-sensitive match anywhere in the version string. An imported model whose version
    // contains it still goes through the general rules below.
    const bool ownModel = record.modelVersion.find("kavro") != std::string::npos && !record.isUserModel;
    const QString deviceSymbol = facts.idiom == DeviceIdiom::desktop ? QStringLiteral("externaldrive")
        : facts.idiom == DeviceIdiom::tablet                         ? QStringLiteral("ipad")
                                                                     : QStringLiteral("iphone");
    if (ownModel)
        return deviceSymbol;
    // XL models count here, whereas the dimming in availabilityIcon and the notice in busyNotice
    // look at hasOriginalVersionOnly alone.
    const bool needsCPUAndGPU = record.isXL || record.hasOriginalVersionOnly;
    if (needsCPUAndGPU && !cpuAndGPUSelected(facts))
        return QStringLiteral("nosign");
    return QStringLiteral("externaldrive");
}

QString downloadSizeText(const ModelInfo& record, bool installed)
{
    if (installed || record.isUserModel)
        return {};
    return QStringLiteral("(") + doubleQText(record.zipWeight) + QStringLiteral(" GB)");
}

DecoratedName decoratedName(const QString& name, const ModelInfo& record)
{
    if (!record.supportsEncoder && !record.supportsControlNet)
        return {name, false};
    // The spaces leave room before the symbol. A model with an encoder but no ControlNet gets the
    // spaces and a false flag.
    return {name + QStringLiteral("   "), record.supportsControlNet};
}

double outputSize(const ModelInfo& record, AttentionVariant variant)
{
    // An imported model's one folder serves every variant at the size it was imported at.
    if (record.customSize && (variant == AttentionVariant::original || record.isUserModel))
        return record.customSize->width;
    if (record.isXL || record.isSD3XL)
        return 1024;
    return 512;
}

QString resolutionLabel(const ModelInfo& record, AttentionVariant variant) { return resolutionLabel(outputSize(record, variant)); }

QString resolutionLabel(double size) { return formatted("%.0f", size) + QStringLiteral("px"); }

QString formatWorkerCount(std::int64_t count)
{
    // `suffix` serves whole results and `format` repeats it for the rest, so change both together.
    // 2000 gives "2k" and 1500 gives "1.5k"; the fraction is rounded to one decimal, so 1960 gives
    // "2.0k".
    const auto scaled = [count](double divisor, const char* suffix, const char* format) {
        const double x = double(count) / divisor;
        if (x == std::floor(x))
            return QString::number(std::int64_t(x)) + QLatin1String(suffix);
        return formatted(format, x);
    };
    // Millions must be tested first, since such counts also pass the test for thousands. Counts
    // below 1000 are printed as they are.
    if (count >= 1'000'000)
        return scaled(1'000'000, "M", "%.1fM");
    if (count >= 1000)
        return scaled(1000, "k", "%.1fk");
    return QString::number(count);
}

Look availabilityIcon(const ModelInfo& record, bool installed, const RowFacts& facts)
{
    Look look;
    look.symbol = statusSymbolName(record, installed, facts);
    if (installed)
        look.color = isFastModel(record) ? QStringLiteral("lcmFucs") : QStringLiteral("adb_grad");
    else
        look.color = QStringLiteral("secondary");
    const bool dimmed = controlsBusy(facts, record.modelId)
        || (record.hasOriginalVersionOnly && !cpuAndGPUSelected(facts));
    // The condition groups as (desktop and dimmed), so phones and tablets keep full opacity even
    // when the row is busy.
    look.opacity = isMac(facts) && dimmed ? 0.5 : 1;
    look.help = installed ? QStringLiteral("Model installed.") : QStringLiteral("Download model.");
    return look;
}

Badge networkBadge(const ModelInfo& record, const RowFacts& facts)
{
    Badge badge;
    // Being listed is what counts, not the number of workers: an entry with 0 workers still turns
    // the badge green, but leaves countText empty.
    const bool available = !nembaEntries(facts, record.modelId).empty();
    badge.look.symbol = isFastModel(record) ? QStringLiteral("bolt.fill") : QStringLiteral("atom");
    badge.look.color = available ? QStringLiteral("tripPositiveGreen") : QStringLiteral("secondary");
    // Applies on every device, unlike the other opacities here, which drop on the desktop alone.
    badge.look.opacity = controlsBusy(facts, record.modelId) ? 0.75 : 1;
    badge.look.help = available ? QStringLiteral("Model installed.") : QStringLiteral("Download model.");
    const std::int64_t count = nembaWorkerCount(facts, record.modelId);
    if (count >= 1)
        badge.countText = formatWorkerCount(count);
    return badge;
}

NameLook nameLook(const ModelInfo& record, bool installed, bool isActive, const RowFacts& facts)
{
    NameLook look;
    // The desktop highlights by hover and ignores `installed`; the other devices highlight by
    // `installed` and ignore `isActive`.
    const bool primary = isMac(facts) ? isActive : installed;
    look.color = primary ? QStringLiteral("primary") : QStringLiteral("secondary");
    look.opacity = isMac(facts) && controlsBusy(facts, record.modelId) ? 0.75 : 1;
    look.offset = isRemoteMode(facts) ? -16 : 0;
    return look;
}

double resolutionOpacity(const ModelInfo& record, const RowFacts& facts)
{
    // Same rule and value as the opacity in nameLook, so the name and its resolution dim together.
    return isMac(facts) && controlsBusy(facts, record.modelId) ? 0.75 : 1;
}

QString indicatorKindName(IndicatorKind kind)
{
    // There is no default case, so compilers that check enum switches can point out a new
    // enumerator. The placeholder shares the final return, which also covers values outside the
    // enum.
    switch (kind) {
    case IndicatorKind::progressBar: return QStringLiteral("progressBar");
    case IndicatorKind::gear: return QStringLiteral("gear");
    case IndicatorKind::spinner: return QStringLiteral("spinner");
    case IndicatorKind::checkmark: return QStringLiteral("checkmark");
    case IndicatorKind::placeholder: break;
    }
    return QStringLiteral("placeholder");
}

// Earlier tests win. Download and unpack progress shows on the row whether or not it is selected,
// while the spinner needs the row to be the active one. A download still at fraction 0 does not
// count as under way, so such a row falls through to the checkmark or the placeholder.
Indicator statusIndicator(const ModelInfo& record, bool installed, const std::string& activeModelID,
                          const RowFacts& facts)
{
    Indicator indicator;
    const bool downloading = isDownloadingThisModel(facts, record.modelId);
    const bool active = record.modelId == activeModelID;
    if (downloading && facts.state.kind() == Kind::downloading) {
        indicator.kind = IndicatorKind::progressBar;
        indicator.progress = facts.state.fraction();
        indicator.look.color = QStringLiteral("progressTint");
        return indicator;
    }
    if (downloading && facts.state.kind() == Kind::uncompressing) {
        indicator.kind = IndicatorKind::gear;
        indicator.look.symbol = QStringLiteral("gear");
        return indicator;
    }
    if (active && isLoadingThisModel(facts, record.modelId)) {
        indicator.kind = IndicatorKind::spinner;
        return indicator;
    }
    // Set before the branch so that the placeholder carries the checkmark's symbol too, made
    // invisible by the clear colour and zero opacity.
    indicator.look.symbol = QStringLiteral("checkmark.circle.fill");
    if (!active) {
        indicator.kind = IndicatorKind::placeholder;
        indicator.look.color = QStringLiteral("clear");
        indicator.look.opacity = 0;
        return indicator;
    }
    const bool failed = loadingFailedForThisModel(facts, record.modelId);
    indicator.kind = IndicatorKind::checkmark;
    // In remote mode the local install and load state do not affect the colour. In local mode
    // green needs an installed model whose loading has not failed.
    indicator.look.color = isRemoteMode(facts) || (installed && !failed) ? QStringLiteral("tripPositiveGreen")
                                                                         : QStringLiteral("pauseYellow");
    indicator.look.help = failed ? QStringLiteral("Model loading failed.") : QStringLiteral("Selected model.");
    return indicator;
}

Metrics metrics(DeviceIdiom idiom)
{
    // The values are positional and follow the field order of Metrics. All fields are doubles, so
    // reordering them there would still compile and silently swap sizes.
    switch (idiom) {
    case DeviceIdiom::desktop: return {13, 13, 9, 14, 16, 16};
    case DeviceIdiom::tablet: return {17, 16, 11, 18, 20, 32};
    case DeviceIdiom::phone: break;
    }
    return {15, 14, 11, 16, 18, 32};
}

Notice busyNotice(const ModelInfo& record, bool installed, const RowFacts& facts)
{
    Notice notice;
    const bool gpuNeeded = record.hasOriginalVersionOnly && !cpuAndGPUSelected(facts);
    // Set ahead of the chain, so it follows the compute units whichever message is chosen.
    notice.fixedHeight = gpuNeeded;
    // A missing import comes before the compute-unit note, as changing units would not bring it
    // back. When selectModelAction returns showNotice, the same facts lead to this branch or the
    // next; the later two serve other states.
    if (record.isUserModel && !installed) {
        notice.message = QString::fromUtf8(missingModelMessage);
        notice.showsRemove = true;
        notice.outerMargin = 8;
    } else if (gpuNeeded) {
        notice.message = wordedFor(facts.idiom, QString::fromUtf8(gpuNoteMessage));
    } else if (facts.generationIsRunning) {
        notice.message = QStringLiteral("Generation in progress, please wait or cancel the active process.");
    } else {
        notice.message = (isDownloadingThisModel(facts, record.modelId)
                              ? QStringLiteral("This model is currently downloading")
                              : QStringLiteral("A model is currently loading"))
            + QStringLiteral(", please wait or cancel the active process.");
    }
    return notice;
}

ModelChangeWarning composeModelChangeWarning(const ModelInfo& entry, bool installed, const PipelineState& state,
                                             const ModelList& allModels, DeviceIdiom idiom)
{
    // Applied to the fixed sentences but not to model names or the slow list, so a name that
    // contains a device word stays as it is.
    const auto worded = [idiom](const QString& text) { return wordedFor(idiom, text); };
    ModelChangeWarning warning;
    QString leadIn;
    // Neither test compares ids: the lead-in warns about whichever model is being loaded or
    // downloaded, not necessarily `entry`.
    if (state.kind() == Kind::loading)
        leadIn = worded(QStringLiteral("\nA model is being initiated. If you wish to interrupt this process, tap "
                                       "'Select Model', then quit and restart Kavro to"));
    else if (isDownloadUnderWay(state))
        leadIn = worded(QStringLiteral("\nA model is currently downloading. Tapping 'Download Model' will interrupt "
                                       "this process and then"));
    const QString name = qtext(entry.modelShortName);
    // A lead-in stops mid-sentence, at "to" or "and then", and the tail completes it: "... to
    // initiate a new session with X." Without one, the tail is just a newline and the name, which
    // follows the question in the title or the performance text.
    const QString tail = leadIn.isEmpty()
        ? QStringLiteral("\n") + name
        : leadIn + (installed ? QStringLiteral(" initiate a new session with ") : QStringLiteral(" download and install "))
            + name + QStringLiteral(".");

    // No 6-bit build exists of a model the user imported: nothing to recommend.
    if ((!entry.quantized || entry.isIOSslowest) && !entry.isUserModel) {
        warning.title = QStringLiteral("Performance Warning");
        if (entry.isIOSslowest) {
            QStringList slow;
            for (const ModelInfo& model : allModels)
                if (model.isIOSslowest)
                    slow << qtext(model.modelShortName);
            // Names all slow models in the catalogue, not just `entry`. It must be set before the
            // message, which dereferences it, and stays empty for the other warnings.
            warning.slowList = slow.join(QStringLiteral(", "));
            warning.message =
                worded(QStringLiteral("At least an iPhone 14 Pro or an iPad with Apple Silicon M1 is recommended to run "
                                      "this model.\n\nThe following models perform better on Kavro for macOS: "))
                + *warning.slowList
                + worded(QStringLiteral(".\n\nFor improved performance and stability on iOS, we strongly recommend "
                                        "using the 6-bit models.\n\n"))
                + tail;
        } else {
            warning.message = worded(QStringLiteral("The selected model may strain some iOS devices, potentially "
                                                    "causing performance issues. For better performance and "
                                                    "stability, we strongly recommend using the 6-bit models.\n\n"))
                + tail;
        }
        return warning;
    }
    warning.title = installed ? QStringLiteral("Do you want to start a new session?")
                              : QStringLiteral("Do you want to download this model?");
    warning.message = tail;
    return warning;
}

QString selectActionName(SelectAction action)
{
    switch (action) {
    case SelectAction::proposeModel: return QStringLiteral("propose");
    case SelectAction::showNotice: return QStringLiteral("notice");
    case SelectAction::showNetworkPopover: return QStringLiteral("network popover");
    case SelectAction::reconnect: break;
    }
    return QStringLiteral("reconnect");
}

SelectAction selectModelAction(const ModelInfo& record, bool installed, const RowFacts& facts)
{
    const bool remote = isRemoteMode(facts);
    if (installed || remote) {
        // Being busy only skips the network test.
        if (controlsBusy(facts, record.modelId))
            return SelectAction::proposeModel;
        const bool offered = !nembaEntries(facts, record.modelId).empty();
        // In local mode an installed model is proposed whatever the network offers; in remote mode
        // the network has to list it.
        if (!remote || offered)
            return SelectAction::proposeModel;
        // Reconnecting makes sense only when the network is reachable and the socket is down.
        // Otherwise nembaPopover explains the case: offline, or connected without workers for this
        // model.
        if (facts.socketIsConnected || !facts.networkIsReachable)
            return SelectAction::showNetworkPopover;
        return SelectAction::reconnect;
    }
    // A download or unpack of any model lets the tap through; its preparation decides later.
    if (isDownloadUnderWay(facts.state))
        return SelectAction::proposeModel;
    // From here on the model is missing and the mode is local. An import has no download to
    // propose, so this comes before the compute-unit test, which could otherwise let it through.
    if (record.isUserModel)
        return SelectAction::showNotice;
    if (cpuAndGPUSelected(facts) || !record.hasOriginalVersionOnly)
        return SelectAction::proposeModel;
    return SelectAction::showNotice;
}

QString alertButtonLabel(bool installed, const PipelineState& state)
{
    // Loading is tested first because the warning text for that state tells the user to tap
    // 'Select Model'. Keep the labels in step with the names quoted in composeModelChangeWarning.
    if (state.kind() == Kind::loading)
        return QStringLiteral("Select Model");
    return installed ? QStringLiteral("Load Model") : QStringLiteral("Download Model");
}

NembaPopover nembaPopover(const RowFacts& facts)
{
    NembaPopover popover;
    const bool plus = isRemoteMode(facts) && facts.useNembaPlus;
    // Being offline outranks the socket state, and the early return leaves the title empty and the
    // connect button off.
    if (!facts.networkIsReachable) {
        popover.offline = true;
        popover.message = QStringLiteral("Please check your internet connection");
        popover.maxWidth = 350;
        popover.height = 40;
        return popover;
    }
    const QString network = plus ? QStringLiteral("Nemba+ ⚛") : QStringLiteral("Nemba ⚛");
    popover.maxWidth = 300;
    // The taller size needs both a connected socket and Nemba+ in remote mode; the other online
    // cases use 120.
    popover.height = facts.socketIsConnected && plus ? 176 : 120;
    if (facts.socketIsConnected) {
        popover.title = QStringLiteral("Model Unavailable in ") + network;
        popover.message = QStringLiteral("No remote workers are currently available for jobs with this model. Please "
                                         "select another model.");
    } else {
        popover.title = QStringLiteral("Connect to ") + network;
        popover.message = QStringLiteral("Please connect to select a model and begin processing images in the Nemba ⚛");
        popover.showsConnect = true;
    }
    return popover;
}

}  // namespace Kavro::ModelRow
