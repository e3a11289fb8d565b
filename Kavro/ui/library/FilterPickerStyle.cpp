/*
 * Derives what each filter option shows, and in which colours, from flags that the picker sets.
 * options() lists the raw values, and labels() and symbols() walk that same list, so one index
 * means the same option in all three. Nothing is cached: a getter works from the current flags
 * each time it is read.
 */
#include "ui/library/FilterPickerStyle.h"

namespace Kavro {

namespace {

// The platform's label colours: primary is black or white, secondary a translucent grey.
const QColor primaryLight(0, 0, 0);
const QColor primaryDark(255, 255, 255);
// An alpha of 153 out of 255 is an opacity of 0.6.
const QColor secondaryLight(60, 60, 67, 153);

}  // namespace

QStringList FilterPickerStyle::options()
{
    QStringList texts;
    for (const ModelFilterOption option : allCases<ModelFilterOption>())
        texts << rawValueText(option);
    return texts;
}

QStringList FilterPickerStyle::labels()
{
    QStringList texts;
    for (const QString& option : options())
        texts << labelText(option);
    return texts;
}

QStringList FilterPickerStyle::symbols() const
{
    QStringList names;
    for (const QString& option : options())
        names << symbol(option);
    return names;
}

QColor FilterPickerStyle::rowBackground() const
{
    QColor color = isDark_ ? primaryDark : primaryLight;
    // Changes the local copy only; the shared constant stays opaque.
    color.setAlphaF(0.06f);
    return color;
}

QString FilterPickerStyle::labelText(const QString& option)
{
    // An unknown text parses to no value, which does not equal `all`, so its label is empty too.
    return fromRawValue<ModelFilterOption>(option) == ModelFilterOption::all ? QStringLiteral("All") : QString();
}

QString FilterPickerStyle::symbol(const QString& option) const
{
    const auto parsed = fromRawValue<ModelFilterOption>(option);
    if (!parsed)
        return {};
    switch (*parsed) {
    case ModelFilterOption::all:
        return {};
    case ModelFilterOption::downloaded:
        // Tested before the idiom, so artist mode replaces the tablet symbol as well as the phone
        // one.
        if (isArtistMode())
            return QStringLiteral("atom");
        // The desktop shows the phone, as the platform's Mac build does.
        return isPadIdiom_ ? QStringLiteral("ipad") : QStringLiteral("iphone");
    case ModelFilterOption::isArtistic:
        return QStringLiteral("theatermask.and.paintbrush.fill");
    case ModelFilterOption::isRealistic:
        return QStringLiteral("camera.fill");
    case ModelFilterOption::lcmTurbo:
        return QStringLiteral("bolt.fill");
    }
    return {};
}

QColor FilterPickerStyle::labelColor(bool selected) const
{
    if (selected)
        return Qt::white;
    return isDark_ ? primaryDark : secondaryLight;
}

}  // namespace Kavro
