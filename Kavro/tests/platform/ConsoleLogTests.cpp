#include "platform/ConsoleLog.h"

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
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("thread ")) << line;
}
