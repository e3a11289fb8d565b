#pragma once

// The shared, observable state of the render-network client: the artist-side switches, the
// worker role with the back-end environment and the console text, the job in hand, and the last
// socket error shown to the user. The classes hold data only; the socket client and its message
// handling write them on the main thread. Every assignment announces a change, also of an equal
// value. Fields that nothing in the app reads or writes beyond their start are kept all the same,
// since the network's records and screens name them.

#include "core/common/ImageHandle.h"
#include "core/network/JobRecords.h"
#include "core/network/NetworkEnvironment.h"
#include "core/network/RenderNetworkMessages.h"
#include "core/engine/ResultStores.h"

#include <QList>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <memory>
#include <optional>

namespace Kavro {

class UserDefaults;
struct Project;

// The text of the last socket close reason or job error, for the user.
class SocketError : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
public:
    static SocketError& shared();
    using QObject::QObject;

    QString errorMessage() const { return errorMessage_; }
    void setErrorMessage(const QString& value);

signals:
    void errorMessageChanged();

private:
    QString errorMessage_;
};

// The artist-side switches. Nothing in the app turns them on.
class RemoteGenSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool useRemoteGen READ useRemoteGen WRITE setUseRemoteGen NOTIFY useRemoteGenChanged)
    Q_PROPERTY(bool useNembaPlus READ useNembaPlus WRITE setUseNembaPlus NOTIFY useNembaPlusChanged)
    Q_PROPERTY(bool developerModeIsOn READ developerModeIsOn WRITE setDeveloperModeIsOn NOTIFY developerModeIsOnChanged)
public:
    static RemoteGenSettings& shared();
    using QObject::QObject;

    bool useRemoteGen() const { return useRemoteGen_; }
    void setUseRemoteGen(bool value);
    // The network's fast tier: an artist connecting with no forced worker asks for "fast".
    bool useNembaPlus() const { return useNembaPlus_; }
    void setUseNembaPlus(bool value);
    bool developerModeIsOn() const { return developerModeIsOn_; }
    void setDeveloperModeIsOn(bool value);
    const std::optional<JobProgress>& remotePipelineProgress() const { return remotePipelineProgress_; }
    void setRemotePipelineProgress(std::optional<JobProgress> value);

signals:
    void useRemoteGenChanged();
    void useNembaPlusChanged();
    void developerModeIsOnChanged();
    void remotePipelineProgressChanged();

private:
    bool useRemoteGen_ = false;
    bool useNembaPlus_ = false;
    bool developerModeIsOn_ = false;
    std::optional<JobProgress> remotePipelineProgress_;
};

// The worker role, the back-end environment, the network's models, job bookkeeping and the
// worker console.
class RemoteWorkerSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool remoteWorkerModeIsOn READ remoteWorkerModeIsOn WRITE setRemoteWorkerModeIsOn
                   NOTIFY remoteWorkerModeIsOnChanged)
    Q_PROPERTY(QStringList unverifiedModelIDs READ unverifiedModelIDs WRITE setUnverifiedModelIDs
                   NOTIFY unverifiedModelIDsChanged)
    Q_PROPERTY(bool shouldSelectNembaDefaultModel READ shouldSelectNembaDefaultModel
                   WRITE setShouldSelectNembaDefaultModel NOTIFY shouldSelectNembaDefaultModelChanged)
    Q_PROPERTY(QList<QUuid> canceledJobIDs READ canceledJobIDs WRITE setCanceledJobIDs NOTIFY canceledJobIDsChanged)
    Q_PROPERTY(QList<QUuid> wrongJobIDs READ wrongJobIDs WRITE setWrongJobIDs NOTIFY wrongJobIDsChanged)
    Q_PROPERTY(QVariant workingOnImageID READ workingOnImageIDValue NOTIFY workingOnImageIDChanged)
    Q_PROPERTY(QVariant lastProgressPreviewImage READ lastProgressPreviewImageValue
                   NOTIFY lastProgressPreviewImageChanged)
    Q_PROPERTY(QVariant artistWindowSize READ artistWindowSizeValue NOTIFY artistWindowSizeChanged)
    Q_PROPERTY(QString forceWorkerID READ forceWorkerID WRITE setForceWorkerID NOTIFY forceWorkerIDChanged)
    Q_PROPERTY(QString consoleTxt READ consoleTxt WRITE setConsoleTxt NOTIFY consoleTxtChanged)
    Q_PROPERTY(QString backEndEnvironment READ backEndEnvironmentRawValue NOTIFY backEndEnvironmentChanged)
    Q_PROPERTY(QString socketURL READ socketURL NOTIFY socketURLChanged)
    Q_PROPERTY(QString acctApiURL READ acctApiURL NOTIFY acctApiURLChanged)
