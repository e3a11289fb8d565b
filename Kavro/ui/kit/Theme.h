#pragma once

// The named colours of the screens, light and dark, and the translucent "material" fills that
// stand in for blur effects (the software renderer runs no shader effects).

#include <QColor>
#include <QObject>
#include <QString>

namespace Kavro {

class ColorScheme;

// One named colour in both schemes.
struct NamedColor {
    const char* name;
    QColor light;
    QColor dark;
};

// Every named colour, in a fixed order. "progessBarColor" is spelt so on purpose: screens name it.
const std::vector<NamedColor>& namedColors();

// The fill of a blur-effect style ("systemMaterial", "systemThinMaterialDark", "light", ...): a
// translucent white or near-black, thicker materials more opaque. Styles without "Light" or
// "Dark" in their name follow the scheme; an unknown style is drawn as "systemMaterial".
QColor materialFill(const QString& style, bool dark);
bool isKnownMaterialStyle(const QString& style);

// The QML singleton `Theme`: each named colour as a property of the same name, following the
// colour scheme.
class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)
    Q_PROPERTY(QColor adb_grad READ adb_grad NOTIFY changed)
    Q_PROPERTY(QColor adb_grad2 READ adb_grad2 NOTIFY changed)
    Q_PROPERTY(QColor adb_grad3 READ adb_grad3 NOTIFY changed)
    Q_PROPERTY(QColor knobBack READ knobBack NOTIFY changed)
    Q_PROPERTY(QColor errorRed READ errorRed NOTIFY changed)
    Q_PROPERTY(QColor progressTint READ progressTint NOTIFY changed)
    Q_PROPERTY(QColor progessBarColor READ progessBarColor NOTIFY changed)
    Q_PROPERTY(QColor pauseYellow READ pauseYellow NOTIFY changed)
    Q_PROPERTY(QColor tripPositiveGreen READ tripPositiveGreen NOTIFY changed)
    Q_PROPERTY(QColor lcmFucs READ lcmFucs NOTIFY changed)
    Q_PROPERTY(QColor lightControl READ lightControl NOTIFY changed)
    // The image assets, as URLs for Image.source.
    Q_PROPERTY(QUrl placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QUrl introIcon READ introIcon CONSTANT)

public:
    explicit Theme(ColorScheme& scheme, QObject* parent = nullptr);

    bool isDark() const;
    // The colour called `name` in the current scheme; invalid for an unknown name.
    Q_INVOKABLE QColor color(const QString& name) const;
    Q_INVOKABLE QColor material(const QString& style) const { return materialFill(style, isDark()); }

    QColor adb_grad() const { return color(QStringLiteral("adb_grad")); }
    QColor adb_grad2() const { return color(QStringLiteral("adb_grad2")); }
    QColor adb_grad3() const { return color(QStringLiteral("adb_grad3")); }
    QColor knobBack() const { return color(QStringLiteral("knobBack")); }
    QColor errorRed() const { return color(QStringLiteral("errorRed")); }
    QColor progressTint() const { return color(QStringLiteral("progressTint")); }
    QColor progessBarColor() const { return color(QStringLiteral("progessBarColor")); }
    QColor pauseYellow() const { return color(QStringLiteral("pauseYellow")); }
    QColor tripPositiveGreen() const { return color(QStringLiteral("tripPositiveGreen")); }
    QColor lcmFucs() const { return color(QStringLiteral("lcmFucs")); }
    QColor lightControl() const { return color(QStringLiteral("lightControl")); }
    static QUrl placeholder();
    static QUrl introIcon();

signals:
    void changed();

private:
    ColorScheme& scheme_;
};

}  // namespace Kavro
