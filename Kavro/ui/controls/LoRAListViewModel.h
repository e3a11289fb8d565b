#pragma once

// The controls panel's LoRAs: every file the user added, with its switch and weight, those that
// do not fit the loaded model dimmed with the reason; "Add LoRA…" checks a file and copies it in,
// and a row's context menu deletes it. The rules live in the LoRA library; this lists them for
// the screen.

#include "core/engine/LoRALibrary.h"

#include <QAbstractListModel>
#include <QUrl>

#include <filesystem>
#include <functional>

namespace Kavro {

class GenerationContext;

class LoRAListViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The outcome of the last Add LoRA…: what went wrong, empty when it was added.
    Q_PROPERTY(QString addError READ addError NOTIFY addErrorChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        DetailsRole,       // "Stable Diffusion 1.x · LoRA · rank 16"
        TriggerWordsRole,  // "kavro style, watercolor"
        EnabledRole,
        WeightRole,
        FitsRole,
        ReasonRole,  // why it does not fit; empty when it does
    };

    // `loadedModelFolder` says which model folder the LoRAs are matched against (empty: none loaded).
    LoRAListViewModel(LoRALibrary& library, std::function<std::filesystem::path()> loadedModelFolder, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    const QString& addError() const { return addError_; }

    // A file from the file dialog or dropped on the section; true when it was added.
    Q_INVOKABLE bool add(const QUrl& file);
    Q_INVOKABLE void remove(const QString& name);
    Q_INVOKABLE void setEnabled(const QString& name, bool enabled);
    Q_INVOKABLE void setWeight(const QString& name, double weight);
    // Reads the folder and matches every LoRA to the loaded model again.
    Q_INVOKABLE void refresh();
    // "SD 1.x", "SDXL" … for a family's full name; other names as they are.
    static QString briefFamilyName(const QString& family);
    // Matches the rows again whenever `generation` loads another model (or none), so a LoRA is
    // switchable as soon as a model of its family is in.
    void followLoadedModel(GenerationContext& generation);

signals:
    void countChanged();
    void addErrorChanged();

private:
    struct Row {
        LoRALibrary::Entry entry;
        QString reason;
        // The family the file names, or where it does not, that of the loaded model it fits.
        QString family;
    };
    void setAddError(const QString& error);

    LoRALibrary& library_;
    std::function<std::filesystem::path()> loadedModelFolder_;
    std::vector<Row> rows_;
    QString addError_;
};

}  // namespace Kavro
