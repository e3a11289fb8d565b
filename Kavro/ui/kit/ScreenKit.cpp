/*
 * Builds the object that QML reaches as the Kit singleton and ties it to one engine. install
 * registers the types, creates the kit, stores it in an engine property and adds the image
 * provider. The singleton callbacks later find the kit through that property, so install has to
 * run before QML touches Kit or Theme. Calls from QML go on to the platform objects in parts_,
 * which the constructor completes, or to helper functions for glyphs, wording, help and numbers.
 * The kit itself keeps the link notice: openUrl sets it on failure and dismissUnopenedLink clears
 * it.
 */
#include "ui/kit/ScreenKit.h"

#include "core/common/NumberText.h"
#include "platform/ConsoleLog.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "ui/library/FilterPickerStyle.h"
#include "ui/controls/HelpContent.h"
#include "ui/kit/IconGlyphs.h"
#include "ui/kit/PlatformWording.h"
#include "ui/startup/IntroLogo.h"
#include "ui/library/LibraryBrowserFactory.h"
#include "ui/kit/LongPressArea.h"
#include "ui/kit/FileDialogPlaces.h"
#include "ui/kit/PopupWheel.h"
#include "ui/kit/WheelScroll.h"
#include "ui/main/RecipeOpener.h"
#include "ui/controls/EmbeddingsViewModel.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/main/GenerateAction.h"
#include "ui/result/ResultPaneViewModel.h"
#include "ui/library/ModelsGridItemViewModel.h"
#include "ui/picker/ModelImportViewModel.h"
#include "ui/picker/ModelPickerViewModel.h"
#include "ui/picker/ModelRowsModel.h"
#include "ui/controls/LoRAListViewModel.h"
#include "ui/controls/ControlNetListViewModel.h"
#include "ui/controls/ModelSectionViewModel.h"
#include "ui/kit/Motion.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/controls/ProcessingUnitsViewModel.h"
#include "ui/controls/ClipSkipViewModel.h"
#include "ui/controls/VAEChoiceViewModel.h"
#include "ui/controls/PreviewDecodersViewModel.h"
#include "ui/controls/SafetyFilterViewModel.h"
#include "ui/controls/ImageSizeViewModel.h"
#include "ui/library/SettingsRestorer.h"
#include "ui/controls/InpaintViewModel.h"
#include "ui/controls/StartingImageViewModel.h"
#include "ui/kit/ViewHelpers.h"

#include <QFontDatabase>
#include <QQmlEngine>

#include <mutex>

