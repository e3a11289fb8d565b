#include "ui/controls/EmbeddingsViewModel.h"

namespace Kavro {

EmbeddingsViewModel::EmbeddingsViewModel(std::optional<std::filesystem::path> folder, QObject* parent)
    : QAbstractListModel(parent)
{
    if (folder)
        library_.emplace(*folder);
    refresh();
}

int EmbeddingsViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant EmbeddingsViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const InstalledEmbedding& row = rows_[std::size_t(index.row())];
    switch (role) {
    case NameRole:
        return row.name;
    case ArchitectureRole:
        return QString::fromUtf8(displayName(row.architecture).data());
    default:
        return {};
    }
}

QHash<int, QByteArray> EmbeddingsViewModel::roleNames() const
{
    return {{NameRole, "name"}, {ArchitectureRole, "architecture"}};
}

void EmbeddingsViewModel::refresh()
{
    beginResetModel();
    rows_ = library_ ? library_->list() : std::vector<InstalledEmbedding>{};
    endResetModel();
    emit countChanged();
}

bool EmbeddingsViewModel::addEmbedding(const QUrl& file)
{
    if (!library_) {
        setNotice(QStringLiteral("Embeddings cannot be added here"));
        return false;
    }
    try {
        const InstalledEmbedding added = library_->add(file.isLocalFile() ? file.toLocalFile().toStdString()
                                                                          : file.toString().toStdString());
        setNotice(QString());
        refresh();
        return true;
    } catch (const EmbeddingLibraryError& error) {
        setNotice(error.text());
        return false;
    }
}

void EmbeddingsViewModel::deleteEmbedding(const QString& name)
{
    if (!library_)
        return;
    try {
        library_->remove(name);
        setNotice(QString());
    } catch (const EmbeddingLibraryError& error) {
        setNotice(error.text());
    }
    refresh();
}

void EmbeddingsViewModel::setNotice(const QString& notice)
{
    if (notice_ == notice)
        return;
    notice_ = notice;
    emit noticeChanged();
}

}  // namespace Kavro
