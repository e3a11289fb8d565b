// Importing a picked photo: decode upright, crop to the centred square and redraw at the output
// size. Reported against a bare QImageReader decode of the same file measured in the same run,
// with the peak resident growth of one import against the decoded image's size, and the most
// decodes the import pool ran at once during ten rapid picks.
//
// /full: a 4032 × 3024 JPEG to 1024²; /small (the smoke run): 1008 × 756 to 256².

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/ModelFolder.h"
#include "ui/controls/PhotoLibraryModel.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace PhotoImportBench {

namespace {

struct PhotoFile {
    testsupport::TemporaryDirectory folder;
    QString path;
    QSize size;
};

// A photo-like JPEG: smooth gradients with some detail, so the decoder does real work.
std::unique_ptr<PhotoFile> makePhoto(QSize size)
{
    auto photo = std::make_unique<PhotoFile>();
    photo->size = size;
    photo->path = QString::fromStdString((photo->folder.path() / "photo.jpg").string());
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x * 255) / size.width(), (y * 255) / size.height(), ((x ^ y) & 0x3f) * 3);
    }
    QImageWriter writer(photo->path, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    return photo;
}

void importAgainstDecode(benchmark::State& state, QSize photoSize, int target)
{
    const auto photo = makePhoto(photoSize);
    double importSeconds = 0;
    double decodeSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QImageReader reader(photo->path);
        QImage decoded = reader.read();
        benchmark::DoNotOptimize(decoded.constBits());
        decodeSeconds += double(timer.nsecsElapsed()) / 1e9;
        decoded = QImage();

        timer.restart();
        const QImage imported = Kavro::PhotoLibrary::importImage(photo->path, QSize(target, target));
        benchmark::DoNotOptimize(imported.constBits());
        importSeconds += double(timer.nsecsElapsed()) / 1e9;
    }
    state.counters["import_over_decode"] = importSeconds / decodeSeconds;

    // One import with the peak reset first; the decoded image is 4 bytes a pixel.
    double growthMiB = 0;
    {
        bench::MemoryProbe probe;
        const QImage imported = Kavro::PhotoLibrary::importImage(photo->path, QSize(target, target));
        benchmark::DoNotOptimize(imported.constBits());
        growthMiB = probe.growthMiB();
    }
    const double decodedMiB = double(photoSize.width()) * photoSize.height() * 4 / (1024 * 1024);
    state.counters["peak_growth_over_decoded"] = growthMiB / decodedMiB;

    // Ten rapid picks: the pool never decodes more than two at once.
    Kavro::PhotoLibraryModel model(Kavro::PhotoLibraryModel::Parts{nullptr, {}, [target] { return QSize(target, target); }});
    int mostAtOnce = 0;
    for (int pick = 0; pick < 10; ++pick)
        model.setImageSelection(QUrl::fromLocalFile(photo->path));
    testsupport::serveMainThreadUntil([&] {
        mostAtOnce = std::max(mostAtOnce, Kavro::PhotoLibrary::importPool().activeThreadCount());
        return !model.isLoading();
    });
    Kavro::PhotoLibrary::importPool().waitForDone();
    state.counters["max_concurrent_decodes"] = mostAtOnce;
}

void BM_PhotoImport_full(benchmark::State& state) { importAgainstDecode(state, QSize(4032, 3024), 1024); }
void BM_PhotoImport_small(benchmark::State& state) { importAgainstDecode(state, QSize(1008, 756), 256); }

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    benchmark::RegisterBenchmark("PhotoImport/full", BM_PhotoImport_full)->Unit(benchmark::kMillisecond)->Iterations(10);
    benchmark::RegisterBenchmark("PhotoImport/small", BM_PhotoImport_small)->Unit(benchmark::kMillisecond);
    return bench::runSpecified(argc, argv);
}

}  // namespace PhotoImportBench

KAVRO_BENCH_PROGRAM(PhotoImportBench);
