#include "ui/startup/ThermalWatch.h"

#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

namespace Kavro {

ThermalWatch::ThermalWatch(ThermalSource& source, MainClock& clock, QObject* parent)
    : QObject(parent), source_(source), clock_(clock)
{
}

ThermalWatch::~ThermalWatch()
{
    // Once this returns the source calls no handler of ours any more.
    if (monitoring_)
        source_.setChangeHandler(nullptr);
}

void ThermalWatch::startThermalMonitor()
{
    checkHeatLevel();
    if (monitoring_)
        return;
    monitoring_ = true;
    // The source may report from any thread; the fields are the main thread's.
    source_.setChangeHandler([this](ThermalState state) {
        MainPoster::post(this, [this, state] { handleThermalStateChange(state); });
    });
}

void ThermalWatch::checkHeatLevel()
{
    const ThermalState state = source_.thermalState();
    setHeatLevel(state);
    switch (state) {
    case ThermalState::nominal:
        cancelHeatNoticeTimer();
        consoleLog("Heat level: good");
        return;
    case ThermalState::fair:
        cancelHeatNoticeTimer();
        consoleLog("Heat level: fair");
        return;
    case ThermalState::serious:
        consoleLog("Heat level: SERIOUS, starting timer");
        startHeatNoticeTimer();
        return;
    case ThermalState::critical:
        setHeatSeriousForTooLong(true);
        consoleLog("Heat level: CRITICAL");
        return;
    }
    consoleLog("Heat level: unknown");
    cancelHeatNoticeTimer();
}

void ThermalWatch::handleThermalStateChange(ThermalState state)
{
    setHeatLevel(state);
    switch (state) {
    case ThermalState::nominal:
        cancelHeatNoticeTimer();
        consoleLog("Heat notice: good");
        return;
    case ThermalState::fair:
        cancelHeatNoticeTimer();
        consoleLog("Heat notice: fair");
        return;
    case ThermalState::serious:
        consoleLog("Heat notice: SERIOUS");
        checkHeatLevel();
        return;
    case ThermalState::critical:
        setHeatSeriousForTooLong(true);
        consoleLog("Heat notice: CRITICAL");
        return;
    }
    consoleLog("Heat notice: unknown");
    cancelHeatNoticeTimer();
}

void ThermalWatch::startHeatNoticeTimer()
{
    // A second serious reading replaces the pending item; left running, the older one would raise
    // the flag after a fair reading had cancelled only the newer one.
    if (heatNoticeTimer_)
        heatNoticeTimer_->cancel();
    heatNoticeTimer_ = clock_.schedule(heatNoticeTimerLength, this, [this] { heatNoticeTimerFired(); });
}

void ThermalWatch::cancelHeatNoticeTimer()
{
    if (heatNoticeTimer_)
        heatNoticeTimer_->cancel();
    setHeatSeriousForTooLong(false);
}

void ThermalWatch::heatNoticeTimerFired()
{
    setHeatSeriousForTooLong(true);
    consoleLog("Heat level: SERIOUS for too long");
}

void ThermalWatch::setHeatLevel(ThermalState state)
{
    if (heatLevel_ == state)
        return;
    heatLevel_ = state;
    emit heatLevelChanged();
}

void ThermalWatch::setHeatSeriousForTooLong(bool value)
{
    if (heatSeriousForTooLong_ == value)
        return;
    heatSeriousForTooLong_ = value;
    emit heatSeriousForTooLongChanged();
}

}  // namespace Kavro
