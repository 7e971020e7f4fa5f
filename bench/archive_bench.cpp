// Packing and unpacking a persona-home-like tree of 1,000 files and 50 MB
// (seven tenths text, three tenths incompressible media), against Info-ZIP's
// `zip -r -q` on the same tree in the same run. Compare real times on a quiet
// machine; under load compare our CPU column with zip's child_cpu_ms.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/archive.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr std::size_t kTotalBytes = 50u * 1024 * 1024;

class Tree {
public:
    Tree() : root_(fs::temp_directory_path() / ("orvanta-archive-bench-" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        std::mt19937_64 random(20240501);
        static const char* const kWords[] = {"the",   "persona", "remembers", "a",     "morning", "walk",
                                             "with",  "her",     "person",    "and",   "writes",  "it",
                                             "down",  "in",      "knowledge", "files", "before",  "sleep",
                                             "quiet", "garden",  "letters",   "from",  "old",     "friends"};
        for (int i = 0; i < kFiles; ++i) {
            // Sizes vary between a fifth and nine fifths of the mean, summing to about the total.
            const std::size_t mean = kTotalBytes / kFiles;
            const std::size_t size = mean / 5 + random() % (mean * 8 / 5);
            std::string data;
            data.reserve(size + 16);
            const bool media = i % 10 < 3;
            while (data.size() < size) {
                if (media) {
                    const std::uint64_t r = random();
                    data.append(reinterpret_cast<const char*>(&r), sizeof r);
                } else {
                    data += kWords[random() % std::size(kWords)];
                    data += random() % 12 == 0 ? ".\n" : " ";
                }
            }
            data.resize(size);
            const fs::path file = root_ / "home" / ("dir" + std::to_string(i % 20)) / ("sub" + std::to_string(i % 3)) /
                                  ("file" + std::to_string(i) + (media ? ".bin" : ".md"));
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << data;
            bytes_ += data.size();
        }
    }
    ~Tree() { fs::remove_all(root_); }

    fs::path home() const { return root_ / "home"; }
    fs::path scratch(const std::string& name) const { return root_ / name; }
    std::size_t bytes() const { return bytes_; }

private:
    fs::path root_;
    std::size_t bytes_ = 0;
};

const Tree& tree() {
    static const Tree instance;
    return instance;
}

void report(benchmark::State& state, const fs::path& archive) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes()));
    state.counters["tree_MB"] = static_cast<double>(tree().bytes()) / (1024.0 * 1024.0);
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0);
}

void BM_ZipDirectory(benchmark::State& state) {
    const fs::path out = tree().scratch("ours.zip");
    for (auto _ : state) {
        orvanta::zip_directory(tree().home(), out);
    }
    report(state, out);
}
BENCHMARK(BM_ZipDirectory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ZipCommand(benchmark::State& state) {
    const fs::path out = tree().scratch("info-zip.zip");
    // Paths are our own temporary ones; zip would update an existing archive, so start afresh.
    const std::string command = "cd '" + tree().home().string() + "' && zip -r -q '" + out.string() + "' .";
    // zip runs in a child process, which the CPU column does not see: count its CPU time apart,
    // the fair figure when other work shares the machine.
    struct rusage before {};
    ::getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zip -r -q failed (is Info-ZIP installed?)");
            return;
        }
    }
    struct rusage after {};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    const double child_ms = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
    state.counters["child_cpu_ms"] = child_ms / static_cast<double>(state.iterations());
    report(state, out);
}
BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ZipBytes(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        size = orvanta::zip_bytes(tree().home()).size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes()));
    state.counters["archive_MB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ZipBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnzipArchive(benchmark::State& state) {
    const fs::path archive = tree().scratch("unpack.zip");
    orvanta::zip_directory(tree().home(), archive);
    const fs::path destination = tree().scratch("unpacked");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(destination);
        state.ResumeTiming();
        orvanta::unzip_archive(archive, destination);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes()));
}
BENCHMARK(BM_UnzipArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
