#include "ui/main/RecipeOpener.h"

#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "ui/library/SettingsRestorer.h"

#include <QFile>

namespace Kavro {
namespace {

// A PNG larger than this is no picture anyone shares as a recipe.
constexpr qint64 maximumRecipeImageSize = qint64(512) << 20;

}  // namespace

RecipeOpener::RecipeOpener(QObject* parent) : RecipeOpener(nullptr, parent) {}

RecipeOpener::RecipeOpener(SettingsRestorer* restorer, QObject* parent) : QObject(parent), restorer_(restorer) {}

RecipeOpener::~RecipeOpener() = default;

SettingsRestorer& RecipeOpener::restorer()
{
    if (restorer_)
        return *restorer_;
    if (!ownRestorer_)
        ownRestorer_ = new SettingsRestorer(this);
    return *ownRestorer_;
}

bool RecipeOpener::openImage(const QUrl& url)
{
    QFile file(url.isLocalFile() ? url.toLocalFile() : url.toString());
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumRecipeImageSize) {
        setNotice(QStringLiteral("The image could not be read"));
        return false;
    }
    return openImageBytes(file.readAll());
}

bool RecipeOpener::openImageBytes(const QByteArray& bytes)
{
    const auto texts = pngTextChunks(bytes);
    const auto found = texts.find(parametersKey);
    const auto parameters = found == texts.end() ? std::nullopt : parseGenerationParameters(found->second);
    if (!parameters) {
        setNotice(QStringLiteral("This image carries no generation parameters"));
        return false;
    }
    apply(*parameters);
    return true;
}

void RecipeOpener::promptEdited(const QString& text)
{
    const bool offered = pastedRecipe_.has_value();
    pastedRecipe_ = looksLikeRecipe(text) ? parseGenerationParameters(text) : std::nullopt;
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
    apply(parameters);
}

void RecipeOpener::dismiss()
{
    if (pastedRecipe_) {
        pastedRecipe_.reset();
        emit pastedRecipeOfferedChanged();
    }
    setNotice(QString());
}

void RecipeOpener::apply(const GenerationParameters& parameters)
{
    QStringList changed;
    const QStringList notApplied = restorer().restoreRecipe(recipeSettings(parameters), &changed);
    // A sampler or schedule type stays for every later run, so the notice says it changed.
    QString notice = QStringLiteral("The recipe's settings were applied");
    if (!changed.isEmpty())
        notice += QStringLiteral(".\n") + changed.join(QStringLiteral(".\n")) + QLatin1Char('.');
    if (!notApplied.isEmpty())
        notice += (changed.isEmpty() ? QStringLiteral(", except:\n") : QStringLiteral("\nNot applied:\n")) +
                  notApplied.join(QLatin1Char('\n'));
    setNotice(notice);
}

void RecipeOpener::setNotice(const QString& notice)
{
    if (notice_ == notice)
        return;
    notice_ = notice;
    emit noticeChanged();
}

}  // namespace Kavro
