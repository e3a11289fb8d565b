#pragma once

// A long press: held for `minimumDuration` ms without moving more than `maximumDistance` px.
// `pressed` follows the finger while the press may still complete; `longPressed` fires once when
// it completes (then `pressed` is false). A press released sooner, without moving too far, is a tap.
// Movement is measured in the window, since screens scale the pressed item under the finger.

#include <QBasicTimer>
#include <QPointF>
#include <QQuickItem>

namespace Kavro {

class LongPressArea : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool pressed READ pressed NOTIFY pressedChanged)
    Q_PROPERTY(int minimumDuration MEMBER minimumDuration_ NOTIFY settingsChanged)
    Q_PROPERTY(double maximumDistance MEMBER maximumDistance_ NOTIFY settingsChanged)

public:
    explicit LongPressArea(QQuickItem* parent = nullptr);

    bool pressed() const { return pressed_; }

signals:
    void pressedChanged();
    void settingsChanged();
    void longPressed();
    void tapped();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Event times decide as well as the timer, so a press whose timer could not run in time (a
    // busy main thread, replayed input) still completes when its later events show it was held.
    bool heldLongEnough(quint64 timestamp) const { return timestamp - pressTime_ >= quint64(minimumDuration_); }
    void setPressed(bool pressed);
    void complete();
    void cancel();

    int minimumDuration_ = 500;
    double maximumDistance_ = 10;
    bool pressed_ = false;
    QPointF pressPosition_;
    quint64 pressTime_ = 0;
    QBasicTimer timer_;
};

}  // namespace Kavro
