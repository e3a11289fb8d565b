#pragma once

// Where the screen checks of this binary find their committed expectations and keep their grabs.

#include "testsupport/ScreenCheck.h"

inline const testsupport::ScreenCheckPaths screenPaths{KAVRO_SCREEN_EXPECTATIONS_DIR, KAVRO_SCREENSHOT_DIR};