namespace Kavro {

namespace {

// The dynamic property that links an engine to its kit; install writes it and of reads it, so both
// must use this name.
constexpr const char* kitProperty = "kavroScreenKit";

// Registration is process-wide while kits are per engine, so the once flag lets install run for
// several engines without registering twice. The callbacks therefore capture nothing and take
// their engine as an argument. Types registered as uncreatable can be named in QML but not
// instantiated there; the last argument is the error text for an attempt.
void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* uri = "Kavro";
        qmlRegisterType<BlackButtonStyle>(uri, 1, 0, "BlackButtonStyle");
        qmlRegisterType<KeyboardManager>(uri, 1, 0, "KeyboardManager");
        qmlRegisterType<ViewHeightReport>(uri, 1, 0, "ViewHeightReport");
        qmlRegisterType<IntroLogoState>(uri, 1, 0, "IntroLogoState");
        qmlRegisterType<LongPressArea>(uri, 1, 0, "LongPressArea");
        qmlRegisterType<PopupWheel>(uri, 1, 0, "PopupWheel");
        qmlRegisterType<FileDialogPlaces>(uri, 1, 0, "FileDialogPlaces");
        qmlRegisterType<WheelScroll>(uri, 1, 0, "WheelScroll");
        qmlRegisterType<MainScreenViewModel>(uri, 1, 0, "MainScreenViewModel");
        qmlRegisterType<ResultPaneViewModel>(uri, 1, 0, "ResultPaneViewModel");
        qmlRegisterType<GenerateAction>(uri, 1, 0, "GenerateAction");
        qmlRegisterType<RecipeOpener>(uri, 1, 0, "RecipeOpener");
        qmlRegisterUncreatableType<EmbeddingsViewModel>(uri, 1, 0, "EmbeddingsViewModel", QStringLiteral("made by the controls panel"));
        qmlRegisterUncreatableType<ControlsPanelViewModel>(uri, 1, 0, "ControlsPanelViewModel",
                                                           QStringLiteral("Made by ControlsPanels.create"));
        // QML takes ownership of an object returned from a singleton callback, so CppOwnership is
        // set before returning to leave the object's lifetime to C++.
        qmlRegisterSingletonType<ControlsPanelFactory>(uri, 1, 0, "ControlsPanels", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            ControlsPanelFactory* factory = &ControlsPanelFactory::of(*engine);
            QQmlEngine::setObjectOwnership(factory, QQmlEngine::CppOwnership);
            return factory;
        });
        qmlRegisterType<SettingsRestorer>(uri, 1, 0, "SettingsRestorer");
        qmlRegisterType<ModelRowBindings>(uri, 1, 0, "ModelRowBindings");
        qmlRegisterUncreatableType<ModelRowViewModel>(uri, 1, 0, "ModelRowViewModel", "made by ModelRowsModel");
        qmlRegisterUncreatableType<ModelRowsModel>(uri, 1, 0, "ModelRowsModel", "made by the model picker");
        qmlRegisterType<FilterPickerStyle>(uri, 1, 0, "FilterPickerStyle");
        qmlRegisterType<ModelsGridItemViewModel>(uri, 1, 0, "ModelsGridItemViewModel");
        qmlRegisterUncreatableType<ModelsGalleryViewModel>(uri, 1, 0, "ModelsGalleryViewModel", "made by LibraryBrowserFactory");
        qmlRegisterUncreatableType<LibraryBrowserFactory>(uri, 1, 0, "LibraryBrowserFactory", "made by the app");
        qmlRegisterUncreatableType<ModelPickerViewModel>(uri, 1, 0, "ModelPickerViewModel", "made by the model section");
        qmlRegisterUncreatableType<ModelImportViewModel>(uri, 1, 0, "ModelImportViewModel", "made by the app");
        qmlRegisterUncreatableType<ModelSectionViewModel>(uri, 1, 0, "ModelSectionViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<LoRAListViewModel>(uri, 1, 0, "LoRAListViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<ControlNetListViewModel>(uri, 1, 0, "ControlNetListViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<SafetyFilterViewModel>(uri, 1, 0, "SafetyFilterViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<ImageSizeViewModel>(uri, 1, 0, "ImageSizeViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<PanelOptionsViewModel>(uri, 1, 0, "PanelOptionsViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<ProcessingUnitsViewModel>(uri, 1, 0, "ProcessingUnitsViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<ClipSkipViewModel>(uri, 1, 0, "ClipSkipViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<VAEChoiceViewModel>(uri, 1, 0, "VAEChoiceViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<PreviewDecodersViewModel>(uri, 1, 0, "PreviewDecodersViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<StartingImageViewModel>(uri, 1, 0, "StartingImageViewModel", "made by the controls panel");
        qmlRegisterUncreatableType<InpaintViewModel>(uri, 1, 0, "InpaintViewModel", QStringLiteral("Made by the controls panel"));
        qmlRegisterUncreatableType<MaskEditorViewModel>(uri, 1, 0, "MaskEditorViewModel", QStringLiteral("Made by the controls panel"));
        qmlRegisterUncreatableType<ExtendCanvasViewModel>(uri, 1, 0, "ExtendCanvasViewModel", QStringLiteral("Made by the controls panel"));
        // Singletons are per engine: each engine finds the kit installed on it.
        qmlRegisterSingletonType<ScreenKit>(uri, 1, 0, "Kit", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            ScreenKit* kit = ScreenKit::of(*engine);
            QQmlEngine::setObjectOwnership(kit, QQmlEngine::CppOwnership);
            return kit;
        });
        // The theme is reached through the kit, so an engine needs an installed kit before its QML
        // uses Theme. It is a child of that kit and is destroyed with it.
        qmlRegisterSingletonType<Theme>(uri, 1, 0, "Theme", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            Theme* theme = &ScreenKit::of(*engine)->theme();
            QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
            return theme;
        });
    });
}

// Gives the family name to use for icon text. The static initialiser runs once, so several kits
// share one loaded font, and a failed load is logged once and remembered as an empty name.
// Application fonts need a running QGuiApplication, so the first kit has to be made after it.
QString loadIconFont()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(iconFontResource);
        // A failed load gives the id -1, which has no families, so one emptiness test covers both
        // a missing file and an unusable font.
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            consoleLog("The icon font is missing from the resources; icons stay empty");
            return QString();
        }
        return families.first();
    }();
    return family;
}

}  // namespace

// Fills each empty platform slot with a default, so the other methods can use these pointers
// without checking them. The colour scheme has to be settled before the theme is made, because
// Theme keeps a reference to it.
ScreenKit::ScreenKit(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), images_(std::make_shared<ImageHandleRegistry>())
{
    if (!parts_.haptics)
        parts_.haptics = std::make_shared<NoHaptics>();
    if (!parts_.textEditing)
        parts_.textEditing = std::make_shared<InputMethodTextEditing>();
    if (!parts_.colorScheme)
        parts_.colorScheme = std::make_shared<ColorScheme>();
    if (!parts_.urlOpener)
        parts_.urlOpener = std::make_shared<DesktopUrlOpener>();
    theme_ = new Theme(*parts_.colorScheme, this);
    // The theme listens to the same scheme on its own; this connection serves the kit's isDark
    // property, so bindings to either object update when the scheme changes.
    connect(parts_.colorScheme.get(), &ColorScheme::changed, this, &ScreenKit::colorSchemeChanged);
    iconFontFamily_ = loadIconFont();
}

