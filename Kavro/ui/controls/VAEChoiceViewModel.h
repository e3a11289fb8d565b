#pragma once

// The controls panel's VAE: which VAE the selected model decodes with, "The model's own" or one of
// the VAEs added that reads its family's latents, kept per model in the VAE library; "Add VAE…"
// imports a VAE file there off the main thread, with its progress and a cancel. The rules live in
// the library; this lists them for the screen. Main thread only.

#include "core/catalogue/ModelInfo.h"

#include <StableDiffusion/CancellationToken.h>

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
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
    // An import is running: the file's name and its progress (0 … 1).
    Q_PROPERTY(bool adding READ adding NOTIFY addingChanged)
    Q_PROPERTY(QString addingName READ addingName NOTIFY addingChanged)
    Q_PROPERTY(double addProgress READ addProgress NOTIFY addingChanged)

public:
    static constexpr const char* modelsOwn = "The model's own";

    struct Parts {
        VAELibrary* library = nullptr;  // required
        // The model the next run uses; none while none is known.
        std::function<std::optional<ModelInfo>()> model;
        // Runs an import; empty: on a thread of its own.
        std::function<void(std::function<void()>)> startImport;
    };

    explicit VAEChoiceViewModel(Parts parts, QObject* parent = nullptr);
    ~VAEChoiceViewModel() override;

    bool available() const { return model().has_value(); }
    QStringList names() const;
    int selectedIndex() const;
    QString note() const;
    QString addError() const { return addError_; }
    bool adding() const { return adding_; }
    const QString& addingName() const { return addingName_; }
    double addProgress() const { return addProgress_; }

    // An entry of `names`: kept as the model's choice. Out of range: nothing.
    Q_INVOKABLE void choose(int index);
    // Starts importing the VAE file; false (with `addError` saying why where there is a why) when
    // it cannot start: another import runs, or nothing on this computer was given. What the
    // import met is said in `addError` when it ends.
    Q_INVOKABLE bool add(const QUrl& file);
    // Stops the running import; nothing of it is kept.
    Q_INVOKABLE void cancelAdd();
    // The model or the library changed.
    Q_INVOKABLE void refresh() { emit changed(); }

signals:
    void changed();
    void addingChanged();
    // An import ended: added, refused or cancelled.
    void addFinished();

private:
    std::optional<ModelInfo> model() const { return parts_.model ? parts_.model() : std::nullopt; }
    // The names of the VAEs that fit the model, in order.
    QStringList fitting() const;
    void added(const QString& error);

    Parts parts_;
    QString addError_;
    bool adding_ = false;
    QString addingName_;
    double addProgress_ = 0;
    StableDiffusion::CancellationToken addCancellation_;
    // The latest fraction the import told; read on the main thread.
    std::shared_ptr<std::atomic<double>> postedProgress_ = std::make_shared<std::atomic<double>>(0.0);
};

}  // namespace Kavro
