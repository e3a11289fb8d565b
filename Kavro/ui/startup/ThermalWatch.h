#pragma once

// The start-up view's watch of the device's heat: the last thermal state seen, and whether the
// device has been too hot for too long (serious for `heatNoticeTimerLength` seconds, or critical
// at once). The main screen decides from these two what heat notice to show. Main thread only;
// changes reported by the source from other threads are brought here first.

#include "platform/MainClock.h"
#include "platform/ThermalSource.h"

#include <QObject>

#include <memory>

namespace Kavro {

class ThermalWatch : public QObject {
    Q_OBJECT
    // A ThermalState value: 0 nominal, 1 fair, 2 serious, 3 critical.
    Q_PROPERTY(int heatLevel READ heatLevelValue NOTIFY heatLevelChanged)
    Q_PROPERTY(bool heatSeriousForTooLong READ heatSeriousForTooLong NOTIFY heatSeriousForTooLongChanged)

public:
    // `source` and `clock` must outlive the watch.
    ThermalWatch(ThermalSource& source, MainClock& clock, QObject* parent = nullptr);
    ~ThermalWatch() override;

    ThermalState heatLevel() const { return heatLevel_; }
    int heatLevelValue() const { return int(heatLevel_); }
    bool heatSeriousForTooLong() const { return heatSeriousForTooLong_; }

    // Seconds of serious state before the flag is raised.
    double heatNoticeTimerLength = 420.0;

    // Reads the state once and follows its changes from then on.
    void startThermalMonitor();
    // Reads the current state and acts on it; also the main screen's heat-notice button.
    Q_INVOKABLE void checkHeatLevel();
    // A change reported by the source, on the main thread.
    void handleThermalStateChange(ThermalState state);

    void startHeatNoticeTimer();
    void cancelHeatNoticeTimer();
    void heatNoticeTimerFired();

signals:
    void heatLevelChanged();
    void heatSeriousForTooLongChanged();

private:
    void setHeatLevel(ThermalState state);
    void setHeatSeriousForTooLong(bool value);

    ThermalSource& source_;
    MainClock& clock_;
    ThermalState heatLevel_ = ThermalState::nominal;
    bool heatSeriousForTooLong_ = false;
    std::shared_ptr<ScheduledWork> heatNoticeTimer_;
    bool monitoring_ = false;
};

}  // namespace Kavro
