#pragma once

// Scrolls a Flickable (a ListView, a ScrollView's content) by a fixed distance per wheel click.
// Qt Quick 6.4 turns a wheel click into a short flick and drops the clicks that come while it
// runs, so six clicks moved a long list by some 70 pixels: the library could not be scrolled with
// the wheel. Watching the flickable, this takes each wheel event that reaches it (after any item
// inside it declined it) and moves the content at once, within its bounds; at a bound it leaves
// the event to whatever holds the flickable. A touchpad's pixel distances are taken as they are.
// A horizontal list takes the vertical wheel too.

#include <QPointer>
#include <QQuickItem>

namespace Kavro {

class WheelScroll : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
    // Pixels per wheel click.
    Q_PROPERTY(qreal step READ step WRITE setStep NOTIFY stepChanged)

public:
    static constexpr qreal defaultStep = 96;

    explicit WheelScroll(QObject* parent = nullptr);
    ~WheelScroll() override;

    QQuickItem* flickable() const { return flickable_; }
    void setFlickable(QQuickItem* flickable);
    qreal step() const { return step_; }
    void setStep(qreal step);

    // Where the content goes from `position` for a wheel of `angle` eighths of a degree (or, when
    // `pixels` is not 0, a touchpad's pixel distance), within [minimum, maximum].
    static qreal scrolledPosition(qreal position, qreal minimum, qreal maximum, int angle, qreal pixels,
                                  qreal step = defaultStep);

    // A wheel turned over something laid on top of the flickable (a bar over its bottom): moves it
    // as a wheel over it would; false at its bound or when it cannot scroll.
    Q_INVOKABLE bool scrollByWheel(QPoint angleDelta, QPointF pixelDelta);

signals:
    void flickableChanged();
    void stepChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickItem> flickable_;
    qreal step_ = defaultStep;
};

}  // namespace Kavro
