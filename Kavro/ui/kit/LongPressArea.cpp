#include "ui/kit/LongPressArea.h"

#include <QLineF>
#include <QMouseEvent>
#include <QTimerEvent>

namespace Kavro {

LongPressArea::LongPressArea(QQuickItem* parent) : QQuickItem(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
}

void LongPressArea::mousePressEvent(QMouseEvent* event)
{
    pressPosition_ = event->scenePosition();
    pressTime_ = event->timestamp();
    timer_.start(minimumDuration_, this);
    setPressed(true);
    event->accept();
}

void LongPressArea::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed_)
        return;
    if (QLineF(pressPosition_, event->scenePosition()).length() > maximumDistance_)
        cancel();
    else if (heldLongEnough(event->timestamp()))
        complete();
}

void LongPressArea::mouseReleaseEvent(QMouseEvent* event)
{
    if (!pressed_)
        return;
    if (QLineF(pressPosition_, event->scenePosition()).length() > maximumDistance_) {
        cancel();
    } else if (heldLongEnough(event->timestamp())) {
        complete();
    } else {
        cancel();
        emit tapped();
    }
}

void LongPressArea::mouseUngrabEvent() { cancel(); }

void LongPressArea::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == timer_.timerId() && pressed_)
        complete();
}

void LongPressArea::setPressed(bool pressed)
{
    if (pressed_ == pressed)
        return;
    pressed_ = pressed;
    emit pressedChanged();
}

void LongPressArea::complete()
{
    timer_.stop();
    setPressed(false);
    emit longPressed();
}

void LongPressArea::cancel()
{
    timer_.stop();
    setPressed(false);
}

}  // namespace Kavro
