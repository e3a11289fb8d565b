#include "ui/main/RecipeOpener.h"

#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "ui/library/SettingsRestorer.h"

#include <QFile>
#include <QStringView>

#include <algorithm>

namespace Kavro {
namespace {

// A PNG larger than this is no picture anyone shares as a recipe.
constexpr qint64 maximumRecipeImageSize = qint64(512) << 20;

// A recipe's settings line is far shorter than this. An edit reads at most this much of the
// prompt's end before the whole text is taken for a recipe, so a long prompt costs an edit little.
constexpr qsizetype longestSettingsLine = 8 * 1024;

// Whether the text's last line (past its trailing white space) could be a recipe's settings line.
bool mayEndInSettings(const QString& text)
{
    const QStringView end = QStringView(text).last(std::min(text.size(), longestSettingsLine)).trimmed();
    const qsizetype lineStart = end.lastIndexOf(QLatin1Char('\n'));
    if (lineStart < 0 && text.size() > longestSettingsLine)
        return false;
    return end.sliced(lineStart + 1).contains(QLatin1String("Steps:"));
}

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
    const QStringList notApplied = restorer().restoreRecipe(recipeSettings(parameters));
    setNotice(notApplied.isEmpty() ? QStringLiteral("The recipe's settings were applied")
                                   : QStringLiteral("The recipe's settings were applied, except:\n") +
                                         notApplied.join(QLatin1Char('\n')));
}

void RecipeOpener::setNotice(const QString& notice)
{
    if (notice_ == notice)
        return;
    notice_ = notice;
    emit noticeChanged();
}

}  // namespace Kavro
