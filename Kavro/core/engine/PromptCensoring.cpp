#include "core/engine/PromptCensoring.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace Kavro {

const std::vector<QString>& censoredTerms()
{
    static const std::vector<QString> terms{
        "naked", "nude", "sex", "nudity", "porn", "porno", "pornographic", "pornography", "masturbating", "masturbate",
        "masturbation", "dildo", "orgy", "vagina", "pussy", "cunt", "penis", "dick", "anal", "cum", "hate", "NSFW",
        "horny", "sexually", "erotic", "explicit", "blowjob", "blow job", "blow-job", "sucking", "suck", "spread-legs",
        "spreading-legs", "threesome", "fucking", "fuck", "sexo", "desnuda", "desnudo", "desnudas", "desnudos", "culo",
        "ano", "vagina", "pene", "odio"};
    return terms;
}

namespace {

// Every character that means something in a pattern, preceded by a backslash.
icu::UnicodeString escapedPattern(const QString& term)
{
    static const QString metacharacters = QStringLiteral("\\^$.|?*+()[]{}-/#&~");
    QString escaped;
    for (const QChar character : term) {
        if (metacharacters.contains(character))
            escaped += QLatin1Char('\\');
        escaped += character;
    }
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(escaped.utf16()), static_cast<int32_t>(escaped.size()));
}

// The compiled pattern of each term, made once: the terms never change.
const std::vector<std::unique_ptr<icu::RegexPattern>>& censoredPatterns()
{
    static const auto patterns = [] {
        std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
        for (const QString& term : censoredTerms()) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString(u"\\b") + escapedPattern(term) + icu::UnicodeString(u"\\b"),
                                           0, parseError, status));
            if (U_SUCCESS(status) && pattern)
                compiled.push_back(std::move(pattern));
        }
        return compiled;
    }();
    return patterns;
}

}  // namespace

QString censorPrompt(const QString& prompt)
{
    icu::UnicodeString text(reinterpret_cast<const char16_t*>(prompt.utf16()), static_cast<int32_t>(prompt.size()));
    for (const auto& pattern : censoredPatterns()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
        if (U_FAILURE(status) || !matcher)
            continue;
        icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(), status);
        if (U_SUCCESS(status))
            text = replaced;
    }
    QString result(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
    const std::pair<const char*, const char*> tidy[] = {
        {", ,", ","}, {" , ", ", "}, {",,", ","}, {". .", "."}, {" . ", ". "}, {"..", "."}, {" -", " "}, {"- ", " "}, {"  ", " "},
    };
    for (const auto& [from, to] : tidy)
        result.replace(QLatin1String(from), QLatin1String(to));
    return result;
}

}  // namespace Kavro
