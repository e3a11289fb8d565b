#include "ui/kit/PlatformWording.h"

#include <QHash>

namespace Kavro {

const std::vector<Rewording>& desktopRewordings()
{
    static const std::vector<Rewording> table = {
        // The first-run download sheet.
        {"Ensure you're connected to Wi-Fi, then tap the button to start the installation.",
         "Make sure you're connected to the internet, then click the button to start the installation."},
        {"Kavro for iOS is the \"pocket\" version of the macOS app. For advanced features and more powerful models, "
         "download Kavro from the Mac App Store.",
         "Kavro on the desktop offers the full collection of models, including the larger and more powerful ones."},
        {"\nIt appears that your device has less than 4GB of available RAM and does not meet Kavro's minimum "
         "requirements to generate images on-device. You can still give it a try, but it may fail during the "
         "initialization of a Stable Diffusion session or while generating images.\n\nMinimum Requirements:\n\niOS 17: "
         "iPhone 13 Pro, or iPad with Apple silicon.\n\nDon't forget to explore the macOS version of Kavro, available "
         "on the Mac App Store.",
         "\nIt appears that your computer has less than 4GB of available RAM and does not meet Kavro's minimum "
         "requirements to generate images on-device. You can still give it a try, but it may fail during the "
         "initialization of a Stable Diffusion session or while generating images.\n\nMinimum Requirements:\n\nMore "
         "than 4 GB of memory."},
        // The progress sheet's note on the default model.
        {"\n\nExplore the 'Model' tab for other models with tendencies like photorealistic, fantasy, and architecture.",
         "\n\nExplore the Model section of the controls panel for other models with tendencies like photorealistic, "
         "fantasy, and architecture."},
        // The install-error sheet.
        {"An error occurred while attempting to download and install the required Core ML model. Please ensure that "
         "you are connected to the internet and tap the button to try again.",
         "An error occurred while attempting to download and install the required Core ML model. Please ensure that "
         "you are connected to the internet and click the button to try again."},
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
    };
    return table;
}

QString wordedFor(DeviceIdiom idiom, const QString& text)
{
    if (idiom != DeviceIdiom::desktop)
        return text;
    static const QHash<QString, QString> desktop = [] {
        QHash<QString, QString> byText;
        for (const Rewording& row : desktopRewordings())
            byText.insert(QString::fromUtf8(row.text), QString::fromUtf8(row.desktopText));
        return byText;
    }();
    return desktop.value(text, text);
}

}  // namespace Kavro
