#pragma once

// The Embeddings block of the controls panel: the embeddings the user added, each with the kind
// of model it fits; "Add Embedding…" copies a checked file in, a row's context menu deletes it.
// Main thread only.

#include "core/embeddings/EmbeddingLibrary.h"

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <vector>

namespace Kavro {

class EmbeddingsViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { NameRole = Qt::UserRole + 1, ArchitectureRole };

    // No folder: an empty list that refuses additions.
    explicit EmbeddingsViewModel(std::optional<std::filesystem::path> folder, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(rows_.size()); }
    // What the last addition or deletion said; empty after a success.
    const QString& notice() const { return notice_; }

    Q_INVOKABLE bool addEmbedding(const QUrl& file);
    Q_INVOKABLE void deleteEmbedding(const QString& name);
    Q_INVOKABLE void refresh();

signals:
    void noticeChanged();
    void countChanged();

private:
    void setNotice(const QString& notice);

    std::optional<EmbeddingLibrary> library_;
    std::vector<InstalledEmbedding> rows_;
    QString notice_;
};

}  // namespace Kavro
