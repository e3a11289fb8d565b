#pragma once

// The screens' texts are worded for phones and tablets. A few of them name another platform's
// habits or places (a tap, Wi-Fi, the Photo Library, the Mac App Store, iOS, a 'Model' tab that
// this build does not have); the desktop profile says those in its own words. Every other text
// reads the same on every profile.

#include "platform/DeviceProfile.h"

#include <QString>

#include <vector>

namespace Kavro {

struct Rewording {
    const char* text;         // as phones and tablets show it
    const char* desktopText;  // as the desktop shows it
};

// Every text, or piece of a composed text, that the desktop words differently.
const std::vector<Rewording>& desktopRewordings();

// `text` as the profile shows it: the desktop's wording where it has one, else `text` itself.
QString wordedFor(DeviceIdiom idiom, const QString& text);

// `text` with every piece of it that the desktop words differently in the desktop's words, for
// long texts stored whole (help texts) whose phone words sit in a few sentences.
QString rewordedWithin(DeviceIdiom idiom, const QString& text);

}  // namespace Kavro
