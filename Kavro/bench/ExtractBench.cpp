// Extraction of one archive (half stored random bytes, half deflated text) by ZipArchive against
// `unzip -q`, in one run. Counters: ours relative to unzip's time, and our resident-memory growth.

#include "BenchMain.h"
#include "MemoryProbe.h"

#include "platform/ZipArchive.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/ZipFixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace ExtractBench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An upper limit of 16 MiB for one entry's uncompressed data.
constexpr std::uint64_t fileSize = 16 << 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Alternates random and text entries until their data reaches size, which must be at least 2: a
// smaller one makes perFile zero and the loop would never advance.
std::vector<testsupport::ZipEntry> modelLikeEntries(std::uint64_t size)
{
    std::vector<testsupport::ZipEntry> entries{testsupport::zipFolder("m/")};
    // The fixed seed gives the same entries for the same size on every run, so results stay
    // comparable.
    std::mt19937_64 random(42);
    const std::vector<std::string> words = {"weight ", "bias ", "layer ", "attention ", "norm ", "conv ",
                                            "the ", "of ", "unet ", "decoder ", "text ", "encoder\n"};
    // Halving leaves room for one entry of both kinds in a small archive: 4 MiB makes two entries
    // of 2 MiB, 256 MiB makes sixteen of 16 MiB.
    const std::uint64_t perFile = std::min(fileSize, size / 2);
    for (std::uint64_t made = 0, index = 0; made < size; made += perFile, ++index) {
        testsupport::ZipEntry entry{.name = "m/part" + std::to_string(index)};
        entry.data.resize(perFile);
        if (index % 2 == 0) {
            // Writes whole 8-byte values only, so the copy can't run past the buffer.
            for (std::uint64_t i = 0; i + 8 <= perFile; i += 8) {
                const std::uint64_t value = random();
                std::memcpy(entry.data.data() + i, &value, 8);
            }
            entry.name += ".bin";
        } else {
            // Words in random order: compresses about as well as real text does.
            for (std::uint64_t i = 0; i < perFile;) {
                const std::string& word = words[random() % words.size()];
                // The second condition cuts the last word off where the entry is full.
                for (std::size_t c = 0; c < word.size() && i < perFile; ++c)
                    entry.data[i++] = word[c];
            }
            entry.name += ".txt";
            entry.deflate = true;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void Extract(benchmark::State& state, std::uint64_t size)
{
    testsupport::TemporaryDirectory folder;
    const fs::path archive = folder / "model.zip";
    // Built once, ahead of the loop, so making the archive is in neither time.
    testsupport::writeZipArchive(archive, modelLikeEntries(size));
    const fs::path ours = folder / "ours";
    const fs::path theirs = folder / "unzip";
    const std::string unzipCommand = "unzip -q -d " + theirs.string() + " " + archive.string();

    double oursTotal = 0, unzipTotal = 0, growth = 0;
    for (auto _ : state) {
        fs::remove_all(ours);
        // Files left from an earlier iteration would make unzip ask whether to overwrite them.
        fs::remove_all(theirs);
        // Only our folder is made here, as unzip creates its own through -d.
        fs::create_directories(ours);

        const bench::MemoryProbe memory;
        const auto start = Clock::now();
        Kavro::ZipArchive::extractAll(archive, ours);
        const double oursSeconds = secondsSince(start);
        growth = std::max(growth, memory.growthMiB());

        const auto unzipStart = Clock::now();
        if (std::system(unzipCommand.c_str()) != 0)
            state.SkipWithError("unzip failed");
        unzipTotal += secondsSince(unzipStart);

        // Reports our extraction alone; unzip's run and the clearing of folders stay out of the
        // benchmark's time.
        state.SetIterationTime(oursSeconds);
        oursTotal += oursSeconds;
    }
    // Below 1 we are faster: 3 s against unzip's 4 s gives 0.75.
    state.counters["time_vs_unzip"] = oursTotal / unzipTotal;
    // Counts uncompressed bytes, which equal size because both registered sizes divide evenly into
    // entries.
    state.counters["ours_MiBps"] = double(size) * double(state.iterations()) / oursTotal / (1 << 20);
    state.counters["rss_growth_MiB"] = growth;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Extract/small", Extract, std::uint64_t(4) << 20)
        ->UseManualTime()->Unit(benchmark::kMillisecond);
    // Three fixed iterations bound the long run; the small one leaves the count to the library.
    benchmark::RegisterBenchmark("Extract/256MiB", Extract, std::uint64_t(256) << 20)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    return bench::runSpecified(argc, argv);
}

}  // namespace ExtractBench

KAVRO_BENCH_PROGRAM(ExtractBench);
