// Micro-benchmarks of the crypto kit's own primitives: ML-KEM-768 operations per second, SHAKE128
// throughput against OpenSSL's one-shot EVP SHAKE128 in the same run, BLAKE3 throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/crypto/blake3.h"
#include "common/crypto/keccak.h"
#include "common/crypto/mlkem768.h"

using namespace vexlo::common::crypto;

namespace {

// 1 << 16 = 65536 bytes: the buffer size of the SHAKE128 runs and the largest BLAKE3 input.
constexpr size_t kBulk = 1 << 16;

void BM_MlKem768KeyGen(benchmark::State& state) {
  // The same key pair object is regenerated in every iteration, so only generation is timed.
  MlKem768KeyPair kp;
  for (auto _ : state) {
    MlKem768Generate(kp);
    benchmark::DoNotOptimize(kp);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MlKem768Encaps(benchmark::State& state) {
  MlKem768KeyPair kp;
  // Key generation runs once before the loop, so only encapsulation is timed.
  MlKem768Generate(kp);
  for (auto _ : state) {
    auto enc = MlKem768Encaps(kp.encaps_key);
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MlKem768Decaps(benchmark::State& state) {
  MlKem768KeyPair kp;
  MlKem768Generate(kp);
  // One ciphertext, made before the loop, is decapsulated in every iteration.
  auto enc = MlKem768Encaps(kp.encaps_key);
  for (auto _ : state) {
    auto ss = MlKem768Decaps(kp.decaps_key, enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
  state.SetItemsProcessed(state.iterations());
}

// Squeeze: 64 KiB of stream from a 16-byte seed (the VMess length mask's use). Absorb: a 64 KiB
// input to 32 bytes.
void BM_Shake128SqueezeOurs(benchmark::State& state) {
  std::vector<uint8_t> seed(16, 7), out(kBulk);
  for (auto _ : state) {
    // A fresh instance per iteration, so seeding is timed along with the 64 KiB squeeze.
    Shake128 s(seed);
    s.Squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void OpenSslShake(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // The context is created on the first call and reused. Each call reinitialises it with
  // EVP_DigestInit_ex, so results do not depend on earlier calls and its allocation stays out of
  // the timed loops.
  static EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  // Squeezes exactly out.size() bytes: 65536 for the squeeze runs, 32 for the absorb runs.
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
}

void BM_Shake128SqueezeOpenSsl(benchmark::State& state) {
  std::vector<uint8_t> seed(16, 7), out(kBulk);
  for (auto _ : state) {
    OpenSslShake(seed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// Absorb runs count input bytes and squeeze runs count output bytes, so both report 64 KiB per
// iteration and their rates compare directly.
void BM_Shake128AbsorbOurs(benchmark::State& state) {
  std::vector<uint8_t> in(kBulk, 7), out(32);
  for (auto _ : state) {
    Shake128::Hash(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_Shake128AbsorbOpenSsl(benchmark::State& state) {
  std::vector<uint8_t> in(kBulk, 7), out(32);
  for (auto _ : state) {
    OpenSslShake(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_Blake3(benchmark::State& state) {
  // range(0) is the input size: 64, 1024 and 65536 bytes, from the registration below.
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) {
    auto h = Blake3::Hash(in);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

std::map<std::string, double> g_rate;  // bytes per second by benchmark function

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs) {
      // bytes_per_second is the counter the library derives from SetBytesProcessed. The ML-KEM
      // runs set items only, so they are left out.
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) g_rate[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_MlKem768KeyGen);
BENCHMARK(BM_MlKem768Encaps);
BENCHMARK(BM_MlKem768Decaps);
BENCHMARK(BM_Shake128SqueezeOurs);
BENCHMARK(BM_Shake128SqueezeOpenSsl);
BENCHMARK(BM_Shake128AbsorbOurs);
BENCHMARK(BM_Shake128AbsorbOpenSsl);
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(kBulk);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* what : {"Squeeze", "Absorb"}) {
    // operator[] inserts 0 for a benchmark that did not run, for instance under a filter, and the
    // > 0 test then skips its line. A ratio above 1 means this kit's SHAKE128 is faster than
    // OpenSSL's.
    double ours = g_rate[std::string("BM_Shake128") + what + "Ours"];
    double theirs = g_rate[std::string("BM_Shake128") + what + "OpenSsl"];
    if (ours > 0 && theirs > 0)
      std::printf("SHAKE128 %s: ours %.0f MB/s, OpenSSL %.0f MB/s, ratio %.2f\n", what, ours / 1e6, theirs / 1e6,
                  ours / theirs);
  }
  return 0;
}
