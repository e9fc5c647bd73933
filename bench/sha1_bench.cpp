// The collision-detecting SHA-1 against OpenSSL's EVP SHA-1 on the same
// buffer of random bytes (256 MiB unless --size-mib=N says otherwise):
//   build/bench/sha1_bench [--size-mib=N] [--benchmark_repetitions=N]
// Each path of the detector is timed on its own, and paired with
// OpenSSL in one loop (detector, OpenSSL, OpenSSL, detector, ...), so that a
// busy machine's drift hits both alike; the pairs report `ratio`, the
// detector's time over OpenSSL's, and the library's own path the `target`
// it is held to.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha1/sha1_detect.h"
#include "sha1/sha1_paths.h"

namespace {

size_t sizeBytes = size_t(256) << 20;

const std::vector<unsigned char>& data() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(sizeBytes);
        std::mt19937_64 gen(1);
        for (size_t i = 0; i + 8 <= b.size(); i += 8) {
            uint64_t v = gen();
            for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
        return b;
    }();
    return bytes;
}

using Hash = void (*)(const unsigned char*, size_t, unsigned char (&)[tessel::SHA1_DIGEST_BYTES]);

void opensslSha1(const unsigned char* p, size_t n, unsigned char (&digest)[tessel::SHA1_DIGEST_BYTES]) {
    unsigned int length = 0;
    if (EVP_Digest(p, n, digest, &length, EVP_sha1(), nullptr) != 1) std::abort();
}

template <tessel::Sha1Path path>
void detecting(const unsigned char* p, size_t n, unsigned char (&digest)[tessel::SHA1_DIGEST_BYTES]) {
    tessel::DetectingSha1 sha(path);
    sha.update(p, n);
    sha.finish(digest);
    if (sha.attacked()) std::abort();
}

void alone(benchmark::State& state, Hash hash) {
    const std::vector<unsigned char>& b = data();
    unsigned char digest[tessel::SHA1_DIGEST_BYTES];
    for (auto _ : state) {
        hash(b.data(), b.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

double seconds(Hash hash, const std::vector<unsigned char>& b, unsigned char (&digest)[tessel::SHA1_DIGEST_BYTES]) {
    const auto start = std::chrono::steady_clock::now();
    hash(b.data(), b.size(), digest);
    benchmark::DoNotOptimize(digest);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One iteration is two pairs, in A B B A order; the iteration's time is the
// detector's alone.
void pairedWithOpenssl(benchmark::State& state, Hash hash, double target) {
    const std::vector<unsigned char>& b = data();
    unsigned char mine[tessel::SHA1_DIGEST_BYTES], theirs[tessel::SHA1_DIGEST_BYTES];
    double detector = 0, openssl = 0;
    for (auto _ : state) {
        double a = seconds(hash, b, mine), o = seconds(opensslSha1, b, theirs);
        o += seconds(opensslSha1, b, theirs);
        a += seconds(hash, b, mine);
        if (std::memcmp(mine, theirs, sizeof mine) != 0) {
            state.SkipWithError("the digests differ");
            return;
        }
        state.SetIterationTime(a / 2);
        detector += a, openssl += o;
    }
    state.counters["ratio"] = detector / openssl;
    if (target > 0) state.counters["target"] = target;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

struct Way {
    const char* name;
    tessel::Sha1Path path;
    Hash hash;
    bool available;
    double target;  // the ratio the path is held to; 0 for none
};

void registerAll() {
    benchmark::RegisterBenchmark("openssl_evp_sha1", alone, opensslSha1)->Unit(benchmark::kMillisecond);
    // "best" is the library's own choice, as the engines run it: held to
    // 1.25x where it has the SHA instructions, and to 1.6x on the device,
    // where it is the portable path.
    const bool shaExtensions = tessel::sha1ShaExtensionsAvailable();
    const Way ways[] = {
        {"best", tessel::Sha1Path::Best, detecting<tessel::Sha1Path::Best>, true, shaExtensions ? 1.25 : 1.6},
        {"portable", tessel::Sha1Path::Portable, detecting<tessel::Sha1Path::Portable>, true, 0},
        {"sha_extensions", tessel::Sha1Path::ShaExtensions, detecting<tessel::Sha1Path::ShaExtensions>,
         shaExtensions, 0},
    };
    for (const Way& way : ways) {
        if (!way.available) continue;
        const std::string name = std::string("detecting_sha1_") + way.name;
        benchmark::RegisterBenchmark(name.c_str(), alone, way.hash)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "_vs_openssl").c_str(), pairedWithOpenssl, way.hash, way.target)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size-mib=", 11) == 0) {
            const long mib = std::strtol(argv[i] + 11, nullptr, 10);
            if (mib <= 0 || mib > 4096) {
                std::fprintf(stderr, "sha1_bench: --size-mib takes 1 to 4096\n");
                return 2;
            }
            sizeBytes = size_t(mib) << 20;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