public:
    static RemoteWorkerSettings& shared();
    // `defaults` receives the environment on every assignment; it must outlive the settings.
    explicit RemoteWorkerSettings(UserDefaults& defaults, QObject* parent = nullptr);

    bool remoteWorkerModeIsOn() const { return remoteWorkerModeIsOn_; }
    void setRemoteWorkerModeIsOn(bool value);
    // The same flag for readers on other threads (the job-record encoder).
    bool remoteWorkerModeIsOnAnyThread() const { return remoteWorkerModeMirror_.load(std::memory_order_acquire); }

    QStringList unverifiedModelIDs() const { return unverifiedModelIDs_; }
    void setUnverifiedModelIDs(const QStringList& value);
    // The models the network can serve now, with their worker counts.
    const std::vector<NembaModel>& availableModelsInNemba() const { return availableModelsInNemba_; }
    void setAvailableModelsInNemba(std::vector<NembaModel> value);
    bool shouldSelectNembaDefaultModel() const { return shouldSelectNembaDefaultModel_; }
    void setShouldSelectNembaDefaultModel(bool value);
    QList<QUuid> canceledJobIDs() const { return canceledJobIDs_; }
    void setCanceledJobIDs(const QList<QUuid>& value);
    QList<QUuid> wrongJobIDs() const { return wrongJobIDs_; }
    void setWrongJobIDs(const QList<QUuid>& value);
    std::optional<QUuid> workingOnImageID() const { return workingOnImageID_; }
    void setWorkingOnImageID(std::optional<QUuid> value);
    ImageHandle lastProgressPreviewImage() const { return lastProgressPreviewImage_; }
    void setLastProgressPreviewImage(ImageHandle value);
    std::optional<QSizeF> artistWindowSize() const { return artistWindowSize_; }
    void setArtistWindowSize(std::optional<QSizeF> value);
    QString forceWorkerID() const { return forceWorkerID_; }
    void setForceWorkerID(const QString& value);
    QString consoleTxt() const { return consoleTxt_; }
    void setConsoleTxt(const QString& value);

    // Selects the endpoints at the next connect or request. Every assignment, of the current
    // value too, stores the raw value under "backEndEnvironment", which is never read back: each
    // launch starts at production.
    BEenvironmentOption backEndEnvironment() const { return backEndEnvironment_; }
    void setBackEndEnvironment(BEenvironmentOption value);

    QString socketURL() const { return socketURL_; }
    QString acctApiURL() const { return acctApiURL_; }

signals:
    void remoteWorkerModeIsOnChanged();
    void unverifiedModelIDsChanged();
    void availableModelsInNembaChanged();
    void shouldSelectNembaDefaultModelChanged();
    void canceledJobIDsChanged();
    void wrongJobIDsChanged();
    void workingOnImageIDChanged();
    void lastProgressPreviewImageChanged();
    void artistWindowSizeChanged();
    void forceWorkerIDChanged();
    void consoleTxtChanged();
    void backEndEnvironmentChanged();
    void socketURLChanged();
    void acctApiURLChanged();

private:
    QVariant workingOnImageIDValue() const;
    QVariant lastProgressPreviewImageValue() const;
    QVariant artistWindowSizeValue() const;
    QString backEndEnvironmentRawValue() const { return BEenvironment::rawValue(backEndEnvironment_); }

    UserDefaults& defaults_;
    bool remoteWorkerModeIsOn_ = false;
    std::atomic<bool> remoteWorkerModeMirror_{false};
    QStringList unverifiedModelIDs_;
    std::vector<NembaModel> availableModelsInNemba_;
    bool shouldSelectNembaDefaultModel_ = false;
    QList<QUuid> canceledJobIDs_;
    QList<QUuid> wrongJobIDs_;
    std::optional<QUuid> workingOnImageID_;
    ImageHandle lastProgressPreviewImage_;
    std::optional<QSizeF> artistWindowSize_;
    QString forceWorkerID_;
    QString consoleTxt_;
    BEenvironmentOption backEndEnvironment_ = BEenvironmentOption::production;
    QString socketURL_;
    QString acctApiURL_;
};

