#pragma once

// The app's shared objects over a private application-support root, for tests of the wiring and
// of whole screens: each is made the first time the app asks for it, and the order is recorded.
// Thermal state, memory warnings and delays are test doubles.

#include "core/shell/AppServices.h"
#include "ui/startup/KavroApp.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/ShellFakes.h"

#include <memory>
#include <string>
#include <vector>

namespace Kavro {
class AccountAPIManager;
class GalleryStore;
class HttpClient;
class RemoteWorkerSettings;
class WalletBalanceFetcher;
}  // namespace Kavro

namespace testsupport {

class AppObjects {
public:
    // `defaults`: those an earlier start left (another AppObjects' `defaults`), for the app's next
    // start; empty: new in-memory ones. `bfloat16Products`, `cpuRunsEightBitProducts`: whether the
    // app is told its processor multiplies in bfloat16, and runs 8-bit products. `devices`: the
    // devices it is told of (the CPU first); empty: the CPU alone.
    explicit AppObjects(Kavro::DeviceProfile profile = fixedProfile(), std::shared_ptr<Kavro::UserDefaults> defaults = {},
                        bool bfloat16Products = true, bool cpuRunsEightBitProducts = false,
                        std::vector<StableDiffusion::ComputeDevice> devices = {});
    ~AppObjects();
    AppObjects(const AppObjects&) = delete;
    AppObjects& operator=(const AppObjects&) = delete;

    // Parts for a KavroApp over these objects. Call once; the app must go before this fixture.
    Kavro::KavroAppParts appParts();

    TemporaryAppRoot root;
    std::shared_ptr<Kavro::UserDefaults> defaults;
    Kavro::AppServices services;
    // Class names in the order the objects were made.
    std::vector<std::string> made;
    FakeThermalSource* thermal = nullptr;            // owned by the app
    FakeMemoryPressureSource* memoryPressure = nullptr;  // owned by the app
    ManualMainClock clock;

private:
    struct Objects;
    std::unique_ptr<Objects> objects_;
};

}  // namespace testsupport
