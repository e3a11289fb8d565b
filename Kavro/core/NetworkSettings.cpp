/*
 * Implements the observable state of the render-network client. Setters store the value first and
 * then emit, so a directly connected slot that reads the property back sees the new value. Two
 * setters do more: worker mode also updates an atomic copy for other threads, and the environment
 * is also written to the defaults. The shared objects are created on first use and never deleted.
 */
#include "core/NetworkSettings.h"

#include "core/AppServices.h"
#include "core/OptionalVariant.h"
#include "platform/UserDefaults.h"

namespace Kavro {

SocketError& SocketError::shared()
{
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

RemoteWorkerSettings& RemoteWorkerSettings::shared()
{
    // The first call also builds AppServices if nothing has yet, because the defaults come from
    // there.
    static auto* instance = new RemoteWorkerSettings(AppServices::shared().defaults());
    return *instance;
}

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
    // Stored before the signal, so work that a slot starts on another thread already finds the new
    // mode. The release pairs with the acquire in remoteWorkerModeIsOnAnyThread.
    remoteWorkerModeMirror_.store(value, std::memory_order_release);
    emit remoteWorkerModeIsOnChanged();
}

void RemoteWorkerSettings::setUnverifiedModelIDs(const QStringList& value)
{
    unverifiedModelIDs_ = value;
    emit unverifiedModelIDsChanged();
}

void RemoteWorkerSettings::setShouldSelectNembaDefaultModel(bool value)
{
    shouldSelectNembaDefaultModel_ = value;
    emit shouldSelectNembaDefaultModelChanged();
}

void RemoteWorkerSettings::setCanceledJobIDs(const QList<QUuid>& value)
{
    canceledJobIDs_ = value;
    emit canceledJobIDsChanged();
}

void RemoteWorkerSettings::setWrongJobIDs(const QList<QUuid>& value)
{
    wrongJobIDs_ = value;
    emit wrongJobIDsChanged();
}

// Passing nullopt records that no image is being worked on.
void RemoteWorkerSettings::setWorkingOnImageID(std::optional<QUuid> value)
{
    workingOnImageID_ = value;
    emit workingOnImageIDChanged();
}

void RemoteWorkerSettings::setLastProgressPreviewImage(ImageHandle value)
{
    // A null handle clears the preview, and the property then reads as an invalid QVariant.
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
    // This runs after the signal, so a directly connected slot that looks in the defaults still
    // finds the earlier entry.
    defaults_.set(QStringLiteral("backEndEnvironment"), BEenvironment::rawValue(value));
}

QVariant RemoteWorkerSettings::workingOnImageIDValue() const { return optionalVariant(workingOnImageID_); }

QVariant RemoteWorkerSettings::lastProgressPreviewImageValue() const
{
    // Wraps the value behind the handle, not the handle, so property readers need not know the
    // handle type. The null test must come first because the handle is dereferenced.
    return lastProgressPreviewImage_ ? QVariant::fromValue(*lastProgressPreviewImage_) : QVariant();
}

QVariant RemoteWorkerSettings::artistWindowSizeValue() const { return optionalVariant(artistWindowSize_); }

}  // namespace Kavro
