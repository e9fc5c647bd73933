// CRC-32 throughput of each path and of the exported crc32Buf, against zlib's
// crc32, all over the same 64 MiB of random bytes in one run:
//   build/bench/crc32_bench [--benchmark_repetitions=N]
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crc32/crc32_paths.h"
#include "tessel.h"

namespace {

constexpr size_t SIZE = size_t(64) << 20;

const std::vector<unsigned char>& data() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(SIZE);
        std::mt19937_64 gen(1);
        for (size_t i = 0; i < SIZE; i += 8) {
            uint64_t v = gen();
            for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
        return b;
    }();
    return bytes;
}

template <class F>
void run(benchmark::State& state, F&& crc) {
    const std::vector<unsigned char>& b = data();
    for (auto _ : state) benchmark::DoNotOptimize(crc(b.data(), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SIZE));
}

void zlibCrc32(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n) {
        return ::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n));
    });
}

void portable(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n) { return tessel::crc32Portable(0, p, n); });
}

void folding(benchmark::State& state) {
    if (!tessel::crc32FoldingAvailable()) {
        state.SkipWithError("no carry-less multiply on this processor");
        return;
    }
    run(state, [](const unsigned char* p, size_t n) { return tessel::crc32Folding(0, p, n); });
}

void wideFolding(benchmark::State& state) {
    if (!tessel::crc32WideFoldingAvailable()) {
        state.SkipWithError("no 256-bit carry-less multiply on this processor");
        return;
    }
    run(state, [](const unsigned char* p, size_t n) { return tessel::crc32WideFolding(0, p, n); });
}

// The exported function, through the library's choice of path.
void exportedCrc32Buf(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n) {
        return ::crc32Buf(const_cast<char*>(reinterpret_cast<const char*>(p)), static_cast<unsigned>(n));
    });
}

}  // namespace

BENCHMARK(zlibCrc32)->Name("zlib_crc32")->Unit(benchmark::kMillisecond);
BENCHMARK(portable)->Name("crc32_portable")->Unit(benchmark::kMillisecond);
BENCHMARK(folding)->Name("crc32_folding")->Unit(benchmark::kMillisecond);
BENCHMARK(wideFolding)->Name("crc32_wide_folding")->Unit(benchmark::kMillisecond);
BENCHMARK(exportedCrc32Buf)->Name("crc32Buf")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
