#pragma once

// The shared, observable state of the render-network client: the artist-side switches, the
// worker role with the back-end environment and the console text, the job in hand, and the last
// socket error shown to the user. The classes hold data only; the socket client and its message
// handling write them on the main thread. Every assignment announces a change, also of an equal
// value. Fields that nothing in the app reads or writes beyond their start are kept all the same,
// since the network's records and screens name them.

#include "core/ImageHandle.h"
#include "core/NetworkEnvironment.h"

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

signals:
    void useRemoteGenChanged();
    void useNembaPlusChanged();
    void developerModeIsOnChanged();

private:
    bool useRemoteGen_ = false;
    bool useNembaPlus_ = false;
    bool developerModeIsOn_ = false;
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

}  // namespace Kavro
