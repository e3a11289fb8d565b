#pragma once

// The help texts: the nine entries of the controls panel (HelpContent) and the six about the
// model families (ModelsHelp), each a title, an icon (a system symbol name; empty for none) and
// a text in inline markdown (bold, links, backslash escapes, whitespace kept). The texts ship in
// resources/help_texts.json; they are parsed anew each time an entry is built.

#include "core/common/StyledText.h"
#include "platform/DeviceProfile.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace Kavro {

class UrlOpener;

struct HelpEntry {
    QString title;    // shown as written
    QString icon;     // empty: no icon
    QString markdown; // the text as stored
    StyledText text;  // parsed with InlineMarkdown::helpText()
};

// Addresses the help shows or opens. All are https addresses but the domain, which the SD3 text
// shows as plain text.
struct HelpLinks {
    QUrl community;            // the community chat invite ("Got questions? Ask on Discord")
    QUrl faq;
    QUrl terms;                // terms and privacy
    QUrl sd3Licence;           // the SD3 Medium licence page, linked from "About SD3"
    QString stabilityDomain;   // shown as plain text in "About SD3"
    QUrl stabilityEnterprise;  // the enterprise-licence request page, linked from "About SD3"
};

const HelpLinks& helpLinks();

// The popover's content column is 372 to 420 wide (up to 800 on the desktop) with 24 on each side;
// the popover never outgrows the width it is offered, so on a narrow window the sides give way.
struct HelpPopoverWidths {
    double column;
    double popover;
};
HelpPopoverWidths helpPopoverWidths(bool isMacCatalystApp, double available);

class HelpContent {
public:
    // "prompt", "negativePrompt", "steps", "guidance", "seed", "guideImage", "upscalingModels",
    // "singleModelInstall", "rememberLastPrompt", "promptWeighting", "eightBitProducts".
    static QStringList names();
    // The entry called `name`; the guide-image and upscaling entries take the desktop text on the
    // desktop profile. An unknown name is a programming error.
    static HelpEntry entry(const QString& name, bool isMacCatalystApp);
    static HelpEntry entry(const QString& name, const DeviceProfile& profile)
    {
        return entry(name, profile.isMacCatalystApp());
    }
    // Hands the community address to `opener` and returns at once.
    static void openCommunityLink(UrlOpener& opener);
};

class ModelsHelp {
public:
    // "sd3Help", "sdxlHelp", "standardHelp", "sdxlTurboHelp", "lcmHelp", "availableModelsHelp".
    static QStringList names();
    // The desktop's text where the entry has one ("desktopText"), else the entry's text.
    static HelpEntry entry(const QString& name, bool isMacCatalystApp = false);
};

}  // namespace Kavro
