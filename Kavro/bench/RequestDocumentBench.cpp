// Decoding a request document whose video holds many 512 x 512 frames, against decoding the same
// PNG files alone, in one run. Counters: the document's time relative to the PNGs' (at most 1.3),
// and the document decode's peak resident-memory growth in frames (at most the decoded frames
// plus three).

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "core/engine/ImageHelpers.h"
#include "core/jobs/RequestDocument.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <malloc.h>

namespace RequestDocumentBench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A frame of a smooth moving pattern with some grain: compresses like a rendered image.
QByteArray framePng(int index)
{
    QImage image(512, 512, QImage::Format_RGB32);
    std::uint32_t grain = 2463534242u + std::uint32_t(index);
    for (int y = 0; y < 512; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < 512; ++x) {
            grain ^= grain << 13, grain ^= grain >> 17, grain ^= grain << 5;
            const int noise = int(grain & 7);
            row[x] = qRgb(int(127 + 100 * std::sin((x + index * 3) / 40.0)) + noise,
                          int(127 + 100 * std::cos((y - index * 2) / 55.0)) + noise, (x ^ y) & 0x3F);
        }
    }
    return *Kavro::pngData(image);
}

void VideoProject(benchmark::State& state, int frameCount)
{
    std::vector<QByteArray> pngs;
    Kavro::Project project;
    project.frameRate = 25;
    project.generatedVideoSeconds = frameCount / 25.0;
    project.previews = 0;
    project.selectedUpscalingModel = "OFF";
    for (int i = 0; i < frameCount; ++i) {
        pngs.push_back(framePng(i));
        project.siVideoFrames.push_back(
            {Kavro::makeImageHandle(QImage::fromData(pngs.back(), "PNG")), double(i) / 25.0});
    }
    const QByteArray text = project.encode();
    project = {};
    const Kavro::ImageDecoding pinned{[] { return QSizeF(512, 512); }};
    const double frameMiB = 512.0 * 512.0 * 4 / (1 << 20);

    double documentSeconds = 0, pngSeconds = 0, growthFrames = 0;
    for (auto _ : state) {
        // Both passes start from memory handed back to the system, so both pay for fresh pages.
        malloc_trim(0);
        auto start = Clock::now();
        {
            std::vector<QImage> images;
            for (const QByteArray& png : pngs)
                images.push_back(QImage::fromData(png, "PNG"));
            benchmark::DoNotOptimize(images.data());
        }
        pngSeconds += secondsSince(start);

        malloc_trim(0);
        const bench::MemoryProbe memory;
        start = Clock::now();
        const Kavro::Project decoded = Kavro::Project::decode(text, pinned);
        documentSeconds += secondsSince(start);
        growthFrames = std::max(growthFrames, memory.growthMiB() / frameMiB);
        if (int(decoded.siVideoFrames.size()) != frameCount || !decoded.siVideoFrames.back().image)
            state.SkipWithError("frames lost");
    }
    state.counters["document_vs_pngs"] = documentSeconds / pngSeconds;  // at most 1.3
    state.counters["peak_growth_frames"] = growthFrames;                // at most frames + 3
    state.counters["frames"] = frameCount;
    state.counters["document_MiB"] = double(text.size()) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("VideoProject/small", VideoProject, 4)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("VideoProject/100_frames", VideoProject, 100)->Unit(benchmark::kMillisecond)->Iterations(3);
    return bench::runSpecified(argc, argv);
}

}  // namespace RequestDocumentBench

KAVRO_BENCH_PROGRAM(RequestDocumentBench);
