#include "core/engine/ImageSlots.h"

#include "core/common/MainThreadObject.h"

namespace Kavro {

ImageSlots& ImageSlots::shared()
{
    static ImageSlots* const instance = onMainThread(new ImageSlots);
    return *instance;
}

}  // namespace Kavro
