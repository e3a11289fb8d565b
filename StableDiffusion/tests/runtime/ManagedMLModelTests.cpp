#include <StableDiffusion/ManagedMLModel.h>

#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;

namespace {

std::filesystem::path writeDoubler(const std::filesystem::path& folder) {
    return testsupport::writeModelFolder(
        folder, {"def forward(self, x):\n    return x * 2.0\n", {{"x", {1}}}, {{"y", {1}}}});
}

float runDoubler(ManagedMLModel& holder, float x) {
    return holder.perform([&](const MLModel& model) {
        MLFeatureProvider in({{"x", MLMultiArray(MLShapedArray<float>({x}, {1}))}});
        return model.prediction(in).featureValue("y")->shapedArray<float>().scalars()[0];
    });
}

std::shared_ptr<MLModelConfiguration> config() { return std::make_shared<MLModelConfiguration>(); }

}  // namespace

TEST(ManagedMLModel, QueueLabelIsTheFolderName) {
    ManagedMLModel holder("/models/sd/Unet.mlmodelc", config());
    EXPECT_EQ(holder.queueLabel(), "managed.Unet.mlmodelc");
    EXPECT_FALSE(holder.isResident());  // construction touches no file
}

TEST(ManagedMLModel, LoadsLazilyOnceAndAgainAfterUnload) {
    TemporaryDirectory dir;
    auto folder = writeDoubler(dir / "Unet.mlmodelc");
    ManagedMLModel holder(folder, config());

    EXPECT_EQ(runDoubler(holder, 3), 6);  // perform loads a fresh holder
    EXPECT_TRUE(holder.isResident());

    // With the folder gone, a second load would fail: the resident model is not loaded again.
    std::filesystem::rename(folder, dir / "Moved.mlmodelc");
    EXPECT_NO_THROW(holder.loadResources());
    EXPECT_EQ(runDoubler(holder, 1), 2);

    // After an unload the next use loads from the location again and fails; the body never runs.
    holder.unloadResources();
    EXPECT_FALSE(holder.isResident());
    bool called = false;
    EXPECT_THROW(holder.perform([&](const MLModel&) { called = true; return 0; }), MLModelError);
    EXPECT_FALSE(called);
    EXPECT_FALSE(holder.isResident());

    // The holder stays usable: once the model is back, it loads.
    std::filesystem::rename(dir / "Moved.mlmodelc", folder);
    EXPECT_EQ(runDoubler(holder, 5), 10);
}

TEST(ManagedMLModel, ErrorsOfTheBodyPassThroughAndKeepTheModel) {
    TemporaryDirectory dir;
    ManagedMLModel holder(writeDoubler(dir / "Decoder.mlmodelc"), config());
    EXPECT_THROW(holder.perform([](const MLModel&) -> int { throw std::runtime_error("body"); }), std::runtime_error);
    EXPECT_TRUE(holder.isResident());
    // Nested use of the same holder would wait on itself; it is refused instead.
    EXPECT_THROW(holder.perform([&](const MLModel&) { return holder.isResident(); }), std::logic_error);
}

// Where the model computes is answered while a prediction holds the holder's queue (a window or
// a server asks it on its main thread during a run), and follows loads and drops.
TEST(ManagedMLModel, TheDeviceIsAnsweredWhileAPredictionRuns) {
    TemporaryDirectory dir;
    ManagedMLModel holder(writeDoubler(dir / "Unet.mlmodelc"), config());
    EXPECT_EQ(holder.deviceName(), std::nullopt);
    std::promise<void> entered, released;
    std::thread running([&] {
        holder.perform([&](const MLModel&) {
            entered.set_value();
            released.get_future().wait();
            return 0;
        });
    });
    entered.get_future().wait();
    // The prediction waits for this answer: asking through the queue would never return.
    EXPECT_EQ(holder.deviceName(), std::optional<std::string>("CPU"));
    released.set_value();
    running.join();
    holder.unloadResources();
    EXPECT_EQ(holder.deviceName(), std::nullopt);
}

TEST(ManagedMLModel, ChunkListLoadsInOrderAndPrewarmsOneAtATime) {
    TemporaryDirectory dir;
    std::vector<ManagedMLModelRef> chunks{
        std::make_shared<ManagedMLModel>(writeDoubler(dir / "UnetChunk1.mlmodelc"), config()),
        std::make_shared<ManagedMLModel>(dir / "UnetChunk2.mlmodelc", config()),  // missing
    };
    EXPECT_THROW(loadResources(chunks), MLModelError);
    EXPECT_TRUE(chunks[0]->isResident());  // holders before the failure stay resident
    EXPECT_FALSE(chunks[1]->isResident());

    unloadResources(chunks);
    EXPECT_THROW(prewarmResources(chunks), MLModelError);
    EXPECT_FALSE(chunks[0]->isResident());
    EXPECT_FALSE(chunks[1]->isResident());
}

TEST(ManagedMLModel, PrewarmDoesNotUnloadAfterAFailedLoad) {
    struct Adopter : ResourceManaging {
        int unloads = 0;
        void loadResources() override { throw std::runtime_error("load"); }
        void unloadResources() noexcept override { ++unloads; }
    } adopter;
    EXPECT_THROW(adopter.prewarmResources(), std::runtime_error);
    EXPECT_EQ(adopter.unloads, 0);
}

TEST(ManagedMLModel, ConcurrentPerformIsSerialised) {
    TemporaryDirectory dir;
    auto holder = std::make_shared<ManagedMLModel>(writeDoubler(dir / "Unet.mlmodelc"), config());
    std::atomic<int> inside{0}, overlaps{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const float x = static_cast<float>(t * 100 + i);
                const float y = holder->perform([&](const MLModel& model) {
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    MLFeatureProvider in({{"x", MLMultiArray(MLShapedArray<float>({x}, {1}))}});
                    float out = model.prediction(in).featureValue("y")->shapedArray<float>().scalars()[0];
                    inside.fetch_sub(1);
                    return out;
                });
                if (y != 2 * x) wrong.fetch_add(1);
                if (i % 10 == 0) holder->unloadResources();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}
