#include "ui/controls/PreviewDecodersViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/Pipeline.h"

namespace Kavro {

namespace {

StableDiffusion::TinyDecoderFamily tinyFamilyOf(PipelineModelKind kind)
{
    switch (kind) {
    case PipelineModelKind::sd3: return StableDiffusion::TinyDecoderFamily::stableDiffusion3;
    case PipelineModelKind::sdxl: return StableDiffusion::TinyDecoderFamily::stableDiffusionXL;
    case PipelineModelKind::sd: break;
    }
    return StableDiffusion::TinyDecoderFamily::stableDiffusion;
}

}  // namespace

PreviewDecodersViewModel::PreviewDecodersViewModel(PreviewDecoderLibrary library, GenerationContext* generation, QObject* parent)
    : QAbstractListModel(parent), library_(std::move(library)), generation_(generation)
{
    if (generation_) {
        connect(generation_, &GenerationContext::tinyFinalDecodeChanged, this, &PreviewDecodersViewModel::fastFinalDecodeChanged);
        connect(generation_, &GenerationContext::pipelineChanged, this, &PreviewDecodersViewModel::refresh);
    }
    refresh();
}

int PreviewDecodersViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> PreviewDecodersViewModel::roleNames() const
{
    return {{NameRole, "name"}, {DetailsRole, "details"}, {UsedRole, "used"}};
}

QVariant PreviewDecodersViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const auto& entry = rows_[std::size_t(index.row())];
    switch (role) {
    case NameRole:
        return entry.name;
    case DetailsRole:
        return QStringLiteral("%1 · for %2 models")
            .arg(QString::fromUtf8(StableDiffusion::displayName(entry.family).data()), PreviewDecoderLibrary::modelsOf(entry.family));
    case UsedRole: {
        const auto used = usedDecoder();
        return used && used->name == entry.name;
    }
    default:
        return {};
    }
}

std::optional<PreviewDecoderLibrary::Entry> PreviewDecodersViewModel::usedDecoder() const
{
    const auto pipeline = generation_ ? generation_->pipeline() : nullptr;
    if (!pipeline)
        return std::nullopt;
    return library_.decoderFor(tinyFamilyOf(pipeline->modelKind()));
}

bool PreviewDecodersViewModel::fastFinalDecode() const { return generation_ && generation_->tinyFinalDecode(); }

void PreviewDecodersViewModel::setFastFinalDecode(bool on)
{
    if (generation_)
        generation_->setTinyFinalDecode(on);
}

QString PreviewDecodersViewModel::fastFinalDecodeNote() const
{
    if (!fastFinalDecode())
        return QStringLiteral("Off: the model's own VAE decodes each picture.");
    const auto pipeline = generation_->pipeline();
    if (!pipeline)
        return QStringLiteral("On: runs end with the preview decoder of the model's family, where one was added.");
    if (const auto used = usedDecoder())
        return QStringLiteral("On: runs end with %1, faster and a little softer; the recipe names it.").arg(used->name);
    return QStringLiteral("On, but no preview decoder for %1 models was added: the model's own VAE decodes.")
        .arg(PreviewDecoderLibrary::modelsOf(tinyFamilyOf(pipeline->modelKind())));
}

void PreviewDecodersViewModel::remove(const QString& name)
{
    library_.remove(name);
    refresh();
}

void PreviewDecodersViewModel::refresh()
{
    const int before = count();
    beginResetModel();
    rows_ = library_.entries();
    endResetModel();
    if (count() != before)
        emit countChanged();
    // Which decoder a run takes follows the rows and the model.
    emit fastFinalDecodeChanged();
}

}  // namespace Kavro
