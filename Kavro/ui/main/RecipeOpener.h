#pragma once

// Recipes into the controls: a PNG opened or dropped on the main window (from Kavro or another
// tool) gives its `parameters` (or ComfyUI graph) to the settings restorer, and a recipe's text pasted into the
// prompt is offered the same way. The notice says what was applied and what could not be.

#include "core/recipes/GenerationParameters.h"
#include "core/recipes/ImageRecipe.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

namespace Kavro {

class SettingsRestorer;

class RecipeOpener : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool pastedRecipeOffered READ pastedRecipeOffered NOTIFY pastedRecipeOfferedChanged)
    Q_PROPERTY(bool reading READ reading NOTIFY readingChanged)

public:
    // Without a restorer: that of the app whose window made it, else one of the process's own
    // (made on first use).
    explicit RecipeOpener(QObject* parent = nullptr);
    explicit RecipeOpener(SettingsRestorer* restorer, QObject* parent = nullptr);
    ~RecipeOpener() override;

    const QString& notice() const { return notice_; }
    bool pastedRecipeOffered() const { return pastedRecipe_.has_value(); }
    // An image opened is being read.
    bool reading() const { return readings_ > 0; }

    // Reads the PNG's recipe off the main thread and applies it (`imageRead` says whether it
    // did); a notice says why not when the file cannot be read or carries none. Of images opened
    // one after another only the last is applied.
    Q_INVOKABLE void openImage(const QUrl& url);
    // The same at once, for bytes at hand; false when nothing was applied.
    bool openImageBytes(const QByteArray& bytes);
    // The prompt field's text after an edit: a whole recipe is offered, not applied.
    Q_INVOKABLE void promptEdited(const QString& text);
    Q_INVOKABLE void applyPastedRecipe();
    Q_INVOKABLE void dismiss();

signals:
    void noticeChanged();
    void pastedRecipeOfferedChanged();
    void readingChanged();
    void imageRead(bool applied);

private:
    bool applyRead(const ImageRecipe& recipe);
    void apply(const GenerationParameters& parameters, const QStringList& readNotes);
    void setNotice(const QString& notice);
    SettingsRestorer& restorer();

    QPointer<SettingsRestorer> restorer_;
    SettingsRestorer* ownRestorer_ = nullptr;
    QString notice_;
    std::optional<GenerationParameters> pastedRecipe_;
    int readings_ = 0;
    int lastAsked_ = 0;
};

}  // namespace Kavro