// The job in hand of the render network: the request, its identifiers, its state flags, its
// error, result and progress pools. Written by the socket client's message handling and its job
// reset; the model library browser empties `jobImages` when it restores an image's settings.
class JobSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sentJobRequest READ sentJobRequest WRITE setSentJobRequest NOTIFY sentJobRequestChanged)
    Q_PROPERTY(QUuid jobRequestID READ jobRequestID WRITE setJobRequestID NOTIFY jobRequestIDChanged)
    Q_PROPERTY(QVariant jobModelID READ jobModelIDValue NOTIFY jobModelIDChanged)
    Q_PROPERTY(QVariant jobCNModelID READ jobCNModelIDValue NOTIFY jobCNModelIDChanged)
    Q_PROPERTY(bool jobDisableSafety READ jobDisableSafety WRITE setJobDisableSafety NOTIFY jobDisableSafetyChanged)
    Q_PROPERTY(bool shouldBeginJob READ shouldBeginJob WRITE setShouldBeginJob NOTIFY shouldBeginJobChanged)
    Q_PROPERTY(bool shouldDoSubmitJob READ shouldDoSubmitJob WRITE setShouldDoSubmitJob NOTIFY shouldDoSubmitJobChanged)
    Q_PROPERTY(bool shouldLoadCNmodel READ shouldLoadCNmodel WRITE setShouldLoadCNmodel NOTIFY shouldLoadCNmodelChanged)
    Q_PROPERTY(bool didReceiveJobRequest READ didReceiveJobRequest WRITE setDidReceiveJobRequest
                   NOTIFY didReceiveJobRequestChanged)
    Q_PROPERTY(bool initiatingModel READ initiatingModel WRITE setInitiatingModel NOTIFY initiatingModelChanged)
    Q_PROPERTY(QVariant jobQueuePosition READ jobQueuePositionValue NOTIFY jobQueuePositionChanged)
    Q_PROPERTY(bool jobStarted READ jobStarted WRITE setJobStarted NOTIFY jobStartedChanged)
    Q_PROPERTY(bool jobCompleted READ jobCompleted WRITE setJobCompleted NOTIFY jobCompletedChanged)
    Q_PROPERTY(bool gotAjobError READ gotAjobError WRITE setGotAjobError NOTIFY gotAjobErrorChanged)
    Q_PROPERTY(bool jobWasCancelledByArtist READ jobWasCancelledByArtist WRITE setJobWasCancelledByArtist
                   NOTIFY jobWasCancelledByArtistChanged)
    Q_PROPERTY(bool didReceiveJobResult READ didReceiveJobResult WRITE setDidReceiveJobResult
                   NOTIFY didReceiveJobResultChanged)
    Q_PROPERTY(bool shouldUpdateProgress READ shouldUpdateProgress WRITE setShouldUpdateProgress
                   NOTIFY shouldUpdateProgressChanged)
