#include "core/engine/LoRAPrompt.h"

#include <QRegularExpression>

#include <cmath>

namespace Kavro {
namespace {

const QRegularExpression& loraTag()
{
    static const QRegularExpression tag(QStringLiteral(R"(<lora:([^:<>]+)(?::([^:<>]*))?(?::[^<>]*)?>)"),
                                        QRegularExpression::CaseInsensitiveOption);
    return tag;
}

}  // namespace

QString renameLoRATags(const QString& prompt, const QString& from, const QString& to)
{
    QString text;
    qsizetype copied = 0;
    for (auto it = loraTag().globalMatch(prompt); it.hasNext();) {
        const auto match = it.next();
        if (match.captured(1).trimmed() != from)
            continue;
        text += prompt.mid(copied, match.capturedStart(1) - copied) + to;
        copied = match.capturedEnd(1);
    }
    return text + prompt.mid(copied);
}

PromptWithoutLoRAs takeLoRATags(const QString& prompt)
{
    const QRegularExpression& tag = loraTag();
    PromptWithoutLoRAs result;
    QString text;
    qsizetype from = 0;
    for (auto it = tag.globalMatch(prompt); it.hasNext();) {
        const auto match = it.next();
        text += prompt.mid(from, match.capturedStart() - from);
        from = match.capturedEnd();
        PromptLoRA lora{match.captured(1).trimmed(), 1.0};
        bool ok = false;
        const double weight = match.captured(2).trimmed().toDouble(&ok);
        if (ok && std::isfinite(weight))
            lora.weight = weight;
        if (!lora.name.isEmpty())
            result.loras.push_back(lora);
    }
    text += prompt.mid(from);
    if (result.loras.empty()) {
        result.text = prompt;
        return result;
    }
    // The separators the tags leave behind: doubled commas and spaces, and those at either end.
    static const QRegularExpression emptyItems(QStringLiteral(R"(\s*,(\s*,)+)"));
    static const QRegularExpression spaces(QStringLiteral(R"([ \t]{2,})"));
    text.replace(emptyItems, QStringLiteral(","));
    text.replace(spaces, QStringLiteral(" "));
    while (!text.isEmpty() && (text.front().isSpace() || text.front() == u','))
        text.remove(0, 1);
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == u','))
        text.chop(1);
    result.text = text;
    return result;
}

}  // namespace Kavro
