/*
 * Asks the render network what the current generation settings would cost and publishes the
 * answer. A request goes out when this install is a remote artist with a connected socket; its
 * completion logs a failure or decodes the body and posts the reply to this object. The posted
 * update stores the whole reply, then sets the six costs one by one with their signals. A failed
 * request or an undecodable reply leaves the earlier estimate in place.
 */
#include "core/account/JobEstimate.h"

#include "core/account/APIManager.h"
#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/network/NetworkSettings.h"
#include "core/common/NumberText.h"
#include "core/network/RemoteGenWSocketManager.h"
#include "core/catalogue/Settings.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QPointer>

#include <cmath>

namespace Kavro {

namespace {

// A whole number as a 64-bit integer, or nothing when it does not fit (NaN included).
std::optional<std::int64_t> int64Of(double whole)
{
    // The lower bound, -2^63, is exact as a double and fits; the upper one, 2^63, is the first
    // double that does not, hence the strict comparison. NaN fails both comparisons, and the
    // negation turns that into a refusal. Casting without this check would be undefined behaviour.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

}  // namespace

JobEstimate& JobEstimate::shared()
{
    static auto* instance = new JobEstimate(Dependencies{
        RemoteGenSettings::shared(), RemoteWorkerSettings::shared(), RemoteGenWSocketManager::shared(),
        GenerationContext::shared(), AppServices::shared().settings(), APIManager::shared()});
    return *instance;
}

// The dependencies are references, so the objects behind them must outlive this one.
JobEstimate::JobEstimate(Dependencies dependencies, QObject* parent) : QObject(parent), deps_(dependencies) {}

bool JobEstimate::isRemoteArtist() const
{
    return deps_.genSettings.useRemoteGen() && !deps_.workerSettings.remoteWorkerModeIsOn();
}

void JobEstimate::requestEstimate(const std::optional<QString>& modelId)
{
    if (!isRemoteArtist())
        return;
    if (!deps_.socket.isConnected())
        return;
    const GenerationContext& generation = deps_.generation;
    // The strength counts only when there is a starting image; without one 0 is sent, whatever the
    // setting holds.
    const double denoiseStrength = generation.startingImage() ? generation.strength() : 0.0;
    const QString appID = deps_.socket.appID();
    const QString model = modelId ? *modelId : QString::fromStdString(deps_.settings.model().modelId);
    // Steps round up and previews are cut off: 20.2 steps are quoted as 21, 5.9 previews as 5.
    const auto stepCount = int64Of(std::ceil(double(generation.steps())));
    const auto previewCount = int64Of(std::trunc(generation.previews()));
    if (!stepCount || !previewCount) {
        log(QStringLiteral("Error getting Nemba Estimate: the steps or previews setting is not a whole number in range."));
        return;
    }
    // A flag rather than a count: two control nets still give 1.
    const std::int64_t cnEnabled = generation.currentControlNets().empty() ? 0 : 1;
    // The completion may come after this object is destroyed; the QPointer is null by then and the
    // answer is dropped.
    deps_.api.getJobEstimate(appID, model, generation.numberOfImages(), *stepCount, *previewCount, cnEnabled,
                             denoiseStrength, [self = QPointer<JobEstimate>(this)](auto body, auto error) {
                                 if (self)
                                     self->handleEstimateResponse(body, error);
                             });
}

void JobEstimate::handleEstimateResponse(const std::optional<QByteArray>& body, const std::optional<QString>& error)
{
    if (error) {
        log("Error getting Nemba Estimate: " + *error);
        return;
    }
    if (!body) {
        log(QStringLiteral("estimate: Received data is not valid data."));
        return;
    }
    try {
        auto reply = RestCoding::decodeReply<JobEstimateData>(*body);
        MainPoster::post(this, [this, reply = std::move(reply)] { updateCosts(reply); });
    } catch (const JsonCodingError& decodeError) {
        log("Error decoding JSON: " + QString::fromStdString(decodeError.what()));
    }
}

void JobEstimate::updateCosts(const JobEstimateData& reply)
{
    const std::optional<EstimateJobCost> job = reply.quote ? reply.quote->job : std::nullopt;
    const std::optional<EstimateProjectCost> project = reply.quote ? reply.quote->project : std::nullopt;
    // The member pointer lets one lambda serve both cost types. A missing part and a missing field
    // both give 0: a quote holding only a project with costInToken 1.5 yields 1.5 project tokens
    // and 0 for every job cost.
    const auto cost = [](const auto& part, auto member) {
        return part ? ((*part).*member).value_or(0.0) : 0.0;
    };

    const double projectTokens = cost(project, &EstimateProjectCost::costInToken);
    log(doubleQText(projectTokens) + (useTokenUnitPrefix ? " tKAVRO" : " KAVRO"));

    // The reply is announced before the costs change, so a slot connected directly to
    // estimateChanged still reads the previous cost properties and should take its figures from
    // the estimate.
    estimate_ = reply;
    emit estimateChanged();
    setCost(jobCostInRenderSec_, cost(job, &EstimateJobCost::costInRenderSec), &JobEstimate::jobCostInRenderSecChanged);
    setCost(jobCostInUSD_, cost(job, &EstimateJobCost::costInUSD), &JobEstimate::jobCostInUSDChanged);
    setCost(jobCostInToken_, cost(job, &EstimateJobCost::costInToken), &JobEstimate::jobCostInTokenChanged);
    setCost(projectCostInRenderSec_, cost(project, &EstimateProjectCost::costInRenderSec),
            &JobEstimate::projectCostInRenderSecChanged);
    setCost(projectCostInUSD_, cost(project, &EstimateProjectCost::costInUSD), &JobEstimate::projectCostInUSDChanged);
    setCost(projectCostInToken_, projectTokens, &JobEstimate::projectCostInTokenChanged);

    const std::int64_t previews = reply.request ? reply.request->previewCount.value_or(0) : 0;
    consoleLog("Previews: " + std::to_string(previews));
}

void JobEstimate::setCost(double& field, double value, void (JobEstimate::*changed)())
{
    // The signal is emitted even when the value is the same, so every reply announces all the
    // costs.
    field = value;
    emit(this->*changed)();
}

void JobEstimate::log(const QString& line) { deps_.socket.logRemoteEvent(line); }

}  // namespace Kavro
