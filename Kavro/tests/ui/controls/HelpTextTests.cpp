#include "testsupport/ScreenCheck.h"
#include "ui/controls/HelpContent.h"
#include "ui/kit/IconGlyphs.h"
#include "ui/controls/StylePreset.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <unordered_set>

using namespace Kavro;

namespace {

struct InlineView {
    std::vector<std::string> bold;                          // each bold stretch, whitespace folded
    std::vector<std::pair<std::string, std::string>> links;  // (label, address)
    std::string text;                                        // every character shown, whitespace folded
    bool operator==(const InlineView&) const = default;
};

std::string folded(const std::string& text)
{
    return QString::fromStdString(text).simplified().toStdString();
}

InlineView viewOf(const StyledText& styled)
{
    InlineView view;
    std::string boldStretch;
    bool inBold = false;
    std::string text;
    for (const StyledRun& run : styled.runs()) {
        if (run.bold)
            boldStretch += run.text;
        else if (inBold)
            view.bold.push_back(folded(boldStretch)), boldStretch.clear();
        inBold = run.bold;
        if (!run.link.empty()) {
            if (!view.links.empty() && view.links.back().second == run.link && text.ends_with(view.links.back().first))
                view.links.back().first += run.text;
            else
                view.links.push_back({run.text, run.link});
        }
        text += run.text;
    }
    if (inBold)
        view.bold.push_back(folded(boldStretch));
    for (auto& link : view.links)
        link.first = folded(link.first);
    view.text = folded(text);
    return view;
}

// What Debian's cmark makes of a text: one view per top-level block (paragraphs, and anything
// else it would read as a block).
std::vector<InlineView> cmarkViews(const std::string& markdown)
{
    QProcess cmark;
    cmark.start(QStringLiteral("cmark"), {QStringLiteral("--to"), QStringLiteral("xml")});
    if (!cmark.waitForStarted()) {
        ADD_FAILURE() << "cmark is not installed (scripts/install-deps.sh adds it)";
        return {};
    }
    cmark.write(QByteArray::fromStdString(markdown));
    cmark.closeWriteChannel();
    cmark.waitForFinished();
    QXmlStreamReader xml(cmark.readAllStandardOutput());
    std::vector<InlineView> views;
    InlineView view;
    int depth = 0, strongDepth = 0;
    bool inText = false;
    std::string strong, text;
    std::vector<std::pair<std::string, std::string>> openLinks;
    while (!xml.atEnd()) {
        xml.readNext();
        const QString name = xml.name().toString();
        if (xml.isStartElement()) {
            if (++depth == 2)
                view = {}, text.clear();
            if (name == QLatin1String("strong") && strongDepth++ == 0)
                strong.clear();
            else if (name == QLatin1String("link"))
                openLinks.push_back({"", xml.attributes().value(QLatin1String("destination")).toString().toStdString()});
            else if (name == QLatin1String("softbreak") || name == QLatin1String("linebreak"))
                text += ' ', strong += ' ';
            inText = name == QLatin1String("text") || name == QLatin1String("code") || name == QLatin1String("code_block");
        } else if (xml.isEndElement()) {
            inText = false;
            if (name == QLatin1String("strong") && --strongDepth == 0) {
                view.bold.push_back(folded(strong));
            } else if (name == QLatin1String("link")) {
                openLinks.back().first = folded(openLinks.back().first);
                view.links.push_back(openLinks.back());
                openLinks.pop_back();
            }
            if (depth-- == 2) {
                view.text = folded(text);
                views.push_back(view);
            }
        } else if (xml.isCharacters() && inText) {
            const std::string chars = xml.text().toString().toStdString();
            text += chars;
            if (strongDepth > 0)
                strong += chars;
            for (auto& link : openLinks)
                link.first += chars;
        }
    }
    return views;
}

StyledText help(std::string_view markdown) { return StyledText::fromInlineMarkdown(markdown, InlineMarkdown::helpText()); }

std::vector<HelpEntry> everyHelpEntry()
{
    std::vector<HelpEntry> entries;
    for (const QString& name : HelpContent::names()) {
        entries.push_back(HelpContent::entry(name, false));
        entries.push_back(HelpContent::entry(name, true));
    }
    for (const QString& name : ModelsHelp::names())
        entries.push_back(ModelsHelp::entry(name));
    return entries;
}

}  // namespace