public:
    static JobSettings& shared();
    using QObject::QObject;

    bool sentJobRequest() const { return sentJobRequest_; }
    void setSentJobRequest(bool value);
    QUuid jobRequestID() const { return jobRequestID_; }
    void setJobRequestID(const QUuid& value);
    // The request is an immutable document shared with whoever built it.
    std::shared_ptr<const Project> jobRequest() const { return jobRequest_; }
    void setJobRequest(std::shared_ptr<const Project> value);
    std::optional<QString> jobModelID() const { return jobModelID_; }
    void setJobModelID(std::optional<QString> value);
    std::optional<QString> jobCNModelID() const { return jobCNModelID_; }
    void setJobCNModelID(std::optional<QString> value);
    bool jobDisableSafety() const { return jobDisableSafety_; }
    void setJobDisableSafety(bool value);
    const std::vector<BatchImage>& jobImages() const { return jobImages_; }
    void setJobImages(std::vector<BatchImage> value);
    bool shouldBeginJob() const { return shouldBeginJob_; }
    void setShouldBeginJob(bool value);
    bool shouldDoSubmitJob() const { return shouldDoSubmitJob_; }
    void setShouldDoSubmitJob(bool value);
    bool shouldLoadCNmodel() const { return shouldLoadCNmodel_; }
    void setShouldLoadCNmodel(bool value);
    bool didReceiveJobRequest() const { return didReceiveJobRequest_; }
    void setDidReceiveJobRequest(bool value);
    bool initiatingModel() const { return initiatingModel_; }
    void setInitiatingModel(bool value);
    std::optional<std::int64_t> jobQueuePosition() const { return jobQueuePosition_; }
    void setJobQueuePosition(std::optional<std::int64_t> value);
    bool jobStarted() const { return jobStarted_; }
    void setJobStarted(bool value);
    bool jobCompleted() const { return jobCompleted_; }
    void setJobCompleted(bool value);
    const std::optional<JobError>& jobError() const { return jobError_; }
    void setJobError(std::optional<JobError> value);
    bool gotAjobError() const { return gotAjobError_; }
    void setGotAjobError(bool value);
    bool jobWasCancelledByArtist() const { return jobWasCancelledByArtist_; }
    void setJobWasCancelledByArtist(bool value);
    const std::optional<JobResult>& jobResult() const { return jobResult_; }
    void setJobResult(std::optional<JobResult> value);
    bool didReceiveJobResult() const { return didReceiveJobResult_; }
    void setDidReceiveJobResult(bool value);
    // Progress gathered off screen; a plain field, not published.
    std::vector<JobProgress> backgroundArtistProgressPool;
    const std::vector<JobProgress>& artistProgressPool() const { return artistProgressPool_; }
    void setArtistProgressPool(std::vector<JobProgress> value);
    bool shouldUpdateProgress() const { return shouldUpdateProgress_; }
    void setShouldUpdateProgress(bool value);

signals:
    void sentJobRequestChanged();
    void jobRequestIDChanged();
    void jobRequestChanged();
    void jobModelIDChanged();
    void jobCNModelIDChanged();
    void jobDisableSafetyChanged();
    void jobImagesChanged();
    void shouldBeginJobChanged();
    void shouldDoSubmitJobChanged();
    void shouldLoadCNmodelChanged();
    void didReceiveJobRequestChanged();
    void initiatingModelChanged();
    void jobQueuePositionChanged();
    void jobStartedChanged();
    void jobCompletedChanged();
    void jobErrorChanged();
    void gotAjobErrorChanged();
    void jobWasCancelledByArtistChanged();
    void jobResultChanged();
    void didReceiveJobResultChanged();
    void artistProgressPoolChanged();
    void shouldUpdateProgressChanged();

private:
    QVariant jobModelIDValue() const;
    QVariant jobCNModelIDValue() const;
    QVariant jobQueuePositionValue() const;

    bool sentJobRequest_ = false;
    QUuid jobRequestID_ = QUuid::createUuid();
    std::shared_ptr<const Project> jobRequest_;
    std::optional<QString> jobModelID_;
    std::optional<QString> jobCNModelID_;
    bool jobDisableSafety_ = false;
    std::vector<BatchImage> jobImages_;
    bool shouldBeginJob_ = false;
    bool shouldDoSubmitJob_ = false;
    bool shouldLoadCNmodel_ = false;
    bool didReceiveJobRequest_ = false;
    bool initiatingModel_ = false;
    std::optional<std::int64_t> jobQueuePosition_;
    bool jobStarted_ = false;
    bool jobCompleted_ = false;
    std::optional<JobError> jobError_;
    bool gotAjobError_ = false;
    bool jobWasCancelledByArtist_ = false;
    std::optional<JobResult> jobResult_;
    bool didReceiveJobResult_ = false;
    std::vector<JobProgress> artistProgressPool_;
    bool shouldUpdateProgress_ = false;
};

}  // namespace Kavro
