#include "ui/controls/LoRAListViewModel.h"

#include "core/engine/ControlNetLibrary.h"
#include "core/engine/GenerationContext.h"

#include <QStringList>

namespace Kavro {

LoRAListViewModel::LoRAListViewModel(LoRALibrary& library, std::function<std::filesystem::path()> loadedModelFolder,
                                     QObject* parent)
    : QAbstractListModel(parent), library_(library), loadedModelFolder_(std::move(loadedModelFolder))
{
    refresh();
}

int LoRAListViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> LoRAListViewModel::roleNames() const
{
    return {{NameRole, "name"},   {DetailsRole, "details"}, {TriggerWordsRole, "triggerWords"}, {EnabledRole, "enabled"},
            {WeightRole, "weight"}, {FitsRole, "fits"},      {ReasonRole, "reason"}};
}

QString LoRAListViewModel::briefFamilyName(const QString& family)
{
    static const std::pair<const char*, const char*> brief[] = {{"Stable Diffusion 1.x", "SD 1.x"},
                                                               {"Stable Diffusion 2.x", "SD 2.x"},
                                                               {"Stable Diffusion XL", "SDXL"},
                                                               {"Stable Diffusion 3", "SD3"}};
    for (const auto& [name, shortName] : brief)
        if (family == QLatin1String(name))
            return QString::fromLatin1(shortName);
    return family;
}

QVariant LoRAListViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const auto& summary = row.entry.summary;
    switch (role) {
    case NameRole:
        return row.entry.name;
    case DetailsRole: {
        // The family first, in a few letters, whether or not it is the loaded model's.
        QStringList parts{row.family.isEmpty() ? QStringLiteral("Family unknown") : briefFamilyName(row.family)};
        if (!summary.form.empty())
            parts << QString::fromStdString(summary.form);
        if (summary.rank > 0)
            parts << QStringLiteral("rank %1").arg(summary.rank);
        return parts.join(QStringLiteral(" · "));
    }
    case TriggerWordsRole: {
        QStringList words;
        for (const auto& word : summary.triggerWords)
            words << QString::fromStdString(word);
        return words.join(QStringLiteral(", "));
    }
    case EnabledRole:
        return row.entry.enabled;
    case WeightRole:
        return row.entry.weight;
    case FitsRole:
        return row.reason.isEmpty();
    case ReasonRole:
        return row.reason;
    default:
        return {};
    }
}

void LoRAListViewModel::refresh()
{
    const int before = count();
    beginResetModel();
    rows_.clear();
    const std::filesystem::path model = loadedModelFolder_ ? loadedModelFolder_() : std::filesystem::path();
    for (auto& entry : library_.entries()) {
        Row row{std::move(entry), {}, {}};
        if (!row.entry.problem.isEmpty())
            row.reason = row.entry.problem;
        else if (model.empty())
            row.reason = QStringLiteral("No model is loaded");
        else
            row.reason = LoRALibrary::misfit(model, row.entry.file);
        row.family = QString::fromStdString(row.entry.summary.architecture);
        if (row.family.isEmpty() && !model.empty() && row.reason.isEmpty())
            row.family = ControlNetLibrary::modelFamily(model);
        rows_.push_back(std::move(row));
    }
    endResetModel();
    if (count() != before)
        emit countChanged();
}

void LoRAListViewModel::followLoadedModel(GenerationContext& generation)
{
    connect(&generation, &GenerationContext::pipelineChanged, this, &LoRAListViewModel::refresh);
    connect(&generation, &GenerationContext::lorasChanged, this, &LoRAListViewModel::refresh);
}

bool LoRAListViewModel::add(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    try {
        library_.add(path.toStdString());
    } catch (const std::exception& e) {
        setAddError(QString::fromStdString(e.what()));
        return false;
    }
    setAddError({});
    refresh();
    return true;
}

void LoRAListViewModel::remove(const QString& name)
{
    library_.remove(name);
    refresh();
}

void LoRAListViewModel::setEnabled(const QString& name, bool enabled)
{
    library_.setEnabled(name, enabled);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].entry.name == name) {
            rows_[i].entry.enabled = enabled;
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {EnabledRole});
        }
    }
}

void LoRAListViewModel::setWeight(const QString& name, double weight)
{
    library_.setWeight(name, weight);
    const double stored = std::clamp(weight, LoRALibrary::lowestWeight, LoRALibrary::highestWeight);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].entry.name == name) {
            rows_[i].entry.weight = stored;
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {WeightRole});
        }
    }
}

void LoRAListViewModel::setAddError(const QString& error)
{
    if (error == addError_)
        return;
    addError_ = error;
    emit addErrorChanged();
}

}  // namespace Kavro
