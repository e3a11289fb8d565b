#include "ui/main/RecipeOpener.h"

#include "core/recipes/ImageRecipe.h"
#include "core/recipes/RunRecipe.h"
#include "platform/MainPoster.h"
#include "ui/library/SettingsRestorer.h"
#include "ui/startup/KavroApp.h"

#include <QFile>
#include <QQmlEngine>
#include <QStringView>

#include <algorithm>

namespace Kavro {
namespace {

// A recipe's settings line, with the lines some tools add after it, sits well within this much of
// the text's end. An edit reads at most this much before the whole text is taken for a recipe, so
// a long prompt costs an edit little.
constexpr qsizetype recipeTailLength = 8 * 1024;

// Whether the text's end could hold a recipe's settings line: a line holding "Steps:" that starts
// within that end, whatever lines follow it.
bool mayEndInSettings(const QString& text)
{
    const QStringView end = QStringView(text).last(std::min(text.size(), recipeTailLength));
    const qsizetype settings = end.lastIndexOf(QLatin1String("Steps:"));
    if (settings < 0)
        return false;
    return end.first(settings).lastIndexOf(QLatin1Char('\n')) >= 0 || end.size() == text.size();
}

}  // namespace

RecipeOpener::RecipeOpener(QObject* parent) : RecipeOpener(nullptr, parent) {}

RecipeOpener::RecipeOpener(SettingsRestorer* restorer, QObject* parent) : QObject(parent), restorer_(restorer) {}

RecipeOpener::~RecipeOpener() = default;

SettingsRestorer& RecipeOpener::restorer()
{
    if (restorer_)
        return *restorer_;
    // Made by a window's screen: its recipes go to that window's app.
    if (const QQmlEngine* engine = qmlEngine(this))
        if (KavroApp* app = KavroApp::of(*engine)) {
            restorer_ = app->recipeRestorer();
            return *restorer_;
        }
    if (!ownRestorer_)
        ownRestorer_ = new SettingsRestorer(this);
    return *ownRestorer_;
}

void RecipeOpener::openImage(const QUrl& url)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    const int reading = ++readings_;
    if (reading == 1)
        emit readingChanged();
    // Off the main thread: a file may hold far more than its recipe, and only the recipe's
    // text is read. The last file opened is the one applied.
    QPointer<RecipeOpener> self(this);
    const int asked = ++lastAsked_;
    globalPool().start([self, path, asked] {
        QFile file(path);
        const std::optional<ImageRecipe> recipe =
            file.open(QIODevice::ReadOnly) ? std::optional(recipeOfPng(file)) : std::nullopt;
        MainPoster::post(self, [self, recipe, asked] {
            if (!self)
                return;
            if (asked == self->lastAsked_)
                self->applyRead(recipe ? *recipe : ImageRecipe{std::nullopt, {QStringLiteral("The image could not be read")}});
            if (--self->readings_ == 0)
                emit self->readingChanged();
        });
    });
}

bool RecipeOpener::openImageBytes(const QByteArray& bytes)
{
    return applyRead(recipeOfPng(bytes));
}

bool RecipeOpener::applyRead(const ImageRecipe& recipe)
{
    if (!recipe.parameters) {
        setNotice(recipe.notes.isEmpty() ? QStringLiteral("This image carries no generation parameters")
                                         : recipe.notes.join(QLatin1Char('\n')));
        emit imageRead(false);
        return false;
    }
    apply(*recipe.parameters, recipe.notes);
    emit imageRead(true);
    return true;
}

void RecipeOpener::promptEdited(const QString& text)
{
    const bool offered = pastedRecipe_.has_value();
    pastedRecipe_ = mayEndInSettings(text) && looksLikeRecipe(text) ? parseGenerationParameters(text) : std::nullopt;
    if (offered != pastedRecipe_.has_value())
        emit pastedRecipeOfferedChanged();
}

void RecipeOpener::applyPastedRecipe()
{
    if (!pastedRecipe_)
        return;
    const GenerationParameters parameters = *pastedRecipe_;
    pastedRecipe_.reset();
    emit pastedRecipeOfferedChanged();
    apply(parameters, {});
}

void RecipeOpener::dismiss()
{
    if (pastedRecipe_) {
        pastedRecipe_.reset();
        emit pastedRecipeOfferedChanged();
    }
    setNotice(QString());
}

void RecipeOpener::apply(const GenerationParameters& parameters, const QStringList& readNotes)
{
    // A hires upscaler the user added replays with it, as the bundled ones do.
    SettingsRestorer& restoring = restorer();
    RecipeSettings settings = recipeSettings(parameters, [&](const QString& name) { return restoring.knowsHiresUpscaler(name); });
    settings.notes = readNotes + settings.notes;
    const RecipeRestore restore = restoring.restoreRecipe(settings);
    // Only what was applied is said to be.
    QString header;
    if (restore.settingsApplied)
        header = restore.notApplied.isEmpty() ? QStringLiteral("The recipe's settings were applied")
                                              : QStringLiteral("The recipe's settings were applied, except:");
    else if (restore.promptApplied)
        header = restore.notApplied.isEmpty() ? QStringLiteral("The recipe's prompt was applied; it holds no other settings")
                                              : QStringLiteral("Only the recipe's prompt was applied:");
    else
        header = QStringLiteral("None of the recipe's settings could be applied:");
    QStringList lines{header};
    lines << restore.notApplied << restore.changed;
    if (!restore.model.isEmpty())
        lines << restore.model;
    setNotice(lines.join(QLatin1Char('\n')));
}

void RecipeOpener::setNotice(const QString& notice)
{
    if (notice_ == notice)
        return;
    notice_ = notice;
    emit noticeChanged();
}

}  // namespace Kavro
