#pragma once

// What the render network last quoted for generating the current settings remotely: the whole
// estimate reply and the cost of one job and of the whole project in render seconds, US dollars
// and tokens. An estimate is asked for when the socket connects, for an artist who generates on
// the network; the reply is decoded here and published on the main thread.

#include "core/account/RestReplies.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace Kavro {

class APIManager;
class GenerationContext;
class RemoteGenSettings;
class RemoteGenWSocketManager;
class RemoteWorkerSettings;
class Settings;

// Chooses the token unit of the cost log line: "tKAVRO" while true, else "KAVRO".
inline constexpr bool useTokenUnitPrefix = true;

class JobEstimate : public QObject {
    Q_OBJECT
    Q_PROPERTY(double jobCostInRenderSec READ jobCostInRenderSec NOTIFY jobCostInRenderSecChanged)
    Q_PROPERTY(double jobCostInUSD READ jobCostInUSD NOTIFY jobCostInUSDChanged)
    Q_PROPERTY(double jobCostInToken READ jobCostInToken NOTIFY jobCostInTokenChanged)
    Q_PROPERTY(double projectCostInRenderSec READ projectCostInRenderSec NOTIFY projectCostInRenderSecChanged)
    Q_PROPERTY(double projectCostInUSD READ projectCostInUSD NOTIFY projectCostInUSDChanged)
    Q_PROPERTY(double projectCostInToken READ projectCostInToken NOTIFY projectCostInTokenChanged)
    Q_PROPERTY(bool showValuesInUSD READ showValuesInUSD NOTIFY showValuesInUSDChanged)
    Q_PROPERTY(double kavroPriceUSD READ kavroPriceUSD NOTIFY kavroPriceUSDChanged)
    Q_PROPERTY(double ethPriceUSD READ ethPriceUSD NOTIFY ethPriceUSDChanged)
public:
    struct Dependencies {
        RemoteGenSettings& genSettings;
        RemoteWorkerSettings& workerSettings;
        RemoteGenWSocketManager& socket;  // connection flag, client identifier, log routine
        GenerationContext& generation;
        const Settings& settings;
        APIManager& api;
    };

    static JobEstimate& shared();
    explicit JobEstimate(Dependencies dependencies, QObject* parent = nullptr);

    // The last decoded reply, whole; announced by estimateChanged.
    const std::optional<JobEstimateData>& estimate() const { return estimate_; }
    double jobCostInRenderSec() const { return jobCostInRenderSec_; }
    double jobCostInUSD() const { return jobCostInUSD_; }
    double jobCostInToken() const { return jobCostInToken_; }
    double projectCostInRenderSec() const { return projectCostInRenderSec_; }
    double projectCostInUSD() const { return projectCostInUSD_; }
    double projectCostInToken() const { return projectCostInToken_; }
    bool showValuesInUSD() const { return showValuesInUSD_; }
    double kavroPriceUSD() const { return kavroPriceUSD_; }
    double ethPriceUSD() const { return ethPriceUSD_; }

    // Remote generation on and worker mode off.
    bool isRemoteArtist() const;
    // Asks for an estimate of the current settings for `modelId` (none: the selected model), only
    // for a remote artist on a connected socket. The answer arrives in the published values.
    void requestEstimate(const std::optional<QString>& modelId = std::nullopt);
    // The estimate request's completion, on the main thread.
    void handleEstimateResponse(const std::optional<QByteArray>& body, const std::optional<QString>& error);
    // Publishes a decoded reply: a cost the reply lacks becomes 0.
    void updateCosts(const JobEstimateData& reply);

signals:
    void estimateChanged();
    void jobCostInRenderSecChanged();
    void jobCostInUSDChanged();
    void jobCostInTokenChanged();
    void projectCostInRenderSecChanged();
    void projectCostInUSDChanged();
    void projectCostInTokenChanged();
    void showValuesInUSDChanged();
    void kavroPriceUSDChanged();
    void ethPriceUSDChanged();

private:
    void log(const QString& line);
    void setCost(double& field, double value, void (JobEstimate::*changed)());

    Dependencies deps_;
    std::optional<JobEstimateData> estimate_;
    double jobCostInRenderSec_ = 0;
    double jobCostInUSD_ = 0;
    double jobCostInToken_ = 0;
    double projectCostInRenderSec_ = 0;
    double projectCostInUSD_ = 0;
    double projectCostInToken_ = 0;
    bool showValuesInUSD_ = false;
    double kavroPriceUSD_ = 0.005;
    double ethPriceUSD_ = 2500.0;
};

}  // namespace Kavro
