#include "core/engine/PromptNotice.h"

#include <StableDiffusion/PromptWeighting.h>

#include <QStringList>

namespace Kavro {
namespace {

QString number(double value)
{
    return QString::number(value, 'g', 6);
}

void describe(const QString& prompt, const QString& which, QStringList& lines)
{
    const QByteArray text = prompt.toUtf8();
    const auto adjustments = StableDiffusion::promptAdjustments(std::string_view(text.constData(), std::size_t(text.size())));
    for (const auto& weight : adjustments.weights) {
        lines << QStringLiteral("The weight %1 of \"%2\" in %3 is beyond %4; %5 was used")
                     .arg(number(weight.written), QString::fromStdString(weight.text), which,
                          number(StableDiffusion::maximumPromptWeight), number(weight.used));
    }
    if (adjustments.weightCount > adjustments.weights.size()) {
        lines << QStringLiteral("%1 more weights in %2 were brought within %3")
                     .arg(adjustments.weightCount - adjustments.weights.size())
                     .arg(which, number(StableDiffusion::maximumPromptWeight));
    }
    if (adjustments.cut) {
        lines << QStringLiteral("%1 is longer than %2 chunks of 75 tokens; the rest is left out")
                     .arg(which.left(1).toUpper() + which.mid(1))
                     .arg(StableDiffusion::maximumPromptChunks);
    }
}

}  // namespace

QString promptNotice(const QString& prompt, const QString& negativePrompt)
{
    QStringList lines;
    describe(prompt, QStringLiteral("the prompt"), lines);
    describe(negativePrompt, QStringLiteral("the negative prompt"), lines);
    return lines.join(QLatin1Char('\n'));
}

QString plainPromptNotice(std::optional<int> promptTokens, std::optional<int> negativePromptTokens)
{
    QStringList lines;
    const auto describeCount = [&](std::optional<int> tokens, const QString& which) {
        if (tokens && *tokens > plainPromptTokens)
            lines << QStringLiteral("%1 is %2 tokens long; only the first %3 are used and the rest is left out (Prompt "
                                    "Weights reads it all)")
                         .arg(which)
                         .arg(*tokens)
                         .arg(plainPromptTokens);
    };
    describeCount(promptTokens, QStringLiteral("The prompt"));
    describeCount(negativePromptTokens, QStringLiteral("The negative prompt"));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace Kavro
