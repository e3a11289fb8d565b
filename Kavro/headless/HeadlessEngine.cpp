#include "headless/HeadlessEngine.h"

namespace Kavro {

struct HeadlessEngine::State {
};

HeadlessEngine::HeadlessEngine(HeadlessCatalogue catalogue, Options) : catalogue_(std::move(catalogue)), state_(std::make_unique<State>()) {}
HeadlessEngine::~HeadlessEngine() = default;
void HeadlessEngine::load(const QString&, const StableDiffusion::CancellationToken&) { throw HeadlessError("not yet"); }
std::optional<InstalledModel> HeadlessEngine::loadedModel() const { return std::nullopt; }
std::shared_ptr<Pipeline> HeadlessEngine::pipeline() const { return nullptr; }
int HeadlessEngine::loadCount() const { return 0; }
void HeadlessEngine::free() {}
JobResult HeadlessEngine::generate(const PreparedJob&, const JobProgressHandler&, const StableDiffusion::CancellationToken&) { throw HeadlessError("not yet"); }
JobResult HeadlessEngine::generate(const HeadlessJob&, const JobProgressHandler&, const StableDiffusion::CancellationToken&) { throw HeadlessError("not yet"); }
QImage HeadlessEngine::upscale(const QImage&, const QString&, const StableDiffusion::CancellationToken&, const std::function<void(int, int)>&) { throw HeadlessError("not yet"); }

}  // namespace Kavro
