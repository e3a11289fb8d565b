#include "ui/kit/PlatformSeams.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>

namespace Kavro {

void InputMethodTextEditing::endEditing()
{
    QGuiApplication::inputMethod()->hide();
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quickWindow = qobject_cast<QQuickWindow*>(window);
        if (!quickWindow)
            continue;
        // Clearing an item's focus hands active focus to its focus scope; a field that is itself
        // inside a text-taking scope passes it on again, so repeat (a few levels at most).
        for (int level = 0; level < 8; ++level) {
            QQuickItem* focused = quickWindow->activeFocusItem();
            if (!focused || !focused->flags().testFlag(QQuickItem::ItemAcceptsInputMethod))
                break;
            focused->setFocus(false, Qt::OtherFocusReason);
        }
    }
}

bool DesktopUrlOpener::open(const QUrl& address) { return QDesktopServices::openUrl(address); }

ColorScheme::ColorScheme(QObject* parent) : QObject(parent)
{
    refresh();
    if (qApp)
        qApp->installEventFilter(this);
}

bool ColorScheme::isDark() const { return override_.value_or(paletteIsDark_); }

void ColorScheme::setOverride(std::optional<bool> dark)
{
    const bool before = isDark();
    override_ = dark;
    if (isDark() != before)
        emit changed();
}

bool ColorScheme::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        refresh();
    return false;
}

void ColorScheme::refresh()
{
    const bool before = isDark();
    paletteIsDark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    if (isDark() != before)
        emit changed();
}

}  // namespace Kavro
