// What the server adds to a job: the same text-to-image job (previews on, every step) run
// through kavro-server (HTTP in, the queue, WebSocket messages with preview frames, the PNG with
// recipe and graph written) against the app's engine alone, on the same application-support
// folder and the same loaded model, alternating in pairs so the shared host's drift weighs on
// both. Reported, all from this run:
// - server_over_engine: each pair's server job over its engine job, the median (target <= 1.02);
// - loads_after_first: models loaded from disk by the jobs after the first (target 0: a second
//   job on the same model starts its first step without loading anything), the server's first
//   job included;
// - server_peak_MiB / engine_peak_MiB: resident-memory growth across one job of each.
//
// The folder is the headless tests' tiny one; KAVRO_BENCH_SERVER_STEPS sets the steps (8), and
// KAVRO_BENCH_SERVER_PAIRS the pairs (5; 1 in the smoke run).

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "../tests/headless/HeadlessFixture.h"
#include "server/ComfyServer.h"
#include "server/EngineBackend.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace ServerBench {

namespace {

using namespace Kavro;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

nlohmann::json graph(int steps, std::uint64_t seed)
{
    return nlohmann::json::parse(R"({
      "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "Tiny"}},
      "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 256, "height": 256, "batch_size": 1}},
      "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a harbour at dawn", "clip": ["4", 1]}},
      "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "", "clip": ["4", 1]}},
      "3": {"class_type": "KSampler", "inputs": {"seed": 0, "steps": 0, "cfg": 7.0, "sampler_name": "dpmpp_2m",
            "scheduler": "karras", "denoise": 1.0, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0],
            "latent_image": ["5", 0]}},
      "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
      "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "bench", "images": ["8", 0]}}})")
        .patch(nlohmann::json::array({{{"op", "replace"}, {"path", "/3/inputs/seed"}, {"value", seed}},
                                      {{"op", "replace"}, {"path", "/3/inputs/steps"}, {"value", steps}}}));
}

// A client on the benchmark's thread: posts the graph, then waits for the end of its run on the
// WebSocket, counting the preview frames.
struct ServerJob {
    double seconds = 0;
    int previews = 0;
    bool succeeded = false;
};

ServerJob runThroughServer(quint16 port, const nlohmann::json& prompt)
{
    QWebSocket socket;
    QEventLoop loop;
    ServerJob job;
    std::string promptId;
    bool connected = false;
    QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
        connected = true;
        loop.quit();
    });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &loop, [&](const QByteArray&) { ++job.previews; });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&](const QString& text) {
        const auto message = nlohmann::json::parse(text.toStdString());
        const auto& data = message["data"];
        if (message["type"] == "execution_success" && data["prompt_id"] == promptId)
            job.succeeded = true;
        if (message["type"] == "executing" && data["node"].is_null() && data["prompt_id"] == promptId)
            loop.quit();
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?clientId=bench").arg(port)));
    loop.exec();
    if (!connected)
        return job;

    const double start = now();
    QTcpSocket http;
    http.connectToHost(QStringLiteral("127.0.0.1"), port);
    http.waitForConnected();
    const auto body = QByteArray::fromStdString(nlohmann::json{{"prompt", prompt}, {"client_id", "bench"}}.dump());
    http.write("POST /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    while (!answer.contains("}") && http.waitForReadyRead(60000))
        answer += http.readAll();
    const auto json = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    promptId = nlohmann::json::parse(json.toStdString(), nullptr, false).value("prompt_id", std::string());
    if (promptId.empty())
        return job;
    loop.exec();
    job.seconds = now() - start;
    return job;
}

