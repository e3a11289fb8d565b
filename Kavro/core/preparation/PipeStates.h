#pragma once

// The preparation of the selected model as every screen sees it: the loader at work, a simple
// mirror of its phase, and whether the user abandoned a download by choosing another model. The
// start-up view writes it through the steps below; the pickers, the controls panel and the main
// screen read it. Main thread only.

#include "core/preparation/PipelineLoader.h"

#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <string>

namespace Kavro {

class PipelineState {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(double fraction READ fraction CONSTANT)
    Q_PROPERTY(QString errorText READ errorText CONSTANT)
public:
    enum class Kind { downloading, failed, uncompressing, loading, ready };
    Q_ENUM(Kind)

    PipelineState() = default;  // `downloading` 0: nothing under way
    static PipelineState downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
    static PipelineState failed(std::exception_ptr error) { return {Kind::failed, 0, std::move(error)}; }
    static PipelineState of(Kind kind) { return {kind, 0, {}}; }

    Kind kind() const { return kind_; }
    double fraction() const { return fraction_; }
    std::exception_ptr error() const { return error_; }
    QString errorText() const;

    bool operator==(const PipelineState& other) const
    {
        return kind_ == other.kind_ && fraction_ == other.fraction_ && error_ == other.error_;
    }

private:
    PipelineState(Kind kind, double fraction, std::exception_ptr error)
        : kind_(kind), fraction_(fraction), error_(std::move(error))
    {
    }
    Kind kind_ = Kind::downloading;
    double fraction_ = 0;
    std::exception_ptr error_;
};

class PipeStates : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::shared_ptr<Kavro::PipelineLoader> pipelineLoader READ pipelineLoader WRITE setPipelineLoader
                   NOTIFY pipelineLoaderChanged)
    Q_PROPERTY(std::shared_ptr<Kavro::PipelineLoader> pipelineDownloader READ pipelineDownloader
                   WRITE setPipelineDownloader NOTIFY pipelineDownloaderChanged)
    Q_PROPERTY(Kavro::PipelineState pipelineLoaderState READ pipelineLoaderState WRITE setPipelineLoaderState
                   NOTIFY pipelineLoaderStateChanged)
    Q_PROPERTY(Kavro::PipelineState pipelineDownloaderState READ pipelineDownloaderState
                   WRITE setPipelineDownloaderState NOTIFY pipelineDownloaderStateChanged)
    Q_PROPERTY(bool didCancelDownload READ didCancelDownload WRITE setDidCancelDownload NOTIFY didCancelDownloadChanged)
    Q_PROPERTY(QString doForceRedownloadOfModelWithId READ doForceRedownloadOfModelWithId
                   WRITE setDoForceRedownloadOfModelWithId NOTIFY doForceRedownloadOfModelWithIdChanged)
    // The `modelId` of the loader at work, empty when there is none.
    Q_PROPERTY(QString pipelineDownloaderModelId READ pipelineDownloaderModelId NOTIFY pipelineDownloaderChanged)
    Q_PROPERTY(bool isDownloadUnderWay READ isDownloadUnderWay NOTIFY pipelineDownloaderStateChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY pipelineDownloaderStateChanged)
public:
    explicit PipeStates(QObject* parent = nullptr);
    // The app's instance, owned by the app's services.
    static PipeStates& shared();

    // Declared for the selected model's loader and its mirror; nothing in the app uses them.
    std::shared_ptr<PipelineLoader> pipelineLoader() const { return pipelineLoader_; }
    void setPipelineLoader(std::shared_ptr<PipelineLoader> loader);
    PipelineState pipelineLoaderState() const { return pipelineLoaderState_; }
    void setPipelineLoaderState(const PipelineState& state);

    // The loader preparing the selected model, from its construction until the next preparation.
    std::shared_ptr<PipelineLoader> pipelineDownloader() const { return pipelineDownloader_; }
    void setPipelineDownloader(std::shared_ptr<PipelineLoader> loader);
    QString pipelineDownloaderModelId() const;
    PipelineState pipelineDownloaderState() const { return pipelineDownloaderState_; }
    void setPipelineDownloaderState(const PipelineState& state);
    bool didCancelDownload() const { return didCancelDownload_; }
    void setDidCancelDownload(bool value);
    QString doForceRedownloadOfModelWithId() const { return doForceRedownloadOfModelWithId_; }
    void setDoForceRedownloadOfModelWithId(const QString& id);

    // The writers' steps.

    // Start of a preparation, a switch or a retry: cancels the old loader's transfer, lets go of
    // the loader and resets the state to `downloading` 0.
    void beginPreparation();
    // One phase of the loader, already on the main thread.
    void applyPreparationPhase(const PipelineLoader::Phase& phase);
    // The awaited preparation failed. Returns true when the failure is silenced because the user
    // had switched models during the download; the state keeps its last value either way.
    bool preparationFailed();
    // The user chose a model in the picker.
    Q_INVOKABLE void modelSelected(const QString& modelId);

    // The readers' tests.

    // A transfer or an unpack is running: `downloading` with a fraction other than 0, or
    // `uncompressing`.
    bool isDownloadUnderWay() const;
    // `loading`, or a download under way.
    bool isBusy() const;
    Q_INVOKABLE bool isDownloading(const QString& modelId) const;
    Q_INVOKABLE bool isLoading(const QString& modelId) const;
    Q_INVOKABLE bool hasFailed(const QString& modelId) const;
    // A selection switches models only while nothing is loading.
    bool canSwitchModels() const { return pipelineDownloaderState_.kind() != PipelineState::Kind::loading; }

signals:
    void pipelineLoaderChanged();
    void pipelineLoaderStateChanged();
    void pipelineDownloaderChanged();
    void pipelineDownloaderStateChanged();
    void didCancelDownloadChanged();
    void doForceRedownloadOfModelWithIdChanged();

private:
    bool isPreparing(const QString& modelId) const;

    std::shared_ptr<PipelineLoader> pipelineLoader_;
    PipelineState pipelineLoaderState_;
    std::shared_ptr<PipelineLoader> pipelineDownloader_;
    PipelineState pipelineDownloaderState_;
    bool didCancelDownload_ = false;
    QString doForceRedownloadOfModelWithId_;
};

}  // namespace Kavro