// The engine is the kit's parent and also takes ownership of the provider, so the caller deletes
// neither. Kit and provider share one registry through a shared_ptr, so it lasts until both have
// let go: a URL published through the kit is looked up in the very maps that publish filled.
ScreenKit& ScreenKit::install(QQmlEngine& engine, Parts parts)
{
    registerTypes();
    auto* kit = new ScreenKit(std::move(parts), &engine);
    // Stored as a plain QObject pointer because of reads it back as that type and then casts;
    // storing another type here would need the same change there.
    engine.setProperty(kitProperty, QVariant::fromValue(static_cast<QObject*>(kit)));
    engine.addImageProvider(QLatin1String(ScreenImageProvider::providerName), new ScreenImageProvider(kit->images_));
    return *kit;
}

ScreenKit* ScreenKit::of(QQmlEngine& engine)
{
    // An unset property yields a null pointer, and qobject_cast passes null through, so an engine
    // without a kit gives null.
    return qobject_cast<ScreenKit*>(engine.property(kitProperty).value<QObject*>());
}

void ScreenKit::setAnimationsEnabled(bool enabled)
{
    // Setting the current value again emits nothing, so bindings are not re-evaluated for no
    // change.
    if (parts_.animationsEnabled == enabled)
        return;
    parts_.animationsEnabled = enabled;
    emit animationsEnabledChanged();
}

QEasingCurve ScreenKit::introSpring() const { return introSpringEasing(); }
int ScreenKit::introSpringDuration() const { return introSpringDurationMs(); }

void ScreenKit::endEditing() { parts_.textEditing->endEditing(); }
void ScreenKit::heavyImpact() { parts_.haptics->heavyImpact(); }
QString ScreenKit::glyph(const QString& symbolName) const
{
    const QString glyph = iconGlyph(symbolName);
    // An empty name means that no icon is wanted and stays quiet; a name that yields no glyph is
    // logged, and the caller gets an empty string to draw.
    if (glyph.isEmpty() && !symbolName.isEmpty())
        consoleLog("No icon for the symbol \"" + symbolName.toStdString() + "\"");
    return glyph;
}
QString ScreenKit::numberText(double value) const { return doubleQText(value); }

QUrl ScreenKit::imageUrl(const QVariant& image, int blurRadius)
{
    // A variant that holds something else converts to a null handle, which becomes an empty URL.
    // The registry keeps just a weak reference, so the caller must go on holding the handle for as
    // long as the URL is shown.
    const ImageHandle handle = image.value<ImageHandle>();
    return handle ? images_->publish(handle, blurRadius) : QUrl();
}

bool ScreenKit::openUrl(const QUrl& address)
{
    // QUrl keeps schemes in lower case, so an address typed with HTTPS still matches. A mailto: or
    // file: address fails this test and never reaches urlOpener.
    const bool web = address.isValid()
        && (address.scheme() == QLatin1String("https") || address.scheme() == QLatin1String("http"));
    if (!web)
        consoleLog("Not opening \"" + address.toString().toStdString() + "\": only web addresses open");
    else if (parts_.urlOpener->open(address))
        return true;
    else
        consoleLog("The desktop could not open \"" + address.toString().toStdString() + "\"");
    // Refused addresses and failed opens both end up here. The signal is sent even when the same
    // address failed before, and a later success leaves the notice standing until it is dismissed.
    unopenedLink_ = address.toString();
    emit unopenedLinkChanged();
    return false;
}

// Goes through openUrl, so a failure raises the same notice; the result itself is dropped.
void ScreenKit::openCommunityLink() { openUrl(helpLinks().community); }

void ScreenKit::dismissUnopenedLink()
{
    if (unopenedLink_.isEmpty())
        return;
    unopenedLink_.clear();
    emit unopenedLinkChanged();
}

QVariantMap ScreenKit::help(const QString& name) const
{
    // ModelsHelp is asked first, so a name known to both sources gets its entry from there. The
    // idiom flag is passed on because the entry can depend on the profile.
    const HelpEntry entry = ModelsHelp::names().contains(name) ? ModelsHelp::entry(name, isMacCatalystApp())
                                                               : HelpContent::entry(name, isMacCatalystApp());
    // QML reads these entries by key, so renaming a key breaks the views that use it.
    return {{QStringLiteral("title"), entry.title},
            {QStringLiteral("icon"), entry.icon},
            {QStringLiteral("text"), entry.text.richText()}};
}

QString ScreenKit::worded(const QString& text) const { return wordedFor(parts_.idiom, text); }
QString ScreenKit::wordedWithin(const QString& text) const { return rewordedWithin(parts_.idiom, text); }

// Column and popover widths come from the same calculation, so they fit together as long as QML
// passes the same available width to both methods.
double ScreenKit::helpColumnWidth(double available) const { return helpPopoverWidths(isMacCatalystApp(), available).column; }
double ScreenKit::helpPopoverWidth(double available) const { return helpPopoverWidths(isMacCatalystApp(), available).popover; }

QString ScreenKit::format(const QString& format, double value) const { return formatNumber(format, value); }

}  // namespace Kavro
