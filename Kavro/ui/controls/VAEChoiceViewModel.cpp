#include "ui/controls/VAEChoiceViewModel.h"

#include "core/common/BackgroundWork.h"
#include "core/engine/VAELibrary.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"

#include <QPointer>

#include <cmath>

namespace Kavro {

VAEChoiceViewModel::VAEChoiceViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    Q_ASSERT(parts_.library);
}

// An import still running when the panel goes stops; its end finds nobody to tell.
VAEChoiceViewModel::~VAEChoiceViewModel() { addCancellation_.cancel(); }

namespace {

PipelineModelKind kindOf(const ModelInfo& model)
{
    if (model.isSD3 || model.isSD3XL)
        return PipelineModelKind::sd3;
    return model.isXL ? PipelineModelKind::sdxl : PipelineModelKind::sd;
}

}  // namespace

QStringList VAEChoiceViewModel::fitting() const
{
    QStringList fit;
    const auto shown = model();
    if (!shown)
        return fit;
    for (const auto& entry : parts_.library->entries())
        if (VAELibrary::misfit(entry, kindOf(*shown)).isEmpty())
            fit << entry.name;
    return fit;
}

QStringList VAEChoiceViewModel::names() const
{
    return QStringList{QString::fromLatin1(modelsOwn)} + fitting();
}

int VAEChoiceViewModel::selectedIndex() const
{
    const auto shown = model();
    if (!shown)
        return 0;
    const QString chosen = parts_.library->chosenFor(QString::fromStdString(shown->modelId));
    const int found = int(fitting().indexOf(chosen));
    return chosen.isEmpty() || found < 0 ? 0 : found + 1;
}

QString VAEChoiceViewModel::note() const
{
    const auto shown = model();
    if (!shown)
        return {};
    QStringList misfits;
    for (const auto& entry : parts_.library->entries())
        if (const QString why = VAELibrary::misfit(entry, kindOf(*shown)); !why.isEmpty())
            misfits << why;
    return misfits.join(QLatin1Char('\n'));
}

void VAEChoiceViewModel::choose(int index)
{
    const auto shown = model();
    const auto fit = fitting();
    if (!shown || index < 0 || index > int(fit.size()))
        return;
    try {
        parts_.library->choose(QString::fromStdString(shown->modelId), index == 0 ? QString() : fit[index - 1]);
    } catch (const std::exception& error) {
        addError_ = QString::fromUtf8(error.what());
    }
    emit changed();
}

bool VAEChoiceViewModel::add(const QUrl& file)
{
    if (adding_)
        return false;
    if (!file.isLocalFile() || file.toLocalFile().isEmpty()) {
        addError_ = QStringLiteral("Only a file on this computer can be added as a VAE");
        emit changed();
        return false;
    }
    const std::filesystem::path path = file.toLocalFile().toStdString();
    addError_.clear();
    adding_ = true;
    addingName_ = VAELibrary::nameFor(path);
    addProgress_ = 0;
    postedProgress_->store(0);
    addCancellation_ = StableDiffusion::CancellationToken();
    emit changed();
    emit addingChanged();

    QPointer<VAEChoiceViewModel> self(this);
    auto work = [self, library = parts_.library, path, cancellation = addCancellation_, progress = postedProgress_] {
        const auto tracking = BackgroundWork::track(cancellation);
        QString error;
        try {
            library->add(path, cancellation, [self, progress](const StableDiffusion::CheckpointImportProgress& step) {
                const double fraction = step.bytesTotal > 0 ? double(step.bytesDone) / double(step.bytesTotal) : 0.0;
                // Posted only when it moved a percent, so a large file does not flood the queue.
                if (std::abs(fraction - progress->exchange(fraction)) >= 0.01)
                    MainPoster::post(self, [self, fraction] {
                        if (self && self->adding_ && fraction > self->addProgress_) {
                            self->addProgress_ = fraction;
                            emit self->addingChanged();
                        }
                    });
            });
        } catch (const std::exception& failed) {
            // Cancelled: nothing to say, nothing kept.
            error = cancellation.isCancelled() ? QString() : QString::fromUtf8(failed.what());
        }
        MainPoster::post(self, [self, error] {
            if (self)
                self->added(error);
        });
    };
    try {
        if (parts_.startImport)
            parts_.startImport(std::move(work));
        else
            startDedicatedThread("kavro-vae", std::move(work));
    } catch (const std::exception& error) {
        added(QString::fromUtf8(error.what()));
        return false;
    }
    return true;
}

void VAEChoiceViewModel::cancelAdd()
{
    if (adding_)
        addCancellation_.cancel();
}

void VAEChoiceViewModel::added(const QString& error)
{
    adding_ = false;
    addingName_.clear();
    addProgress_ = 0;
    addError_ = error;
    emit addingChanged();
    emit changed();
    emit addFinished();
}

}  // namespace Kavro
