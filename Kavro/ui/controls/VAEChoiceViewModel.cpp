#include "ui/controls/VAEChoiceViewModel.h"

#include "core/engine/VAELibrary.h"

namespace Kavro {

VAEChoiceViewModel::VAEChoiceViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    Q_ASSERT(parts_.library);
}

namespace {

PipelineModelKind kindOf(const ModelInfo& model)
{
    if (model.isSD3 || model.isSD3XL)
        return PipelineModelKind::sd3;
    return model.isXL ? PipelineModelKind::sdxl : PipelineModelKind::sd;
}

}  // namespace

QStringList VAEChoiceViewModel::fitting() const
{
    QStringList fit;
    const auto shown = model();
    if (!shown)
        return fit;
    for (const auto& entry : parts_.library->entries())
        if (VAELibrary::misfit(entry, kindOf(*shown)).isEmpty())
            fit << entry.name;
    return fit;
}

QStringList VAEChoiceViewModel::names() const
{
    return QStringList{QString::fromLatin1(modelsOwn)} + fitting();
}

int VAEChoiceViewModel::selectedIndex() const
{
    const auto shown = model();
    if (!shown)
        return 0;
    const QString chosen = parts_.library->chosenFor(QString::fromStdString(shown->modelId));
    const int found = int(fitting().indexOf(chosen));
    return chosen.isEmpty() || found < 0 ? 0 : found + 1;
}

QString VAEChoiceViewModel::note() const
{
    const auto shown = model();
    if (!shown)
        return {};
    QStringList misfits;
    for (const auto& entry : parts_.library->entries())
        if (const QString why = VAELibrary::misfit(entry, kindOf(*shown)); !why.isEmpty())
            misfits << why;
    return misfits.join(QLatin1Char('\n'));
}

void VAEChoiceViewModel::choose(int index)
{
    const auto shown = model();
    const auto fit = fitting();
    if (!shown || index < 0 || index > int(fit.size()))
        return;
    try {
        parts_.library->choose(QString::fromStdString(shown->modelId), index == 0 ? QString() : fit[index - 1]);
    } catch (const std::exception& error) {
        addError_ = QString::fromUtf8(error.what());
    }
    emit changed();
}

bool VAEChoiceViewModel::add(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    try {
        parts_.library->add(path.toStdString());
        addError_.clear();
    } catch (const std::exception& error) {
        addError_ = QString::fromUtf8(error.what());
    }
    emit changed();
    return addError_.isEmpty();
}

}  // namespace Kavro
