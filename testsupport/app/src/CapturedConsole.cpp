#include "testsupport/AppFixtures.h"

#include <algorithm>

namespace testsupport {

CapturedConsole::CapturedConsole()
{
    previous_ = Kavro::setConsoleSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

CapturedConsole::~CapturedConsole() { Kavro::setConsoleSink(std::move(previous_)); }

std::vector<std::string> CapturedConsole::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturedConsole::contains(const std::string& text) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace testsupport
