#pragma once

// The controls panel's VAE: which VAE the selected model decodes with, "The model's own" or one of
// the VAEs added that reads its family's latents, kept per model in the VAE library; "Add VAE…"
// imports a VAE file there. The rules live in the library; this lists them for the screen.
// Main thread only.

#include "core/catalogue/ModelInfo.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace Kavro {

class VAELibrary;

class VAEChoiceViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY changed)
    // "The model's own" first, then the VAEs that fit the model, by name.
    Q_PROPERTY(QStringList names READ names NOTIFY changed)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    // Under the picker: the added VAEs that do not fit the model, and why.
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QString addError READ addError NOTIFY changed)

public:
    static constexpr const char* modelsOwn = "The model's own";

    struct Parts {
        VAELibrary* library = nullptr;  // required
        // The model the next run uses; none while none is known.
        std::function<std::optional<ModelInfo>()> model;
    };

    explicit VAEChoiceViewModel(Parts parts, QObject* parent = nullptr);

    bool available() const { return model().has_value(); }
    QStringList names() const;
    int selectedIndex() const;
    QString note() const;
    QString addError() const { return addError_; }

    // An entry of `names`: kept as the model's choice. Out of range: nothing.
    Q_INVOKABLE void choose(int index);
    // Imports the VAE file; false with `addError` saying why when it is no VAE.
    Q_INVOKABLE bool add(const QUrl& file);
    // The model or the library changed.
    Q_INVOKABLE void refresh() { emit changed(); }

signals:
    void changed();

private:
    std::optional<ModelInfo> model() const { return parts_.model ? parts_.model() : std::nullopt; }
    // The names of the VAEs that fit the model, in order.
    QStringList fitting() const;

    Parts parts_;
    QString addError_;
};

}  // namespace Kavro
