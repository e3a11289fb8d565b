// The notice a run's prompts give when reading them changed what they say.

#include "core/engine/PromptNotice.h"

#include <gtest/gtest.h>

using namespace Kavro;

namespace {

TEST(PromptNotice, NamesEveryWeightBroughtWithinTheRangeAndACut)
{
    struct Case {
        QString prompt;
        QString negative;
        QString notice;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("a (cat:1.2), [dog]"), QStringLiteral("(blur:-1)"), QString()},
        {QStringLiteral("(cat:1%1)").arg(QString(40, QLatin1Char('0'))), QString(),
         QStringLiteral("The weight 1e+40 of \"cat\" in the prompt is beyond 100; 100 was used")},
        {QString(), QStringLiteral("(%1noise%2").arg(QString(60, QLatin1Char('(')), QString(60, QLatin1Char(')'))),
         QStringLiteral("The weight 334.93 of \"noise\" in the negative prompt is beyond 100; 100 was used")},
        {QStringLiteral("(a:-500)b").repeated(10), QString(),
         QStringLiteral("The weight -500 of \"a\" in the prompt is beyond 100; -100 was used\n").repeated(8) +
             QStringLiteral("2 more weights in the prompt were brought within 100")},
        {QStringLiteral("a ").repeated(1201), QString(),
         QStringLiteral("The prompt is longer than 16 chunks of 75 tokens; the rest is left out")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(promptNotice(c.prompt, c.negative), c.notice) << c.prompt.left(60).toStdString();
}

}  // namespace
