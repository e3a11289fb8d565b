/*
 * Holds the colour tables and picks from them by name and by the current light or dark scheme.
 * Theme's getters pass their own name to color, which searches the table on each call, so nothing
 * is cached and a scheme change needs no refresh step here. Material fills work the same way from
 * a second table, except that an unknown name falls back to a default instead of giving an invalid
 * colour.
 */
#include "ui/kit/Theme.h"

#include "ui/kit/PlatformSeams.h"

#include <QUrl>

#include <vector>

namespace Kavro {

// The first colour in a row is for light, the second for dark. Names must match the strings in
// Theme's getters exactly, or the getter returns an invalid colour.
const std::vector<NamedColor>& namedColors()
{
    static const std::vector<NamedColor> colors{
        {"adb_grad", QColor(0x5B, 0x3F, 0xD9), QColor(0x7C, 0x63, 0xF2)},
        {"adb_grad2", QColor(0x8A, 0x4F, 0xE0), QColor(0x9D, 0x6B, 0xF5)},
        {"adb_grad3", QColor(0xD0, 0x50, 0x8F), QColor(0xE0, 0x6A, 0xA3)},
        {"knobBack", QColor(0xC7, 0xC7, 0xCC), QColor(0x5A, 0x5A, 0x5F)},
        {"errorRed", QColor(0xD9, 0x3A, 0x3A), QColor(0xFF, 0x5A, 0x5A)},
        {"progressTint", QColor(0x3A, 0x7A, 0xFE), QColor(0x5A, 0x93, 0xFF)},
        {"progessBarColor", QColor(0x2F, 0xA8, 0xE0), QColor(0x4D, 0xBB, 0xEB)},
        {"pauseYellow", QColor(0xE0, 0xA8, 0x00), QColor(0xFF, 0xC8, 0x3D)},
        {"tripPositiveGreen", QColor(0x2E, 0x9E, 0x5B), QColor(0x3D, 0xCC, 0x74)},
        {"lcmFucs", QColor(0xD6, 0x33, 0x8A), QColor(0xF0, 0x52, 0xA5)},
        {"lightControl", QColor(0xF2, 0xF2, 0xF7), QColor(0x2C, 0x2C, 0x2E)},
    };
    return colors;
}

namespace {

struct MaterialStyle {
    const char* name;
    double alpha;
    int scheme;  // 0: follows the scheme, 1: always light, 2: always dark
};

const std::vector<MaterialStyle>& materialStyles()
{
    static const std::vector<MaterialStyle> styles{
        {"extraLight", 0.8, 1}, {"light", 0.6, 1}, {"dark", 0.6, 2}, {"regular", 0.7, 0}, {"prominent", 0.8, 0},
        {"systemUltraThinMaterial", 0.35, 0}, {"systemThinMaterial", 0.5, 0}, {"systemMaterial", 0.7, 0},
        {"systemThickMaterial", 0.85, 0}, {"systemChromeMaterial", 0.75, 0},
        {"systemUltraThinMaterialLight", 0.35, 1}, {"systemThinMaterialLight", 0.5, 1},
        {"systemMaterialLight", 0.7, 1}, {"systemThickMaterialLight", 0.85, 1}, {"systemChromeMaterialLight", 0.75, 1},
        {"systemUltraThinMaterialDark", 0.35, 2}, {"systemThinMaterialDark", 0.5, 2},
        {"systemMaterialDark", 0.7, 2}, {"systemThickMaterialDark", 0.85, 2}, {"systemChromeMaterialDark", 0.75, 2},
    };
    return styles;
}

// The match is exact and case-sensitive. The returned pointer stays valid because the table is
// static and is not changed after it is built.
const MaterialStyle* findStyle(const QString& name)
{
    for (const auto& style : materialStyles())
        if (name == QLatin1String(style.name))
            return &style;
    return nullptr;
}

}  // namespace

bool isKnownMaterialStyle(const QString& style) { return findStyle(style) != nullptr; }

QColor materialFill(const QString& style, bool dark)
{
    const MaterialStyle* found = findStyle(style);
    // The fallback is used without a null check, so the "systemMaterial" row has to stay in the
    // table.
    if (!found)
        found = findStyle(QStringLiteral("systemMaterial"));
    // A style's fixed scheme beats the caller's flag: "light" with dark = true is still near-white
    // at 0.6, while "systemThinMaterial" turns near-black at 0.5.
    const bool darkFill = found->scheme == 2 || (found->scheme == 0 && dark);
    QColor fill = darkFill ? QColor(0x1C, 0x1C, 0x1E) : QColor(0xF9, 0xF9, 0xFB);
    fill.setAlphaF(static_cast<float>(found->alpha));
    return fill;
}

Theme::Theme(ColorScheme& scheme, QObject* parent) : QObject(parent), scheme_(scheme)
{
    // Forwarding the signal makes QML read the colour properties again. The scheme is held by
    // reference, so it must outlive its use by the theme.
    connect(&scheme_, &ColorScheme::changed, this, &Theme::changed);
}

bool Theme::isDark() const { return scheme_.isDark(); }

QColor Theme::color(const QString& name) const
{
    for (const auto& named : namedColors())
        if (name == QLatin1String(named.name))
            return isDark() ? named.dark : named.light;
    return {};
}

QUrl Theme::placeholder() { return QUrl(QStringLiteral("qrc:/Kavro/resources/images/placeholder.png")); }
QUrl Theme::introIcon() { return QUrl(QStringLiteral("qrc:/Kavro/resources/images/introIcon.png")); }

}  // namespace Kavro