TEST(HelpMarkdown, InlineSyntaxTable)
{
    struct Row {
        const char* why;
        const char* markdown;
        std::vector<StyledRun> runs;
    };
    const Row rows[] = {
        {"bold", "The main **Prompt** is", {{"The main "}, {"Prompt", true}, {" is"}}},
        {"a link", "see [the page](https://example.org/a) now",
         {{"see "}, {"the page", false, false, "https://example.org/a"}, {" now"}}},
        {"a pair of backslashes shows one", "use \\\\(word\\\\)", {{"use \\(word\\)"}}},
        {"an escaped bracket is no link", "\\[x](https://a.b)", {{"[x](https://a.b)"}}},
        {"brackets without an address", "while [] decreases it", {{"while [] decreases it"}}},
        {"a bracketed phrase", "amazing lights, [soft focus]\n", {{"amazing lights, [soft focus]\n"}}},
        {"brackets inside bold", "**About [6 bit], [4.5 bit] versions:**", {{"About [6 bit], [4.5 bit] versions:", true}}},
        {"bold holding a bullet", "**• Default:** malformation", {{"• Default:", true}, {" malformation"}}},
        {"a greater-than sign", "File > Import S.D. Core ML model.", {{"File > Import S.D. Core ML model."}}},
        {"runs of spaces and trailing spaces", "a\n\n         \n**b**    ", {{"a\n\n         \n"}, {"b", true}, {"    "}}},
        {"an unclosed opener", "a ** b **c", {{"a ** b **c"}}},
        {"a lone asterisk is no italic here", "1.1 * 1.1 and *x*", {{"1.1 * 1.1 and *x*"}}},
        {"a space after the link label", "[a] (https://a.b)", {{"[a] (https://a.b)"}}},
        {"a backslash before a letter stays", "C:\\path", {{"C:\\path"}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(help(row.markdown).runs(), row.runs) << row.why;
}

TEST(HelpMarkdown, RichTextKeepsWhitespaceAndOnlyWebLinks)
{
    const QString rich = help("a  b\n**c** [d](https://x.org/?q=1&r=2) [e](javascript:alert) <i>").richText();
    EXPECT_TRUE(rich.startsWith(QStringLiteral("<div style=\"white-space: pre-wrap;\">"))) << rich.toStdString();
    EXPECT_TRUE(rich.contains(QStringLiteral("a  b<br><b>c</b>"))) << rich.toStdString();
    EXPECT_TRUE(rich.contains(QStringLiteral("<a href=\"https://x.org/?q=1&amp;r=2\">d</a>"))) << rich.toStdString();
    EXPECT_FALSE(rich.contains(QStringLiteral("javascript"))) << "the label stays, the script address is no link";
    EXPECT_TRUE(rich.contains(QStringLiteral("&lt;i&gt;")));
}

TEST(HelpMarkdown, EveryParagraphReadsAsCommonMarkReadsIt)
{
    int paragraphs = 0;
    for (const HelpEntry& entry : everyHelpEntry()) {
        const std::string markdown = entry.markdown.toStdString();
        std::vector<std::string> ours;
        for (std::size_t start = 0; start <= markdown.size();) {
            const std::size_t end = std::min(markdown.find("\n\n", start), markdown.size());
            if (const std::string paragraph = markdown.substr(start, end - start); !folded(paragraph).empty())
                ours.push_back(paragraph);
            start = end + 2;
        }
        const std::vector<InlineView> theirs = cmarkViews(markdown);
        ASSERT_EQ(ours.size(), theirs.size()) << entry.title.toStdString();
        for (std::size_t i = 0; i < ours.size(); ++i, ++paragraphs) {
            const InlineView view = viewOf(help(ours[i]));
            EXPECT_EQ(view.bold, theirs[i].bold) << entry.title.toStdString() << ": " << ours[i];
            EXPECT_EQ(view.links, theirs[i].links) << entry.title.toStdString() << ": " << ours[i];
            EXPECT_EQ(view.text, theirs[i].text) << entry.title.toStdString() << ": " << ours[i];
        }
    }
    EXPECT_GT(paragraphs, 80);
}

TEST(HelpContentTexts, FactsTheTextsState)
{
    const auto phoneGuide = HelpContent::entry(QStringLiteral("guideImage"), false);
    const auto desktopGuide = HelpContent::entry(QStringLiteral("guideImage"), true);
    EXPECT_TRUE(phoneGuide.markdown.endsWith(QStringLiteral(".\n    "))) << "a line break and four spaces";
    EXPECT_TRUE(desktopGuide.markdown.contains(QStringLiteral("drop an image file")));
    EXPECT_NE(HelpContent::entry(QStringLiteral("upscalingModels"), true).markdown,
              HelpContent::entry(QStringLiteral("upscalingModels"), false).markdown);
    EXPECT_NE(HelpContent::entry(QStringLiteral("steps"), true).markdown,
              HelpContent::entry(QStringLiteral("steps"), false).markdown)
        << "the desktop words the Mac's and the phone's places its own way";

    EXPECT_TRUE(HelpContent::entry(QStringLiteral("guidance"), false)
                    .markdown.contains(QStringLiteral("\n         \n**⚡️ Real-Time Generation:**")));

    const auto prompt = HelpContent::entry(QStringLiteral("prompt"), false);
    EXPECT_EQ(prompt.markdown.count(QStringLiteral("\\\\")), 3);
    EXPECT_TRUE(QString::fromStdString(prompt.text.plainText()).contains(QStringLiteral("\"\\\" to escape them like this: \\(word\\)")));
    EXPECT_EQ(HelpContent::entry(QStringLiteral("prompt"), false).title, QStringLiteral("The Prompts"));

    const auto sd3 = ModelsHelp::entry(QStringLiteral("sd3Help"));
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& run : sd3.text.runs())
        if (!run.link.empty())
            links.push_back({run.text, run.link});
    const HelpLinks& addresses = helpLinks();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Non-Commercial Research Community License", addresses.sd3Licence.toString().toStdString()},
        {"submit your request", addresses.stabilityEnterprise.toString().toStdString()}};
    EXPECT_EQ(links, expected);
    EXPECT_TRUE(sd3.markdown.contains(QStringLiteral("Visit ") + addresses.stabilityDomain + QStringLiteral(" and [")))
        << "the domain is plain text";

    EXPECT_TRUE(HelpContent::entry(QStringLiteral("singleModelInstall"), false).icon.isEmpty());
    for (const QString& name : ModelsHelp::names())
        EXPECT_EQ(ModelsHelp::entry(name).icon, QStringLiteral("cube.transparent"));
    EXPECT_EQ(ModelsHelp::entry(QStringLiteral("lcmHelp")).title, QStringLiteral("LCM"));
}

TEST(HelpContentTexts, EveryAddressIsAWebAddressAndEveryIconHasAGlyph)
{
    const HelpLinks& links = helpLinks();
    for (const QUrl& address : {links.community, links.faq, links.terms, links.sd3Licence, links.stabilityEnterprise}) {
        EXPECT_EQ(address.scheme(), "https") << address.toString().toStdString();
        EXPECT_FALSE(address.host().isEmpty());
    }
    EXPECT_FALSE(links.stabilityDomain.contains(QLatin1Char('/')));
    for (const HelpEntry& entry : everyHelpEntry()) {
        EXPECT_FALSE(entry.title.isEmpty());
        EXPECT_TRUE(entry.icon.isEmpty() || !iconGlyph(entry.icon).isEmpty()) << entry.icon.toStdString();
    }
}

TEST(HelpContentTexts, CommunityLinkGoesToTheOpener)
{
    testsupport::CountingUrlOpener opener;
    HelpContent::openCommunityLink(opener);
    EXPECT_EQ(opener.addresses, QStringList{helpLinks().community.toString()});
}

TEST(HelpPopoverLayout, WidthsByProfile)
{
    struct Row {
        bool desktop;
        double available, column, popover;
    };
    const Row rows[] = {
        {false, 374, 372, 374},   // a phone window: never narrower than 372, sides give way
        {false, 804, 420, 468},   // a tablet: at most 420
        {true, 1264, 800, 848},   // the desktop grows to 800
        {true, 600, 552, 600},
    };
    for (const auto& row : rows) {
        const auto widths = helpPopoverWidths(row.desktop, row.available);
        EXPECT_EQ(widths.column, row.column) << row.available;
        EXPECT_EQ(widths.popover, row.popover) << row.available;
    }
}

TEST(StylePresets, TableFacts)
{
    const auto& presets = StylePreset::presets();
    ASSERT_EQ(presets.size(), 128u);
    EXPECT_EQ(presets[0], (StylePreset{"(Custom)", ""}));
    EXPECT_EQ(presets[1].name, "Default");
    EXPECT_EQ(presets[1].prompt, "intricate details, breathtaking, amazing, award-winning");

    QSet<QString> names, prompts;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        names.insert(presets[i].name);
        prompts.insert(presets[i].prompt);
        if (i == 0)
            continue;
        EXPECT_FALSE(presets[i].name.isEmpty());
        EXPECT_GE(presets[i].prompt.size(), 9) << presets[i].name.toStdString();
        EXPECT_LE(presets[i].prompt.size(), 147) << presets[i].name.toStdString();
    }
    EXPECT_EQ(names.size(), 128);
    EXPECT_EQ(prompts.size(), 128);

    struct Group {
        const char* prefix;
        int size;
        std::function<bool(const StylePreset&)> shares;
        int sharing;
    };
    auto contains = [](const char* word) { return [word](const StylePreset& p) { return p.prompt.contains(QLatin1String(word)); }; };
    const Group groups[] = {
        {"Art Period: ", 11,
         [](const StylePreset& p) { return p.prompt.contains(p.name.mid(12).toLower() + QStringLiteral(" art period")); }, 7},
        {"Camera Angle: ", 9, contains("photorealistic"), 8},
        {"Crafts: ", 9, [](const StylePreset&) { return true; }, 9},
        {"Film: ", 14, contains("film-like"), 10},
        {"Photography: ", 23,
         [](const StylePreset& p) { return p.prompt.contains(QLatin1String("shot with a")) && p.prompt.contains(QLatin1String("photorealistic")); },
         21},
    };
    std::size_t grouped = 0;
    for (const auto& group : groups) {
        int size = 0, sharing = 0;
        for (const auto& preset : presets) {
            if (!preset.name.startsWith(QLatin1String(group.prefix)))
                continue;
            ++size;
            sharing += group.shares(preset) ? 1 : 0;
        }
        EXPECT_EQ(size, group.size) << group.prefix;
        EXPECT_EQ(sharing, group.sharing) << group.prefix;
        grouped += size;
    }
    EXPECT_EQ(grouped, 66u) << "two first, 60 general styles, then the groups";
    EXPECT_TRUE(presets[127 - 65].name.startsWith("Art Period: ")) << "the groups close the table";

    const auto expired = std::find_if(presets.begin(), presets.end(), [](const auto& p) { return p.name == "Film: Expired"; });
    ASSERT_NE(expired, presets.end());
    EXPECT_EQ(expired->prompt, "unpredictable colors, faded, expired film-like ");
}

TEST(StylePresets, EqualityAndHashGoOverNameThenPrompt)
{
    const StylePreset a{"A", "x"}, sameAsA{"A", "x"}, otherPrompt{"A", "y"}, otherName{"B", "x"};
    EXPECT_EQ(a, sameAsA);
    EXPECT_NE(a, otherPrompt);
    EXPECT_NE(a, otherName);
    EXPECT_EQ(qHash(a), qHash(sameAsA));
    EXPECT_NE(qHash(StylePreset{"ab", ""}), qHash(StylePreset{"a", "b"})) << "the fields are hashed apart";
    std::unordered_set<StylePreset> set(StylePreset::presets().begin(), StylePreset::presets().end());
    EXPECT_EQ(set.size(), 128u);
}
