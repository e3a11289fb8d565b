#include "ui/kit/KeyboardActivation.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace Kavro {

namespace {

class KeyboardActivation final : public QObject {
public:
    explicit KeyboardActivation(QQuickWindow& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &window_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        QQuickItem* focused = window_.activeFocusItem();
        if (!focused || !focused->isEnabled() || !focused->inherits("QQuickAbstractButton"))
            return false;
        // The button's own Space handling: it presses on the press and clicks on the release.
        QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
        QCoreApplication::sendEvent(focused, &space);
        return true;
    }

private:
    QQuickWindow& window_;
};

}  // namespace

void installKeyboardActivation(QQuickWindow& window)
{
    window.installEventFilter(new KeyboardActivation(window));
}

}  // namespace Kavro
