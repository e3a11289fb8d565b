#pragma once

// Counts the user's runs in the user defaults so that the main screen can ask for a review once
// enough runs have passed since the last request. "numberOfRuns" is reset when a review is
// requested; "numberOfRunsTotal" only climbs. A stored value that is not an integer counts as 0.

#include <cstdint>

namespace Kavro {

class UserDefaults;

inline constexpr std::int64_t runsBeforeReviewRequest = 101;

void incrementRunCount(UserDefaults& defaults);
std::int64_t runCount(UserDefaults& defaults);
// Prints "total runs N".
std::int64_t totalRunCount(UserDefaults& defaults);
// When 101 or more runs have passed: prints "Review Requested" and sets the count back to 0.
void requestReviewIfNeeded(UserDefaults& defaults);

}  // namespace Kavro
