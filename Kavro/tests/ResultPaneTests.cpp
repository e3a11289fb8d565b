#include "core/ImageSlots.h"

#include <QImage>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace Kavro;

TEST(ResultPaneImageSlots, StartEmptyAndNotifyEveryAssignment)
{
    ImageSlots& appSlots = ImageSlots::shared();
    EXPECT_FALSE(appSlots.hasLastGeneratedImage());
    EXPECT_FALSE(appSlots.hasImageBeforeUpscale());

    ImageSlots local;
    QSignalSpy shown(&local, &ImageSlots::lastGeneratedImageChanged);
    const ImageHandle image = makeImageHandle(QImage(4, 4, QImage::Format_RGBA8888));
    local.setLastGeneratedImage(image);
    local.setLastGeneratedImage(image);
    EXPECT_EQ(shown.count(), 2) << "the same image again still notifies";
    EXPECT_EQ(local.lastGeneratedImage(), image) << "the slot holds the handle, not a copy";
}
