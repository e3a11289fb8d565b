/*
 * Presents the picker's entries to Qt views as a flat list with one view-model object per row.
 * Replacing or removing entries rebuilds a pointer-to-position index, and a row's changed()
 * becomes dataChanged at the position found there. The selection is read from the settings and
 * pushed into the rows when shared state changes or a row stores a choice. Roles are generated
 * from the row class's Qt properties.
 */
#include "ui/picker/ModelRowsModel.h"

#include "core/catalogue/Settings.h"

#include <QMetaProperty>

namespace Kavro {

namespace {

constexpr int rowRole = Qt::UserRole;

// Roles after "row" follow the row's own properties, in declaration order.
int firstPropertyIndex() { return ModelRowViewModel::staticMetaObject.propertyOffset(); }

}  // namespace

ModelRowsModel::ModelRowsModel(ModelRowEnvironment environment, ModelRowBindings& bindings, QObject* parent)
    : QAbstractListModel(parent),
      environment_(std::make_shared<const ModelRowEnvironment>(std::move(environment))),
      bindings_(bindings)
{
    environment_->observe(this, [this] { refresh(); });
}

ModelRowsModel::~ModelRowsModel() = default;

// The stored selection, not the picker's choice in the bindings, which may still await the alert's
// answer.
QString ModelRowsModel::selectedModelId() const
{
    return QString::fromStdString(environment_->settings->model().modelId);
}

void ModelRowsModel::setModels(const std::vector<ModelInfo>& models)
{
    beginResetModel();
    // The delegates of the old rows go with the reset; their rows go after them.
    for (auto& row : rows_)
        row.release()->deleteLater();
    rows_.clear();
    const QString active = selectedModelId();
    for (const ModelInfo& model : models) {
        auto row = std::make_unique<ModelRowViewModel>(model, environment_, bindings_, active);
        connect(row.get(), &ModelRowViewModel::selectionStored, this, &ModelRowsModel::refresh);
        ModelRowViewModel* raw = row.get();
        connect(raw, &ModelRowViewModel::changed, this, [this, raw] {
            // A replaced or removed row lives on until its deferred deletion and may still emit;
            // it is no longer in the index, so -1 drops the signal.
            const int at = positions_.value(raw, -1);
            if (at >= 0)
                emit dataChanged(index(at), index(at));
        });
        rows_.push_back(std::move(row));
    }
    indexRows();
    endResetModel();
    emit countChanged();
}

// Removes the first match only. Taking index 2 out of five rows moves 3 and 4 to 2 and 3, so the
// index is rebuilt before the view is told that the removal is over.
bool ModelRowsModel::removeModel(const std::string& modelId)
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->record().modelId == modelId) {
            beginRemoveRows({}, int(i), int(i));
            // A posted action of the row may still be queued: it is dropped with the row.
            rows_[i].release()->deleteLater();
            rows_.erase(rows_.begin() + std::ptrdiff_t(i));
            indexRows();
            endRemoveRows();
            emit countChanged();
            return true;
        }
    return false;
}

void ModelRowsModel::refresh()
{
    // Each row redraws itself on the same changes; only the selection is read again here.
    const QString active = selectedModelId();
    for (const auto& row : rows_)
        row->setActiveModelID(active);
}

void ModelRowsModel::indexRows()
{
    positions_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        positions_.insert(rows_[i].get(), int(i));
}

ModelRowViewModel* ModelRowsModel::row(int index) const
{
    return index >= 0 && index < int(rows_.size()) ? rows_[std::size_t(index)].get() : nullptr;
}

int ModelRowsModel::indexOfModel(const QString& modelId) const
{
    const std::string id = modelId.toStdString();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->record().modelId == id)
            return int(i);
    return -1;
}

int ModelRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ModelRowsModel::data(const QModelIndex& index, int role) const
{
    ModelRowViewModel* row = this->row(index.row());
    if (!row || index.parent().isValid())
        return {};
    if (role == rowRole)
        return QVariant::fromValue<QObject*>(row);
    // Reverses the numbering of roleNames(): rowRole + 1 gives the first property the row class
    // declares, modelId, and rowRole + 2 the second, modelVersion.
    const int property = role - rowRole - 1 + firstPropertyIndex();
    const QMetaObject& meta = ModelRowViewModel::staticMetaObject;
    // Roles below rowRole, such as Qt::DisplayRole, would give an index before the row's own
    // properties, so they are refused before the read.
    if (role <= rowRole || property >= meta.propertyCount())
        return {};
    return meta.property(property).read(row);
}

QHash<int, QByteArray> ModelRowsModel::roleNames() const
{
    QHash<int, QByteArray> names{{rowRole, "row"}};
    const QMetaObject& meta = ModelRowViewModel::staticMetaObject;
    // Starting at the class's own offset leaves out what QObject declares. Reordering the
    // Q_PROPERTY lines renumbers the roles here and in data() alike.
    for (int i = firstPropertyIndex(); i < meta.propertyCount(); ++i)
        names.insert(rowRole + 1 + i - firstPropertyIndex(), meta.property(i).name());
    return names;
}

}  // namespace Kavro
