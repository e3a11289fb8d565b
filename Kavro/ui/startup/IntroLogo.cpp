#include "ui/startup/IntroLogo.h"

namespace Kavro {

IntroLogoSizes introLogoSizes(bool runningOnMac)
{
    if (runningOnMac)
        return {67.5, 15, 11, 10};
    return {90, 20, 20, 16};
}

void IntroLogoState::appeared()
{
    splash_ = !splash_;
    splashSize_ = !splashSize_;
    emit changed();
}

}  // namespace Kavro
