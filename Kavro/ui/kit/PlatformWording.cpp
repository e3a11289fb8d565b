/*
 * Swaps phone and tablet wording for desktop wording through one fixed table of text pairs. One
 * lookup turns the table into a hash and replaces a text only when the whole of it equals a row;
 * the other walks the rows in order and replaces each one wherever it occurs inside a longer text.
 * Both hand the text back unchanged for an idiom other than the desktop. Neither reports a text
 * that matches no row, so a screen text edited by a single character without its row quietly shows
 * its phone wording on the desktop.
 */
#include "ui/kit/PlatformWording.h"

#include <QHash>

namespace Kavro {

// A row's `text` has to equal the screen's text exactly, including case, leading spaces, line
// breaks and a missing full stop at the end. Some rows are only pieces: the one on Schedulers
// starts with a space, and so does its replacement, which keeps it apart from the sentence before
// it. The rows for the Real-Time Generation section have just a line break as desktop text, so the
// whole section disappears and one break stays. Those two rows differ in the white space before
// the heading, and each matches only its own variant.
const std::vector<Rewording>& desktopRewordings()
{
    // Row order matters to rewordedWithin. The sentence that quotes 'CPU, GPU' stands above the
    // row "CPU, GPU" for this reason: the other way round, the short row would first rewrite the
    // words inside the sentence, and the long row would then find nothing to match.
    static const std::vector<Rewording> table = {
        // The first-run download sheet.
        {"Ensure you're connected to Wi-Fi, then tap the button to start the installation.",
         "Make sure you're connected to the internet, then click the button to start the installation."},
        {"Kavro for iOS is the \"pocket\" version of the macOS app. For advanced features and more powerful models, "
         "download Kavro from the Mac App Store.",
         "Every model runs on this computer. Models you have can be imported at any time in the Model section of "
         "the controls."},
        {"\nIt appears that your device has less than 4GB of available RAM and does not meet Kavro's minimum "
         "requirements to generate images on-device. You can still give it a try, but it may fail during the "
         "initialization of a Stable Diffusion session or while generating images.\n\nMinimum Requirements:\n\niOS 17: "
         "iPhone 13 Pro, or iPad with Apple silicon.\n\nDon't forget to explore the macOS version of Kavro, available "
         "on the Mac App Store.",
         "\nIt appears that your computer has less than 4GB of available RAM and does not meet Kavro's minimum "
         "requirements to generate images on-device. You can still give it a try, but it may fail during the "
         "initialization of a Stable Diffusion session or while generating images.\n\nMinimum Requirements:\n\nMore "
         "than 4 GB of memory."},
        {"Default Stable Diffusion\nCore ML Model Installation", "Default Stable Diffusion\nModel Installation"},
        {"To expedite installation, keep your device plugged in and close unnecessary background apps.",
         "To expedite installation, close unnecessary background apps."},
        // The progress sheet's note on the default model.
        {"\n\nExplore the 'Model' tab for other models with tendencies like photorealistic, fantasy, and architecture.",
         "\n\nExplore the Model section of the controls panel for other models with tendencies like photorealistic, "
         "fantasy, and architecture."},
        // The install-error sheet.
        {"An error occurred while attempting to download and install the required Core ML model. Please ensure that "
         "you are connected to the internet and tap the button to try again.",
         "An error occurred while attempting to download and install the required model. Please ensure that "
         "you are connected to the internet and click the button to try again."},
        {"To speed up installation, keep your device plugged into an outlet and close unnecessary background apps.",
         "To speed up installation, close unnecessary background apps."},
        {"A 6-bit version of this Core ML model is available. It is one-third the size of the original model and "
         "will improve the performance of Kavro on your device.",
         "A 6-bit version of this model is available. It is one-third the size of the original model and will "
         "improve the performance of Kavro on this computer."},
        {"\n\nTap the button to try again.", "\n\nClick the button to try again."},
        // The heat alert of the main screen.
        {"No worries! Please wait a moment while your device cools down before continuing.\n\n💡 Tip: Reducing the "
         "number of generation steps can help maintain your device's temperature.\n\nFor an enhanced experience, "
         "download Kavro for macOS from the Mac App Store.",
         "No worries! Please wait a moment while your computer cools down before continuing.\n\n💡 Tip: Reducing the "
         "number of generation steps can help maintain your computer's temperature."},
        // The upscaling choices of the result pane.
        {"Tap and hold the image to zoom in.\nDouble-tap to exit.",
         "Click and hold the image to zoom in.\nDouble-click or press Esc to exit."},
        // The guide image's empty well: a file dialog, or a file dropped on it.
        {"Add From\nPhoto Library", "Add From\nFiles"},
        // The model-change alert of the model picker.
        {"\nA model is being initiated. If you wish to interrupt this process, tap 'Select Model', then quit and "
         "restart Kavro to",
         "\nA model is being initiated. If you wish to interrupt this process, click 'Select Model', then quit and "
         "restart Kavro to"},
        {"\nA model is currently downloading. Tapping 'Download Model' will interrupt this process and then",
         "\nA model is currently downloading. Clicking 'Download Model' will interrupt this process and then"},
        {"At least an iPhone 14 Pro or an iPad with Apple Silicon M1 is recommended to run this model.\n\nThe "
         "following models perform better on Kavro for macOS: ",
         "A computer with plenty of memory is recommended to run this model.\n\nThe most demanding models are: "},
        {".\n\nFor improved performance and stability on iOS, we strongly recommend using the 6-bit models.\n\n",
         ".\n\nFor improved performance and stability, we strongly recommend using the 6-bit models.\n\n"},
        {"The selected model may strain some iOS devices, potentially causing performance issues. For better "
         "performance and stability, we strongly recommend using the 6-bit models.\n\n",
         "The selected model may strain some computers, potentially causing performance issues. For better "
         "performance and stability, we strongly recommend using the 6-bit models.\n\n"},
        // The model rows' notice for models published only in their original form, and the
        // processing units: every model runs on the CPU here, so each choice is named for what it
        // does (precision and the models it offers).
        {"The selected model is currently available exclusively for 'CPU, GPU' processing.\n"
         "You can set the processing units option in the Advanced tab.",
         "The selected model runs only with the processing units 'Mixed Precision, All Models'.\n"
         "You can choose them in Advanced › Processing Units."},
        {"CPU Only", "Full Precision"},
        {"CPU, GPU", "Mixed Precision, All Models"},
        {"CPU, Neural Engine", "Mixed Precision"},
        {"CPU, GPU and Neural Engine", "Mixed Precision, Compact Packages"},
        // The Single Model Install alert and help.
        {"This option allows you to optimize storage usage on your device by installing only the selected model. "
         "When this option is turned ON, any existing models on your device will be removed, freeing up valuable "
         "space. You can then install and use one model at a time, ensuring efficient use of your device's storage "
         "resources.",
         "This option allows you to optimize storage usage on this computer by installing only the selected model. "
         "When this option is turned ON, any existing models on this computer will be removed, freeing up valuable "
         "space. You can then install and use one model at a time, ensuring efficient use of your storage."},
        {"Enabling the \"Single Model Install\" option allows you to optimize storage usage on your device by "
         "installing only the selected model. When this option is turned ON, any existing models on your device will "
         "be removed, freeing up valuable space. You can then install and use one model at a time, ensuring efficient "
         "use of your device's storage resources.",
         "Enabling the \"Single Model Install\" option allows you to optimize storage usage on this computer by "
         "installing only the selected model. When this option is turned ON, any existing models on this computer "
         "will be removed, freeing up valuable space. You can then install and use one model at a time, ensuring "
         "efficient use of your storage."},
        {"Disabling this feature allows you to retain previously installed models on your device, allowing you to "
         "switch between models without the need of downloading them again. Please be aware that each model occupies "
         "a storage space of approximately 1 to 4+ GB. Only disable this feature if you are confident that you have "
         "sufficient free space available on your device.",
         "Disabling this feature allows you to retain previously installed models on this computer, allowing you to "
         "switch between models without the need of downloading them again. Please be aware that each model occupies "
         "a storage space of approximately 1 to 4+ GB. Only disable this feature if you are confident that you have "
         "sufficient free space available."},
        // Pieces of the help texts on steps and guidance: this build has no scheduler choice, no
        // real-time generation and no Mac.
        {" You can select other Schedulers and Time Spacing algorithms in the Advanced tab of the Control Bar.",
         " Kavro chooses the scheduler and its time spacing to suit each model."},
        {" By running an LCM or SDXL-Turbo on your M1 or M2 Mac, you can generate images at a rate of one per second.",
         " They are the quickest models to generate with on this computer."},
        {"\n\n\n**⚡️ Real-Time Generation:** (macOS only)\n\nWhen working with LCM or SDXL-Turbo and the LCM "
         "Scheduler, the option to generate images in \"Real-Time\" as you make changes to your settings becomes "
         "available. This allows you to see result changes as you type your prompt, adjust the Guidance Scale, switch "
         "styles, etc.\n\nTo enable Real-Time Generation, use the lightning button (⚡️) located next to the "
         "Steps and Guidance knobs.\n",
         "\n"},
        {"\n\n         \n**⚡️ Real-Time Generation:** (macOS only)\n\nWhen working with LCM or SDXL-Turbo and "
         "the LCM Scheduler, the option to generate images in \"Real-Time\" as you make changes to your settings "
         "becomes available. This allows you to see result changes as you type your prompt, adjust the Guidance "
         "Scale, switch styles, etc.\n\nTo enable Real-Time Generation, use the lightning button (⚡️) located "
         "next to the Steps and Guidance knobs.\n",
         "\n"},
        // Pieces of the desktop's help on guide images and upscaling, which name a Mac's places.
        {"To add a Guide Image, drag and drop an image or video from your computer or from within Kavro. "
         "Alternatively, you can use the folder button to access Finder and select your desired image.",
         "To add a Guide Image, drop an image file onto the Guide Image section, or click \"Add From Files\" to "
         "choose one. The Guide Image button beside a result uses that result."},
        {"if you set an Upscaling Model in the Advanced tab settings of the Control Bar",
         "if you set an Upscaling Model in the controls panel"},
        {"You can also upscale your images and animations by using the Upscale button on the Toolbar.",
         "You can also upscale your images by using the Upscale button beside a result."},
        {"You may choose to disable auto-upscaling in the Advanced tab settings of the Control Bar in the following "
         "situations:",
         "You may choose to turn auto-upscaling off in the controls panel in the following situations:"},
        {"\u2022 To improve performance and generation speeds, especially when using Real-Time Generation or when "
         "generating animations.",
         "\u2022 To improve performance and generation speeds."},
        // The first Set as Guide Image alert.
        {"import images from your photo library in the settings view.",
         "choose or drop an image of your own in the Guide Image section of the controls."},
        // A family's help.
        {"so they may generate more slowly than other models on your device.",
         "so they may generate more slowly than other models on this computer."},
    };
    // The vector is built on the first call and lives until the program ends, so a caller may keep
    // the reference. Its rows only point at string literals, which last as long as the program
    // does.
    return table;
}

// Compares the whole text, so labels that begin alike stay apart: "CPU, GPU" gives "Mixed
// Precision, All Models", while "CPU, GPU and Neural Engine" gives "Mixed Precision, Compact
// Packages". A sentence that merely contains a row's text is left as it is. A composed text
// therefore needs its pieces worded here before they are joined, because the joined text no longer
// equals a row.
QString wordedFor(DeviceIdiom idiom, const QString& text)
{
    // Leaving before the static below means that a run which never asks for desktop wording never
    // builds the hash.
    if (idiom != DeviceIdiom::desktop)
        return text;
    // Filled on the first desktop call and kept, as the table is constant. The language runs the
    // initialisation of a local static once even when several threads arrive together, and the
    // lambda allows the hash to be filled row by row and still be const, so later calls only read
    // it.
    static const QHash<QString, QString> desktop = [] {
        QHash<QString, QString> byText;
        // Each `text` should appear in one row only. insert overwrites, so of two rows with the
        // same `text` the last would win here, whereas rewordedWithin would apply the first and
        // normally leave nothing for the second.
        for (const Rewording& row : desktopRewordings())
            byText.insert(QString::fromUtf8(row.text), QString::fromUtf8(row.desktopText));
        return byText;
    }();
    // The second argument is the fallback: a text without a row, the empty text included, comes
    // back as it went in. Callers can thus pass any text without asking first whether it has a
    // desktop form. Wording a label twice does no harm either: "CPU Only" becomes "Full
    // Precision", which is not a key itself.
    return desktop.value(text, text);
}

// Each call converts every row and searches the text for it, so the cost grows with both the table
// and the text; for a short label or a whole message the single hash lookup of wordedFor is
// cheaper. The search is case-sensitive and knows nothing of words or sentences: a short row such
// as "CPU Only" is replaced at every place where those characters occur.
QString rewordedWithin(DeviceIdiom idiom, const QString& text)
{
    // Without this exit phones and tablets would lose parts of their help, since some rows cut a
    // whole section.
    if (idiom != DeviceIdiom::desktop)
        return text;
    // The replacements below edit in place, so they work on a copy. The caller's stored text keeps
    // its phone wording and can be worded again for another idiom.
    QString worded = text;
    // Each row sees the result of the rows before it, so a desktop text that contained the `text`
    // of a later row would be rewritten a second time. No `text` may be empty, because replacing
    // an empty string inserts the new words around every character. The literals hold characters
    // outside ASCII, such as the bullet and the emoji, so both sides are decoded as UTF-8; read as
    // Latin-1, those rows would match nothing.
    for (const Rewording& row : desktopRewordings())
        worded.replace(QString::fromUtf8(row.text), QString::fromUtf8(row.desktopText));
    return worded;
}

}  // namespace Kavro
