#pragma once

// The controls panel's preview decoders: the tiny decoders the user added (TAESD, TAESDXL,
// TAESD3, added through the model import), each with the models it draws for, and a row's Remove;
// and the fast final decode, off by default, which ends each run with the tiny decoder of the
// loaded model's family instead of the model's own VAE (for few-step models, where the VAE is a
// large part of the time). The rules live here and in the library; QML only binds.

#include "core/engine/PreviewDecoderLibrary.h"

#include <QAbstractListModel>

#include <vector>

namespace Kavro {

class GenerationContext;

class PreviewDecodersViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool fastFinalDecode READ fastFinalDecode WRITE setFastFinalDecode NOTIFY fastFinalDecodeChanged)
    // Under the switch: what it does with the model loaded now.
    Q_PROPERTY(QString fastFinalDecodeNote READ fastFinalDecodeNote NOTIFY fastFinalDecodeChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        DetailsRole,  // "TAESDXL · for Stable Diffusion XL models"
        UsedRole,     // the one runs of the loaded model take
    };

    // `generation` keeps the switch and says which model is loaded; none: the switch is only shown.
    PreviewDecodersViewModel(PreviewDecoderLibrary library, GenerationContext* generation, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(rows_.size()); }
    bool fastFinalDecode() const;
    void setFastFinalDecode(bool on);
    QString fastFinalDecodeNote() const;

    Q_INVOKABLE void remove(const QString& name);
    // Reads the folder again (a decoder was imported, another model loaded).
    Q_INVOKABLE void refresh();

signals:
    void countChanged();
    void fastFinalDecodeChanged();

private:
    // The decoder runs of the loaded model take; none without a model or a decoder of its family.
    std::optional<PreviewDecoderLibrary::Entry> usedDecoder() const;

    PreviewDecoderLibrary library_;
    GenerationContext* generation_;
    std::vector<PreviewDecoderLibrary::Entry> rows_;
};

}  // namespace Kavro
