/*
 * Provides the one ImageSlots object, created on first use and never deleted.
 */
#include "core/ImageSlots.h"

#include "core/MainThreadObject.h"

namespace Kavro {

ImageSlots& ImageSlots::shared()
{
    static ImageSlots* const instance = onMainThread(new ImageSlots);
    return *instance;
}

}  // namespace Kavro
