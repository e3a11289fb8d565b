#pragma once

// The server's backend on the app's engine, over the headless tests' tiny application-support
// folder, with a tiny upscaler in the bundled one's place.

#include "../headless/HeadlessFixture.h"
#include "core/engine/BundledModels.h"
#include "server/EngineBackend.h"

#include "testsupport/ModelFolder.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace servertest {

using namespace Kavro;

// A 4× nearest-neighbour enlargement of a 512² input, in the bundled upscaler's place.
inline void writeUpscaler(const std::filesystem::path& bundled)
{
    testsupport::writeModelFolder(bundledModelPath(bundled, generalUpscalerModelName),
                                  {"def forward(self, x):\n    return x.repeat_interleave(4, 2).repeat_interleave(4, 3)\n",
                                   {{"input", {1, 3, 512, 512}}},
                                   {{"output", {1, 3, 2048, 2048}}}});
}

struct EngineWorld {
    EngineWorld()
    {
        writeUpscaler(bundled.path());
        HeadlessCatalogue catalogue(AppPaths(headlesstest::supportFolder().root, bundled.path()),
                                    DeviceProfile(DeviceIdiom::desktop, 16'000'000'000ULL));
        engine = std::make_shared<HeadlessEngine>(std::move(catalogue));
        backend = std::make_unique<Server::EngineBackend>(engine);
    }

    QByteArray fixture() const
    {
        const auto names = backend->catalogue();
        nlohmann::json fixture = {{"checkpoint", "Tiny"}, {"side", 256}};
        if (!names.loras.isEmpty())
            fixture["lora"] = names.loras.front().toStdString();
        if (names.controlNets.contains(QStringLiteral("canny")))
            fixture["controlnet"] = "canny";
        if (!names.upscaleModels.isEmpty())
            fixture["upscaler"] = names.upscaleModels.front().toStdString();
        for (const auto& vae : names.vaes)
            if (vae.name == QStringLiteral("vae-ft-mse"))
                fixture["vae"] = vae.file.toStdString();
        return QByteArray::fromStdString(fixture.dump());
    }

    testsupport::TemporaryDirectory bundled;
    std::shared_ptr<HeadlessEngine> engine;
    std::unique_ptr<Server::EngineBackend> backend;
};

}  // namespace servertest