// One long-lived thread the engine-alone jobs run on, as the server's queue runs its jobs on one:
// a thread's own runtime state (its kernels' warm-up, its thread-pool settings) then weighs on both
// sides alike.
class JobThread {
public:
    JobThread() : thread_([this] { loop(); }) {}
    ~JobThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void run(std::function<void()> task)
    {
        std::unique_lock lock(mutex_);
        task_ = std::move(task);
        wake_.notify_all();
        wake_.wait(lock, [&] { return !task_; });
    }

private:
    void loop()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || task_; });
            if (stopping_)
                return;
            lock.unlock();
            task_();
            lock.lock();
            task_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> task_;
    bool stopping_ = false;
    std::thread thread_;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void serverAgainstEngine(benchmark::State& state)
{
    const bool smoke = state.range(0) == 0;
    const int steps = smoke ? 2 : setting("KAVRO_BENCH_SERVER_STEPS", 8);
    const int pairs = smoke ? 1 : setting("KAVRO_BENCH_SERVER_PAIRS", 5);
    const auto& folder = headlesstest::supportFolder();
    auto engine = std::make_shared<HeadlessEngine>(HeadlessCatalogue(AppPaths(folder.root, folder.bundled),
                                                                     DeviceProfile(DeviceIdiom::desktop, 16'000'000'000ULL)));
    Server::EngineBackend backend(engine);
    Server::ServerSettings settings;
    settings.port = 0;
    settings.folders = {folder.scratch / "bench-input", folder.scratch / "bench-output", folder.scratch / "bench-temp"};
    // As `--preview-method auto`: the job measured sends a preview at every step.
    settings.previews = true;
    // The server lives on the main thread, as in kavro-server; this thread is its client.
    std::unique_ptr<Server::ComfyServer> server;
    quint16 port = 0;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
        server = std::make_unique<Server::ComfyServer>(backend, settings);
        port = server->start();
    }, Qt::BlockingQueuedConnection);

    HeadlessJob job;
    job.model = QStringLiteral("Tiny");
    job.prompt = QStringLiteral("a harbour at dawn");
    job.steps = steps;
    job.guidanceScale = 7.0f;
    job.scheduler = StableDiffusionScheduler::dpmSolverMultistepScheduler;
    job.spacing = TimeStepSpacing::karras;
    job.size = QSize(256, 256);
    job.previews = steps;

    for (auto _ : state) {
        // The first jobs load the model and warm each thread's kernels (the engine's on this
        // thread, the server's on its queue's); none after them may load anything.
        job.seed = 1;
        JobThread engineThread;
        engineThread.run([&] { engine->generate(job); });
        const int loadsBefore = engine->loadCount();
        runThroughServer(port, graph(steps, 1));
        std::vector<double> ratios;
        double serverPeak = 0;
        double enginePeak = 0;
        int previews = 0;
        bool allSucceeded = true;
        for (int pair = 0; pair < pairs; ++pair) {
            job.seed = static_cast<std::uint32_t>(100 + pair);
            double engineSeconds = 0;
            ServerJob served;
            const auto runEngine = [&] {
                bench::MemoryProbe probe;
                const double start = now();
                engineThread.run([&] { engine->generate(job); });
                engineSeconds = now() - start;
                enginePeak = std::max(enginePeak, probe.growthMiB());
            };
            const auto runServer = [&] {
                bench::MemoryProbe probe;
                served = runThroughServer(port, graph(steps, 100 + pair));
                serverPeak = std::max(serverPeak, probe.growthMiB());
            };
            if (pair % 2 == 0) {
                runEngine();
                runServer();
            } else {
                runServer();
                runEngine();
            }
            allSucceeded = allSucceeded && served.succeeded;
            previews += served.previews;
            if (engineSeconds > 0)
                ratios.push_back(served.seconds / engineSeconds);
        }
        state.counters["server_over_engine"] = median(ratios);
        state.counters["loads_after_first"] = engine->loadCount() - loadsBefore;
        state.counters["server_peak_MiB"] = serverPeak;
        state.counters["engine_peak_MiB"] = enginePeak;
        state.counters["previews_per_job"] = static_cast<double>(previews) / pairs;
        if (!allSucceeded)
            state.SkipWithError("a server job did not succeed");
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { server.reset(); }, Qt::BlockingQueuedConnection);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ServerAgainstEngine/small", serverAgainstEngine)
        ->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("ServerAgainstEngine/tiny_model", serverAgainstEngine)
        ->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
    return bench::runWithEventLoop(argc, argv);
}

}  // namespace ServerBench

KAVRO_BENCH_PROGRAM(ServerBench);
