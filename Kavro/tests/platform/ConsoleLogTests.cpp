/*
 * Checks that console lines stay whole and that text from outside cannot act on the terminal or
 * pass for another line. CapturedConsole collects what consoleLog prints, and the tests read it
 * back as lines. Escaping is tried first on printableLine alone, then once through consoleLog, to
 * show that logging applies it. Shortening is a separate step, with one form that counts bytes and
 * one that counts UTF-16 units.
 */
#include "platform/ConsoleLog.h"
#include "platform/PrintableText.h"

#include "testsupport/AppFixtures.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ConsoleLog, LinesFromManyThreadsArriveWhole)
{
    testsupport::CapturedConsole console;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                Kavro::consoleLog("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    const auto lines = console.lines();
    // Four threads times 50 lines. A line split in two would raise the count, and two run together
    // would lower it.
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("thread ")) << line;
}

TEST(ConsoleLog, ControlCharactersAreMadeVisible)
{
    struct Row {
        const char* why;
        std::string text;
        std::string printed;
    };
    const std::vector<Row> rows = {
        {"a terminal title sequence", "\x1b]0;owned\x07" "done", "\\x1b]0;owned\\x07done"},
        {"a forged log line", "ok\r\nIN: forged", "ok\\x0d\\x0aIN: forged"},
        {"a tab stays", "a\tb", "a\tb"},
        {"C1 controls, CSI among them", "a\u009b2Jb\u0085", "a\\u009b2Jb\\u0085"},
        {"bytes that are not UTF-8", "a\xff\x9b" "b", "a\\xff\\x9bb"},
        {"printable text of any script stays", "caf\u00e9 \u2023 \u4e2d \U0001F600 \\n", "caf\u00e9 \u2023 \u4e2d \U0001F600 \\n"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        // A peer's right-to-left override makes "exe.txt" of "txt.exe" on the screen.
        {"a right-to-left override", "file\u202etxt.exe", "file\\u202etxt.exe"},
        {"embeddings, overrides and their end", "\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
        {"marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
        {"right-to-left text itself stays", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627",
         "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
        {"their neighbours stay", "\u200d\u2029\u2065\u206a", "\u200d\u2029\u2065\u206a"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Kavro::printableLine(row.text), row.printed) << row.why;

    testsupport::CapturedConsole console;
    Kavro::consoleLog("peer says \x1b[2J\nforged");
    EXPECT_EQ(console.lines(), std::vector<std::string>{"peer says \\x1b[2J\\x0aforged"});
}

TEST(ConsoleLog, LongTextIsShortenedToItsStartAndLength)
{
    EXPECT_EQ(Kavro::shortenedForLog("short", 5), "short");
    // The limit covers the kept text only; the ellipsis and the full length come on top.
    EXPECT_EQ(Kavro::shortenedForLog("longer", 5), "longe… (6 bytes)");
    // Never cut inside a character: "é" is two bytes.
    EXPECT_EQ(Kavro::shortenedForLog("abcd\u00e9", 5), "abcd… (6 bytes)");
    // Without a limit given, 200 bytes are kept. Both sides count bytes, so the ellipsis adds
    // three.
    EXPECT_EQ(Kavro::shortenedForLog(std::string(1'000'000, 'x')).size(), 200 + std::string("… (1000000 bytes)").size());

    // Counted in characters: "é" is one, and a pair that makes one character is never cut apart.
    EXPECT_EQ(Kavro::shortenedForLogInCharacters(QStringLiteral("abcd\u00e9"), 5), QStringLiteral("abcd\u00e9"));
    EXPECT_EQ(Kavro::shortenedForLogInCharacters(QStringLiteral("abcd\u00e9f"), 5), QStringLiteral("abcd\u00e9… (6 characters)"));
    // The emoji is a surrogate pair, so the text has 4 + 2 = 6 units. A cut at 5 would halve the
    // pair, and it is left out whole.
    EXPECT_EQ(Kavro::shortenedForLogInCharacters(QStringLiteral("abcd\U0001F600"), 5), QStringLiteral("abcd… (6 characters)"));
}
