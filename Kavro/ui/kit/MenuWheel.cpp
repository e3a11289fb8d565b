#include "ui/kit/MenuWheel.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QWheelEvent>

namespace Kavro {

MenuWheel::MenuWheel(QObject* parent) : QObject(parent) {}

MenuWheel::~MenuWheel()
{
    if (watched_)
        watched_->removeEventFilter(this);
}

void MenuWheel::setTarget(QQuickItem* target)
{
    if (target == target_)
        return;
    if (target_)
        disconnect(target_, &QQuickItem::windowChanged, this, &MenuWheel::watch);
    target_ = target;
    if (target_)
        connect(target_, &QQuickItem::windowChanged, this, &MenuWheel::watch);
    watch();
    emit targetChanged();
}

void MenuWheel::setActive(bool active)
{
    if (active == active_)
        return;
    active_ = active;
    watch();
    emit activeChanged();
}

void MenuWheel::watch()
{
    if (watched_)
        watched_->removeEventFilter(this);
    watched_ = active_ && target_ ? target_->window() : nullptr;
    if (watched_)
        watched_->installEventFilter(this);
}

bool MenuWheel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || watched != watched_ || !target_ || !target_->isVisible())
        return false;
    return deliver(*static_cast<QWheelEvent*>(event));
}

bool MenuWheel::deliver(const QWheelEvent& wheel)
{
    const QPointF scenePosition = wheel.scenePosition();
    if (!target_->contains(target_->mapFromScene(scenePosition)))
        return false;

    QQuickItem* deepest = target_;
    while (QQuickItem* child = deepest->childAt(deepest->mapFromScene(scenePosition).x(),
                                                 deepest->mapFromScene(scenePosition).y()))
        deepest = child;

    for (QQuickItem* item = deepest; item; item = item == target_ ? nullptr : item->parentItem()) {
        if (!item->isEnabled())
            continue;
        QWheelEvent local(item->mapFromScene(scenePosition), wheel.globalPosition(), wheel.pixelDelta(),
                          wheel.angleDelta(), wheel.buttons(), wheel.modifiers(), wheel.phase(), wheel.inverted(),
                          wheel.source(), wheel.pointingDevice());
        local.setTimestamp(wheel.timestamp());
        local.setAccepted(false);
        QCoreApplication::sendEvent(item, &local);
        if (local.isAccepted())
            break;
    }
    // Whether or not an item took it, the wheel over the open menu is not the sheet's.
    return true;
}

}  // namespace Kavro
