// The start-up screens rendered offscreen on the app's own objects, driven through the
// controller and a clock moved by hand.
#include "core/preparation/PipeStates.h"
#include "core/engine/Pipeline.h"
#include "ui/startup/KavroApp.h"
#include "ui/main/MainWindow.h"

#include "testsupport/AppObjects.h"
#include "testsupport/ScreenCheck.h"
#include "ScreenPaths.h"

#include <QCoreApplication>
#include <QPromise>
#include <gtest/gtest.h>

using namespace Kavro;

namespace {

struct StartupScreenCase {
    const char* name;
    std::uint64_t memory;
    const char* selectedModel;  // null: the default; "sixBitFrom": a full-precision model of this profile (the small one on a phone)
    bool accepted;
    std::function<void(StartupController&, testsupport::ManualMainClock&)> drive;
    std::vector<const char*> shown;  // objects that must be visible
    // Ends the preparation the drive left under way with this error, then waits for the sheet.
    std::exception_ptr failure = nullptr;
    const char* explanationStart = "No model download address is configured";
    // KAVRO_MODEL_BASE while the case runs; null: none, as this build ships.
    const char* modelBase = nullptr;
};

}  // namespace

TEST(StartupScreens, Screenshots)
{
    using Phase = PipelineLoader::Phase;
    const std::vector<StartupScreenCase> cases = {
        {"splash", 16'000'000'000ULL, nullptr, false, [](StartupController&, testsupport::ManualMainClock&) {},
         {"splash"}},
        {"first-run", 16'000'000'000ULL, nullptr, false,
         [](StartupController&, testsupport::ManualMainClock& clock) {
             clock.advance(3);
             clock.advance(1);
         },
         {"textToImage", "initialDownloadView"}},
        // With a download address both the download and the import are offered.
        {"first-run-address", 16'000'000'000ULL, nullptr, false,
         [](StartupController&, testsupport::ManualMainClock& clock) { clock.advance(4); },
         {"textToImage", "initialDownloadView", "acceptDownload"}, nullptr, "", "https://models.example.org/kavro/"},
        {"minimum-requirements", 3'000'000'000ULL, nullptr, false,
         [](StartupController& controller, testsupport::ManualMainClock& clock) {
             clock.advance(4);
             controller.acceptModelDownload();
         },
         {"initialDownloadView", "minimumRequirementsAlert"}},
        {"progress-40", 16'000'000'000ULL, nullptr, true,
         [](StartupController& controller, testsupport::ManualMainClock& clock) {
             clock.advance(3);
             controller.setShowInitialDownloadView(true);
             controller.applyPreparationPhase(Phase::downloading(0.4));
         },
         {"installProgressSheet", "defaultModelNote"}},
        {"error-6bit", 16'000'000'000ULL, "sixBitFrom", true,
         [](StartupController& controller, testsupport::ManualMainClock& clock) {
             clock.advance(3);
             controller.setCurrentView({StartupController::ViewKind::error, QStringLiteral("Could not load model")});
             clock.advance(2);
         },
         {"installErrorSheet", "quantizedModelAlert"}},
        // A cause of ours is on the sheet, not the connection advice.
        {"error-no-address", 16'000'000'000ULL, nullptr, true,
         [](StartupController&, testsupport::ManualMainClock& clock) { clock.advance(3); },
         {"installErrorSheet", "errorFirstText"}, std::make_exception_ptr(ModelDownloadAddressError())},
        // A long refused address wraps between its parts, not inside a word.
        {"error-refused-address", 16'000'000'000ULL, nullptr, true,
         [](StartupController&, testsupport::ManualMainClock& clock) { clock.advance(3); },
         {"installErrorSheet", "errorFirstText"},
         std::make_exception_ptr(PreparationError(
             PreparationError::Reason::insecureDownloadAddress,
             "Refusing to download a model over an insecure address (https is required): "
             "http://models.example.org/kavro/coreml-stable-diffusion-1-4-palettized_split_einsum_v2_compiled.zip")),
         "Refusing to download a model over an insecure address"},
    };
    for (const DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::desktop}) {
        for (const auto& c : cases) {
            const std::string name = std::string("startup-") + c.name + "-" + testsupport::profileName(idiom);
            std::vector<std::shared_ptr<QPromise<std::shared_ptr<Pipeline>>>> preparations;
            if (c.modelBase)
                qputenv("KAVRO_MODEL_BASE", c.modelBase);
            else
                qunsetenv("KAVRO_MODEL_BASE");
            {
                testsupport::AppObjects objects(testsupport::fixedProfile(idiom, c.memory));
                UserDefaults& defaults = objects.services.defaults();
                if (c.selectedModel) {
                    // The first full-precision model with a 6-bit build that this profile lists.
                    const BuiltInCatalogue& builtIns = objects.services.catalogue().builtIns();
                    std::vector<std::string> candidates = builtIns.roleIds(c.selectedModel);
                    candidates.push_back(builtIns.role("smallModel").modelId);
                    for (const std::string& id : candidates) {
                        defaults.set(QStringLiteral("model"), QString::fromStdString(id));
                        if (objects.services.settings().model().modelId == id)
                            break;
                    }
                }
                if (c.accepted)
                    defaults.set(QLatin1String(StartupController::didAcceptSDmodelDownloadKey), true);
                KavroAppParts parts = objects.appParts();
                // Preparations stay under way until the test ends them.
                parts.prepare = [&preparations](const std::shared_ptr<PipelineLoader>&) {
                    auto promise = std::make_shared<QPromise<std::shared_ptr<Pipeline>>>();
                    promise->start();
                    preparations.push_back(promise);
                    return promise->future();
                };
                KavroApp app(std::move(parts));
                {
                    testsupport::ScreenUnderTest screen(
                        QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/StartupScreensPage.qml")), idiom,
                        [&](QQmlEngine& engine, ScreenKit&) { installAppObjects(engine, app); });
                    ASSERT_TRUE(screen.problems().isEmpty()) << name << ": " << screen.problems().toStdString();
                    c.drive(*app.rootView().loadingView, objects.clock);
                    if (c.failure) {
                        testsupport::runMainQueueUntilIdle();
                        ASSERT_FALSE(preparations.empty()) << name;
                        preparations.back()->setException(c.failure);
                        preparations.back()->finish();
                        testsupport::runMainQueueUntilIdle();
                        objects.clock.advance(2);
                        const QString explanation = app.rootView().loadingView->errorExplanation();
                        EXPECT_TRUE(explanation.startsWith(QString::fromUtf8(c.explanationStart)))
                            << name << ": " << explanation.toStdString();
                        QObject* text = screen.window().findChild<QObject*>(QStringLiteral("errorFirstText"));
                        ASSERT_TRUE(text) << name;
                        const QString shown = text->property("text").toString();
                        EXPECT_EQ(QString(shown).remove(QChar(0x200B)), explanation) << name;
                        // The desktop's sheet may break the address only between its parts.
                        EXPECT_EQ(shown != explanation, idiom == DeviceIdiom::desktop && explanation.contains("http://"))
                            << name;
                        // A retry would fail the same way: the desktop offers to quit and start again.
                        const bool desktop = idiom == DeviceIdiom::desktop;
                        for (const auto& [button, shown] : {std::pair{"retryDownload", !desktop}, std::pair{"quitKavro", desktop}}) {
                            QObject* found = screen.window().findChild<QObject*>(QLatin1String(button));
                            ASSERT_TRUE(found) << name << ": " << button;
                            EXPECT_EQ(found->property("visible").toBool(), shown) << name << ": " << button;
                        }
                    }
                    for (const char* object : c.shown) {
                        // A phone lists no full-precision model: its error sheet recommends nothing.
                        if (std::string(object) == "quantizedModelAlert" && objects.services.settings().model().quantized)
                            continue;
                        QObject* found = screen.window().findChild<QObject*>(QLatin1String(object));
                        EXPECT_TRUE(found && found->property("visible").toBool()) << name << ": " << object;
                    }
                    // The desktop's first-run sheet offers the import as well as the download; without a
                    // download address the import leads, one line says why, and no download is offered.
                    if (std::string_view(c.name).starts_with("first-run")) {
                        const bool desktop = idiom == DeviceIdiom::desktop;
                        const bool address = c.modelBase != nullptr;
                        struct Offer {
                            const char* button;
                            bool shown;
                        };
                        for (const Offer& offer : {Offer{"importInstead", desktop && address},
                                                   Offer{"importFirst", desktop && !address},
                                                   Offer{"noDownloadLine", desktop && !address},
                                                   Offer{"acceptDownload", !desktop || address}}) {
                            QObject* found = screen.window().findChild<QObject*>(QLatin1String(offer.button));
                            ASSERT_TRUE(found) << name << ": " << offer.button;
                            EXPECT_EQ(found->property("visible").toBool(), offer.shown) << name << ": " << offer.button;
                        }
                    }
                    const std::string differences = testsupport::checkScreen(screen, name, {}, screenPaths);
                    EXPECT_TRUE(differences.empty()) << name << ":\n" << differences;
                }
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                for (auto& promise : preparations) {
                    if (promise->future().isFinished())
                        continue;
                    promise->setException(std::make_exception_ptr(std::runtime_error("test over")));
                    promise->finish();
                }
                testsupport::runMainQueueUntilIdle();
            }
            qunsetenv("KAVRO_MODEL_BASE");
        }
    }
}
