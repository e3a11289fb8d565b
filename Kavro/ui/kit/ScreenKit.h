#pragma once

// ui/kit: the screen kit every screen builds on.
//
// The screen kit: what every screen builds on. Install it on an engine before loading QML.
//
// QML (import Kavro for the C++ types, import "kit" or "qrc:/Kavro/ui/qml/kit" for components):
//   Kit (singleton)     isDark, animationsEnabled (off in screenshots: end states at once),
//                       endEditing(), heavyImpact(), glyph(name), iconFontFamily,
//                       format("%.1f", x) (C rounding), introSpring + introSpringDuration,
//                       material(style) (translucent stand-in for a blur style),
//                       numberText(x), imageUrl(handle), isMacCatalystApp, isPadIdiom, openUrl(address) (http(s)
//                       only), openCommunityLink(), help(name), helpColumnWidth/helpPopoverWidth,
//                       worded(text) (the text as this profile says it, PlatformWording.h)
//   Theme (singleton)   the named colours (adb_grad ... lightControl), color(name),
//                       placeholder and introIcon image URLs
//   Icon { name }                    a system symbol name drawn with the icon font
//   BlackButton { radius; color; colorBorder; forceFullOpacity; opacityBack }
//   IntroLogo { isIntro; runningOnMac }, VibrantBackground { style }
//   LongPressArea { onLongPressed; pressed; onTapped }    0.5 s, at most 10 px of movement
//   PopupWheel { target; active }    the wheel reaches an open popup above a modal sheet
//   WheelScroll { flickable; step }  a wheel click scrolls a flickable by a step, at once
//   ZoomSheet { source; shown; onDismissed }              pinch, wheel, drag; double tap / Esc
//   ZoomGrabber { onClicked }
//   HelpButton { helpName }  ("questionmark.circle"; toggles `showHelp`, which shows HelpPopover)
//   HelpPopover { helpName; shown; onDismissed }
//   KeyboardManager, ViewHeightReport, BlackButtonStyle, IntroLogoState (C++ rules behind the
//   components; see ViewHelpers.h and IntroLogo.h)
// C++: ScreenKit::images() publishes engine image handles as "image://kavro/..." URLs.
// Seams (PlatformSeams.h): Haptics, TextEditing, ColorScheme and UrlOpener; tests pass doubles
// in Parts (testsupport/ScreenCheck.h has them).

#include "platform/DeviceProfile.h"
#include "ui/kit/PlatformSeams.h"
#include "ui/kit/ScreenImages.h"
#include "ui/kit/Theme.h"

#include <QEasingCurve>
#include <QObject>
#include <QVariantMap>

#include <memory>

class QQmlEngine;

namespace Kavro {

// What a kit is made of; tests pass doubles.
struct ScreenKitParts {
    std::shared_ptr<Haptics> haptics = {};          // empty: none (Linux has no haptics)
    std::shared_ptr<TextEditing> textEditing = {};  // empty: the input method and focus
    std::shared_ptr<ColorScheme> colorScheme = {};  // empty: follows the palette
    std::shared_ptr<UrlOpener> urlOpener = {};      // empty: the desktop's handler
    DeviceIdiom idiom = DeviceIdiom::desktop;       // the profile's; sizes and texts depend on it
    bool animationsEnabled = true;
};

class ScreenKit : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY colorSchemeChanged)
    Q_PROPERTY(bool animationsEnabled READ animationsEnabled WRITE setAnimationsEnabled NOTIFY animationsEnabledChanged)
    Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
    Q_PROPERTY(QEasingCurve introSpring READ introSpring CONSTANT)
    Q_PROPERTY(int introSpringDuration READ introSpringDuration CONSTANT)
    Q_PROPERTY(bool isMacCatalystApp READ isMacCatalystApp CONSTANT)
    Q_PROPERTY(bool isPadIdiom READ isPadIdiom CONSTANT)
    // The last address openUrl could not open, until the user dismisses the notice; empty when none.
    Q_PROPERTY(QString unopenedLink READ unopenedLink NOTIFY unopenedLinkChanged)

public:
    using Parts = ScreenKitParts;

    // Registers the kit's types (once per process), makes a kit for `engine` (owned by it) and
    // its image provider. Call before the engine loads anything.
    static ScreenKit& install(QQmlEngine& engine, Parts parts = Parts());
    // The kit installed on `engine`, or null.
    static ScreenKit* of(QQmlEngine& engine);

    ImageHandleRegistry& images() { return *images_; }
    ColorScheme& colorScheme() { return *parts_.colorScheme; }
    Theme& theme() { return *theme_; }

    bool isDark() const { return parts_.colorScheme->isDark(); }
    bool animationsEnabled() const { return parts_.animationsEnabled; }
    void setAnimationsEnabled(bool enabled);
    QString iconFontFamily() const { return iconFontFamily_; }
    QEasingCurve introSpring() const;
    int introSpringDuration() const;

    Q_INVOKABLE void endEditing();
    Q_INVOKABLE void heavyImpact();
    Q_INVOKABLE QString glyph(const QString& symbolName) const;
    Q_INVOKABLE QString format(const QString& format, double value) const;
    Q_INVOKABLE QColor material(const QString& style) const { return theme_->material(style); }
    // The shortest text that reads back as `value` ("0.75", "12.0", "1e-05").
    Q_INVOKABLE QString numberText(double value) const;
    // The URL that shows an engine image handle (a Kavro::ImageHandle held in `image`) while its
    // owner holds it; empty for anything else.
    Q_INVOKABLE QUrl imageUrl(const QVariant& image, int blurRadius = 0);
    // Opens http and https addresses only; anything else is refused (false) and logged. A refused
    // address, or one the desktop could not open, becomes `unopenedLink`.
    Q_INVOKABLE bool openUrl(const QUrl& address);
    Q_INVOKABLE void openCommunityLink();
    QString unopenedLink() const { return unopenedLink_; }
    Q_INVOKABLE void dismissUnopenedLink();
    // A help entry by name (HelpContent's or ModelsHelp's) for this profile: title, icon and
    // text (rich text for a TextEdit).
    Q_INVOKABLE QVariantMap help(const QString& name) const;
    // `text` as this profile words it: the desktop says a few texts in its own words.
    Q_INVOKABLE QString worded(const QString& text) const;
    // `text` with each piece of it that the desktop words differently reworded (long texts).
    Q_INVOKABLE QString wordedWithin(const QString& text) const;
    Q_INVOKABLE double helpColumnWidth(double available) const;
    Q_INVOKABLE double helpPopoverWidth(double available) const;

    bool isMacCatalystApp() const { return parts_.idiom == DeviceIdiom::desktop; }
    bool isPadIdiom() const { return parts_.idiom == DeviceIdiom::tablet; }

signals:
    void colorSchemeChanged();
    void animationsEnabledChanged();
    void unopenedLinkChanged();

private:
    ScreenKit(Parts parts, QObject* parent);

    Parts parts_;
    Theme* theme_;
    std::shared_ptr<ImageHandleRegistry> images_;
    QString iconFontFamily_;
    QString unopenedLink_;
};

}  // namespace Kavro
