#include "core/preparation/PipeStates.h"

#include "core/shell/AppServices.h"
#include "platform/ErrorDescription.h"

namespace Kavro {

QString PipelineState::errorText() const { return QString::fromStdString(errorDescription(error_)); }

PipeStates::PipeStates(QObject* parent) : QObject(parent) {}

PipeStates& PipeStates::shared() { return AppServices::shared().pipeStates(); }

void PipeStates::setPipelineLoader(std::shared_ptr<PipelineLoader> loader)
{
    if (loader == pipelineLoader_)
        return;
    pipelineLoader_ = std::move(loader);
    emit pipelineLoaderChanged();
}

void PipeStates::setPipelineLoaderState(const PipelineState& state)
{
    if (state == pipelineLoaderState_)
        return;
    pipelineLoaderState_ = state;
    emit pipelineLoaderStateChanged();
}

void PipeStates::setPipelineDownloader(std::shared_ptr<PipelineLoader> loader)
{
    if (loader == pipelineDownloader_)
        return;
    pipelineDownloader_ = std::move(loader);
    emit pipelineDownloaderChanged();
}

QString PipeStates::pipelineDownloaderModelId() const
{
    return pipelineDownloader_ ? QString::fromStdString(pipelineDownloader_->model().modelId) : QString();
}

void PipeStates::setPipelineDownloaderState(const PipelineState& state)
{
    if (state == pipelineDownloaderState_)
        return;
    pipelineDownloaderState_ = state;
    emit pipelineDownloaderStateChanged();
}

void PipeStates::setDidCancelDownload(bool value)
{
    if (value == didCancelDownload_)
        return;
    didCancelDownload_ = value;
    emit didCancelDownloadChanged();
}

void PipeStates::setDoForceRedownloadOfModelWithId(const QString& id)
{
    if (id == doForceRedownloadOfModelWithId_)
        return;
    doForceRedownloadOfModelWithId_ = id;
    emit doForceRedownloadOfModelWithIdChanged();
}

void PipeStates::beginPreparation()
{
    if (pipelineDownloader_)
        if (const auto downloader = pipelineDownloader_->downloader())
            downloader->invalidateAndCancel();
    setPipelineDownloader(nullptr);
    setPipelineDownloaderState(PipelineState::downloading(0));
}

void PipeStates::applyPreparationPhase(const PipelineLoader::Phase& phase)
{
    using Kind = PipelineLoader::Phase::Kind;
    switch (phase.kind()) {
    case Kind::downloading:
        setPipelineDownloaderState(PipelineState::downloading(phase.fraction()));
        break;
    case Kind::uncompressing:
        setDidCancelDownload(false);
        setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::uncompressing));
        break;
    case Kind::readyOnDisk:
        setDidCancelDownload(false);
        setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::loading));
        break;
    case Kind::loaded:
        setDidCancelDownload(false);
        setPipelineDownloaderState(PipelineState::of(PipelineState::Kind::ready));
        break;
    case Kind::failed:
    case Kind::undetermined:
    case Kind::waitingToDownload:
    case Kind::downloaded:
        break;
    }
}

bool PipeStates::preparationFailed()
{
    if (!didCancelDownload_)
        return false;
    setDidCancelDownload(false);
    return true;
}

void PipeStates::modelSelected(const QString& modelId)
{
    if (isDownloadUnderWay() && pipelineDownloaderModelId() != modelId)
        setDidCancelDownload(true);
}

bool PipeStates::isDownloadUnderWay() const
{
    const auto kind = pipelineDownloaderState_.kind();
    return (kind == PipelineState::Kind::downloading && pipelineDownloaderState_.fraction() != 0)
        || kind == PipelineState::Kind::uncompressing;
}

bool PipeStates::isBusy() const
{
    return pipelineDownloaderState_.kind() == PipelineState::Kind::loading || isDownloadUnderWay();
}

bool PipeStates::isPreparing(const QString& modelId) const
{
    return pipelineDownloader_ && pipelineDownloaderModelId() == modelId;
}

bool PipeStates::isDownloading(const QString& modelId) const { return isDownloadUnderWay() && isPreparing(modelId); }

bool PipeStates::isLoading(const QString& modelId) const
{
    return pipelineDownloaderState_.kind() == PipelineState::Kind::loading && isPreparing(modelId);
}

bool PipeStates::hasFailed(const QString& modelId) const
{
    return pipelineDownloaderState_.kind() == PipelineState::Kind::failed && isPreparing(modelId);
}

}  // namespace Kavro
