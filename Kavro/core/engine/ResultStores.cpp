#include "core/engine/ResultStores.h"

#include "core/shell/AppServices.h"
#include "core/common/MainThreadObject.h"
#include "platform/UserDefaults.h"

namespace Kavro {

BatchResults& BatchResults::shared()
{
    static BatchResults* const instance = onMainThread(new BatchResults);
    return *instance;
}

ToolState::ToolState(const UserDefaults& defaults, QObject* parent)
    : QObject(parent),
      disclosedStartingImage_(defaults.boolForKey(QStringLiteral("disclosedStartingImage")).value_or(false)),
      disclosedControlNet_(defaults.boolForKey(QStringLiteral("disclosedControlNet")).value_or(false))
{
}

ToolState& ToolState::shared()
{
    static ToolState* const instance = onMainThread(new ToolState(AppServices::shared().defaults()));
    return *instance;
}

CanvasResults& CanvasResults::shared()
{
    static CanvasResults* const instance = onMainThread(new CanvasResults);
    return *instance;
}

void CanvasResults::reset() { shared().clear(); }

void CanvasResults::clear()
{
    setCanvasImages({});
    setActiveCanvasQuadrant(std::nullopt);
    setCanvasCompImage(nullptr);
    setCanvasFinalImage(nullptr);
    setCanvasCNImage(nullptr);
    setCanvasOriginalImage(nullptr);
    setIsPreparingCanvasFinalImage(false);
}

}  // namespace Kavro
