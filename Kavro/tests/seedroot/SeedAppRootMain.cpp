// Prepares an application-support root for runs of the real binary:
//   kavro_seed_root ROOT installed   the selected model installed (a tiny SD folder), the first
//                                     download accepted, the single-model install off
//   kavro_seed_root ROOT accepted    nothing installed, the first download accepted
//   kavro_seed_root ROOT generating  as installed, with runs of very many steps and the filter off
//   kavro_seed_root ROOT upscaling   as installed, with short runs and the automatic upscale on
//   kavro_seed_root ROOT cpu-only-installed-split
//                                     as "installed", but the selected model installed only as a
//                                     split-einsum package while the processing units are "CPU
//                                     Only", which would download the original one
#include "core/shell/AppServices.h"
#include "core/preparation/PipelineLoader.h"
#include "core/catalogue/Settings.h"
#include "ui/startup/StartupController.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/SDModelFolder.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <limits>

int main(int argc, char** argv)
{
    const std::string state = argc == 3 ? argv[2] : "";
    const bool otherVariant = state == "cpu-only-installed-split";
    if (state != "installed" && state != "accepted" && state != "generating" && state != "upscaling" && !otherVariant) {
        std::fprintf(stderr, "usage: kavro_seed_root ROOT installed|accepted|generating|upscaling|cpu-only-installed-split\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    using namespace Kavro;
    const AppPaths paths(argv[1]);
    AppServices services(AppServices::Parts{paths, DeviceProfile::fromEnvironment(QCoreApplication::arguments()),
                                            std::make_shared<UserDefaults>(paths.defaultsFile()),
                                            std::make_shared<testsupport::InMemorySecretStore>(),
                                            std::make_shared<testsupport::InMemorySecretStore>()});
    UserDefaults& defaults = services.defaults();
    defaults.set(QLatin1String(StartupController::didAcceptSDmodelDownloadKey), true);
    if (state == "generating") {
        defaults.set(QStringLiteral("steps"), 1000000.0);
        defaults.set(QStringLiteral("disableSafetyOnStartup"), true);
    } else if (state == "upscaling") {
        defaults.set(QStringLiteral("steps"), 2.0);
        defaults.set(QStringLiteral("selectedUpscalingModel"), QStringLiteral("Real-ESRGAN"));
    }
    if (state != "accepted") {
        defaults.set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), false);
        // The folder the start-up's loader looks for.
        const PipelineLoader loader(services.settings().model(), MLComputeUnits::cpuOnly, true,
                                    std::numeric_limits<std::uint32_t>::max(), services.loaderEnvironment());
        sdfixture::writeFolder(loader.modelFolderPath());
    }
    if (otherVariant) {
        defaults.set(QLatin1String(StartupController::deleteOtherModelsBeforeInstallKey), false);
        defaults.set(QLatin1String(Settings::computeUnitsKey), static_cast<std::int64_t>(MLComputeUnits::cpuOnly));
        const ModelInfo model = services.settings().model();
        if (attentionVariant(MLComputeUnits::cpuOnly, model) != AttentionVariant::original) {
            std::fprintf(stderr, "kavro_seed_root: the selected model is not published in its original form\n");
            return 1;
        }
        const AttentionVariant split =
            model.supportsAttentionV2 ? AttentionVariant::splitEinsumV2 : AttentionVariant::splitEinsum;
        sdfixture::writeFolder(paths.sdModelsFolder() / model.packageName(split));
    }
    return 0;
}
