#pragma once

// The picker's rows as a list model: one ModelRowViewModel per catalogue entry, with one role per
// value the row shows (named like the row's properties) and the role "row" for the row itself,
// which carries the actions and the popovers' state. Every change of the shared state redraws
// every row, with the current selection as the active model.

#include "ui/picker/ModelRowViewModel.h"

#include <QAbstractListModel>
#include <QHash>

#include <memory>
#include <vector>

namespace Kavro {

class ModelRowsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(Kavro::ModelRowBindings* bindings READ bindings CONSTANT)
public:
    ModelRowsModel(ModelRowEnvironment environment, ModelRowBindings& bindings, QObject* parent = nullptr);
    ~ModelRowsModel() override;

    // Rebuilds the rows for these entries, in this order.
    void setModels(const std::vector<ModelInfo>& models);
    // Removes the row of this model, wherever it stands now; false when there is none.
    bool removeModel(const std::string& modelId);
    // Re-reads the selection (the rows redraw themselves on every other change).
    void refresh();

    int count() const { return int(rows_.size()); }
    ModelRowViewModel* row(int index) const;
    Q_INVOKABLE QObject* rowAt(int index) const { return row(index); }
    Q_INVOKABLE int indexOfModel(const QString& modelId) const;
    ModelRowBindings* bindings() const { return &bindings_; }
    const std::shared_ptr<const ModelRowEnvironment>& environment() const { return environment_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    QString selectedModelId() const;
    void indexRows();

    std::shared_ptr<const ModelRowEnvironment> environment_;
    ModelRowBindings& bindings_;
    std::vector<std::unique_ptr<ModelRowViewModel>> rows_;
    QHash<const ModelRowViewModel*, int> positions_;
};

}  // namespace Kavro
