/*
 * Keeps the network client's observable state in setters that store a value and then emit its
 * signal, so a directly connected slot already reads the new value. Setters do not adjust related
 * fields, so the caller decides in which order a flag and its data change. Two setters do more:
 * one mirrors its flag into an atomic for other threads, and one also writes to the user defaults.
 * The shared instances are built on first use and stay until the process ends.
 */
#include "core/network/NetworkSettings.h"

#include "core/shell/AppServices.h"
#include "core/common/OptionalVariant.h"
#include "platform/UserDefaults.h"

namespace Kavro {

SocketError& SocketError::shared()
{
    // Held by pointer and not deleted, so its destructor does not run during static teardown.
    static auto* instance = new SocketError;
    return *instance;
}

void SocketError::setErrorMessage(const QString& value)
{
    errorMessage_ = value;
    emit errorMessageChanged();
}

RemoteGenSettings& RemoteGenSettings::shared()
{
    static auto* instance = new RemoteGenSettings;
    return *instance;
}

void RemoteGenSettings::setUseRemoteGen(bool value)
{
    useRemoteGen_ = value;
    emit useRemoteGenChanged();
}

void RemoteGenSettings::setUseNembaPlus(bool value)
{
    useNembaPlus_ = value;
    emit useNembaPlusChanged();
}

void RemoteGenSettings::setDeveloperModeIsOn(bool value)
{
    developerModeIsOn_ = value;
    emit developerModeIsOnChanged();
}

void RemoteGenSettings::setRemotePipelineProgress(std::optional<JobProgress> value)
{
    // This field has no Q_PROPERTY, so listeners connect to the signal and read the C++ getter. An
    // empty optional clears the progress.
    remotePipelineProgress_ = std::move(value);
    emit remotePipelineProgressChanged();
}

RemoteWorkerSettings& RemoteWorkerSettings::shared()
{
    // The first call binds these defaults by reference for the rest of the run.
    static auto* instance = new RemoteWorkerSettings(AppServices::shared().defaults());
    return *instance;
}

// The two address texts are taken from the table once, here, so an endpoints file put in force
// later does not alter them. endpointsFor may throw; shared() then has no instance and tries again
// at its next call.
RemoteWorkerSettings::RemoteWorkerSettings(UserDefaults& defaults, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      socketURL_(endpointsFor(BEenvironmentOption::production).socket),
      acctApiURL_(endpointsFor(BEenvironmentOption::production).accountApi)
{
}

void RemoteWorkerSettings::setRemoteWorkerModeIsOn(bool value)
{
    remoteWorkerModeIsOn_ = value;
    // The release store pairs with the acquire load in remoteWorkerModeIsOnAnyThread(), so a
    // thread that sees the new flag also sees what was written before it. It comes before the
    // signal, so work started by a slot finds the mirror up to date.
    remoteWorkerModeMirror_.store(value, std::memory_order_release);
    emit remoteWorkerModeIsOnChanged();
}

void RemoteWorkerSettings::setUnverifiedModelIDs(const QStringList& value)
{
    unverifiedModelIDs_ = value;
    emit unverifiedModelIDsChanged();
}

void RemoteWorkerSettings::setAvailableModelsInNemba(std::vector<NembaModel> value)
{
    // The getter returns a reference to this vector, so iterators and element pointers taken
    // earlier must not be used after an assignment.
    availableModelsInNemba_ = std::move(value);
    emit availableModelsInNembaChanged();
}

void RemoteWorkerSettings::setShouldSelectNembaDefaultModel(bool value)
{
    shouldSelectNembaDefaultModel_ = value;
    emit shouldSelectNembaDefaultModelChanged();
}

void RemoteWorkerSettings::setCanceledJobIDs(const QList<QUuid>& value)
{
    // Replaces the whole list. To add an ID, take the copy from canceledJobIDs(), append to it and
    // assign the result.
    canceledJobIDs_ = value;
    emit canceledJobIDsChanged();
}

void RemoteWorkerSettings::setWrongJobIDs(const QList<QUuid>& value)
{
    wrongJobIDs_ = value;
    emit wrongJobIDsChanged();
}

void RemoteWorkerSettings::setWorkingOnImageID(std::optional<QUuid> value)
{
    workingOnImageID_ = value;
    emit workingOnImageIDChanged();
}

void RemoteWorkerSettings::setLastProgressPreviewImage(ImageHandle value)
{
    lastProgressPreviewImage_ = std::move(value);
    emit lastProgressPreviewImageChanged();
}

void RemoteWorkerSettings::setArtistWindowSize(std::optional<QSizeF> value)
{
    artistWindowSize_ = value;
    emit artistWindowSizeChanged();
}

void RemoteWorkerSettings::setForceWorkerID(const QString& value)
{
    forceWorkerID_ = value;
    emit forceWorkerIDChanged();
}

void RemoteWorkerSettings::setConsoleTxt(const QString& value)
{
    consoleTxt_ = value;
    emit consoleTxtChanged();
}

void RemoteWorkerSettings::setBackEndEnvironment(BEenvironmentOption value)
{
    backEndEnvironment_ = value;
    emit backEndEnvironmentChanged();
    // Written after the signal, so a directly connected slot still finds the previous raw value in
    // the defaults.
    defaults_.set(QStringLiteral("backEndEnvironment"), BEenvironment::rawValue(value));
}

QVariant RemoteWorkerSettings::workingOnImageIDValue() const { return optionalVariant(workingOnImageID_); }

QVariant RemoteWorkerSettings::lastProgressPreviewImageValue() const
{
    // The variant holds the image itself and not the handle. A null handle gives an invalid
    // QVariant, which avoids dereferencing it.
    return lastProgressPreviewImage_ ? QVariant::fromValue(*lastProgressPreviewImage_) : QVariant();
}

QVariant RemoteWorkerSettings::artistWindowSizeValue() const { return optionalVariant(artistWindowSize_); }

JobSettings& JobSettings::shared()
{
    // A new instance starts with a random jobRequestID, so the ID is not null even before the
    // first request.
    static auto* instance = new JobSettings;
    return *instance;
}

void JobSettings::setSentJobRequest(bool value)
{
    sentJobRequest_ = value;
    emit sentJobRequestChanged();
}

void JobSettings::setJobRequestID(const QUuid& value)
{
    jobRequestID_ = value;
    emit jobRequestIDChanged();
}

void JobSettings::setJobRequest(std::shared_ptr<const Project> value)
{
    // Only this reference to the old request is dropped; another holder keeps its document alive.
    // Null leaves no request in hand.
    jobRequest_ = std::move(value);
    emit jobRequestChanged();
}

void JobSettings::setJobModelID(std::optional<QString> value)
{
    // An absent ID and an empty string remain two different states.
    jobModelID_ = std::move(value);
    emit jobModelIDChanged();
}

void JobSettings::setJobCNModelID(std::optional<QString> value)
{
    jobCNModelID_ = std::move(value);
    emit jobCNModelIDChanged();
}

void JobSettings::setJobDisableSafety(bool value)
{
    jobDisableSafety_ = value;
    emit jobDisableSafetyChanged();
}

void JobSettings::setJobImages(std::vector<BatchImage> value)
{
    jobImages_ = std::move(value);
    emit jobImagesChanged();
}

void JobSettings::setShouldBeginJob(bool value)
{
    // Reading the flag does not lower it: it stays true until false is assigned, and a second true
    // signals again.
    shouldBeginJob_ = value;
    emit shouldBeginJobChanged();
}

void JobSettings::setShouldDoSubmitJob(bool value)
{
    shouldDoSubmitJob_ = value;
    emit shouldDoSubmitJobChanged();
}

void JobSettings::setShouldLoadCNmodel(bool value)
{
    shouldLoadCNmodel_ = value;
    emit shouldLoadCNmodelChanged();
}

void JobSettings::setDidReceiveJobRequest(bool value)
{
    didReceiveJobRequest_ = value;
    emit didReceiveJobRequestChanged();
}

void JobSettings::setInitiatingModel(bool value)
{
    initiatingModel_ = value;
    emit initiatingModelChanged();
}

void JobSettings::setJobQueuePosition(std::optional<std::int64_t> value)
{
    // Position 0 is a value and differs from an absent position, so test the optional and not the
    // number.
    jobQueuePosition_ = std::move(value);
    emit jobQueuePositionChanged();
}

void JobSettings::setJobStarted(bool value)
{
    jobStarted_ = value;
    emit jobStartedChanged();
}

void JobSettings::setJobCompleted(bool value)
{
    jobCompleted_ = value;
    emit jobCompletedChanged();
}

void JobSettings::setJobError(std::optional<JobError> value)
{
    // Does not raise gotAjobError. Assign the error first if slots on that flag are to read it.
    jobError_ = std::move(value);
    emit jobErrorChanged();
}

void JobSettings::setGotAjobError(bool value)
{
    gotAjobError_ = value;
    emit gotAjobErrorChanged();
}

void JobSettings::setJobWasCancelledByArtist(bool value)
{
    jobWasCancelledByArtist_ = value;
    emit jobWasCancelledByArtistChanged();
}

void JobSettings::setJobResult(std::optional<JobResult> value)
{
    // The same order holds for didReceiveJobResult: raised before this assignment, it would let
    // its slots read the previous result.
    jobResult_ = std::move(value);
    emit jobResultChanged();
}

void JobSettings::setDidReceiveJobResult(bool value)
{
    didReceiveJobResult_ = value;
    emit didReceiveJobResultChanged();
}

void JobSettings::setArtistProgressPool(std::vector<JobProgress> value)
{
    // Leaves backgroundArtistProgressPool alone; moving entries between the two pools is up to the
    // caller.
    artistProgressPool_ = std::move(value);
    emit artistProgressPoolChanged();
}

void JobSettings::setShouldUpdateProgress(bool value)
{
    shouldUpdateProgress_ = value;
    emit shouldUpdateProgressChanged();
}

QVariant JobSettings::jobModelIDValue() const { return optionalVariant(jobModelID_); }
QVariant JobSettings::jobCNModelIDValue() const { return optionalVariant(jobCNModelID_); }
QVariant JobSettings::jobQueuePositionValue() const { return optionalVariant(jobQueuePosition_); }

}  // namespace Kavro
