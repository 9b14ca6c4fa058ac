// bench_ml [--smoke] [--busy N] [--decoder | --encoder]: times the four-model runtime at the base.en
// dimensions (80 mels, D = 512, 6 + 6 layers, 8 heads, V = 51864, S = 224, W = 1500) with random
// weights, on one thread per processor the process may use: mel and encoder per window, the
// cross-attention keys and values of all decoder layers (and encoder plus those, the wait for one
// window), decoder per token, a breakdown of one encoder pass by operation (thread time summed
// over the pool, and its share of the pool's time), and in fresh processes the load time from a
// warm page cache (median of several; of the folders as written now, matrices in half precision,
// and of folders holding every tensor as f32, as written before), the resident size after loading
// and the peak while loading against the f32 weights.
// The encoder's rate stands beside the processor's measured peak for the kernel set it runs (a
// loop of multiply-adds on every thread of the pool, bench/ProcessorPeak.h) and beside the rate of
// its matrix products alone (every layer's projections and MLP as the encoder runs them, without
// the attention and norms between them, and with the MLP's GELU, which the tiles take between its
// two products): the share of the window lost outside the products is what the products' rate
// leaves unexplained.
// A decoding step is bound by memory: beside its time stand the bytes it reads, the rate that
// gives, and the machine's own streaming read rate of a buffer of that size (summed on the pool's
// threads and on one core, in passes taken between the decoder's steps, so both see the same
// machine), then the step by operation with the bytes and rate of each.
// --busy N measures the window and the decoder again while another process (in a session of its
// own, like a program started elsewhere on the desktop) keeps N threads busy, and prints the ratio
// to the idle figures beside the fair share: the time the processors left to the runtime's
// threads allow (with 8 busy threads beside the pool's 8 on 8 processors, twice the idle time),
// and the peak under the same load. For half the cores, run it under taskset: `taskset -c 0-3
// bench_ml`; the pool line shows how many threads the runtime started. For another kernel set than
// the best the processor has: `PARLET_ML_INSTRUCTION_SET=avx512 bench_ml` (portable, avx2, avx512,
// avx512bf16). The kernel set and the load averages before and after the run say which kernels ran
// and how quiet the machine was. --smoke runs one iteration of each. --decoder times only the decoding step
// against the streaming read rate, in five rounds of 200 steps (each with its own streaming passes
// and the load average at its end, so a round that another program slowed shows as one), then the
// step by operation, and sums up the step's share of the streaming rate and of the pool's time its
// threads wait for earlier tasks, beside the processor, kernel set and load. --encoder times only
// the encoder against its products, in fifteen rounds of a window and a pass of the products (each
// round's share of time outside the products from its own pair, with the load average at its end;
// the median, and the share from the quickest of each), the products' rate with no thread waiting
// for another (each takes its share of the rows through every layer alone), then the pass by
// operation. The model folders go into a fresh private temporary folder, removed at the end.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/BusyProcess.h"
#include "bench/MachineFacts.h"
#include "bench/MemorySpeed.h"
#include "bench/ProcessStatus.h"
#include "bench/ProcessorPeak.h"
#include "platform/ML/MLModel.h"
#include "platform/ML/ModelFolders.h"
#include "platform/ML/detail/Gemm.h"
#include "platform/ML/detail/KernelChoice.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/Safetensors.h"
#include "platform/ML/detail/Vector.h"
#include "platform/System/SystemInfo.h"
#include "testsupport/Fixtures.h"

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::shared_ptr<MLMultiArray> output(const std::shared_ptr<MLFeatureProvider>& p, const char* name) {
  return p->featureValue(name)->multiArrayValue();
}

// In a fresh process (`bench_ml --load <folder>`): loads the models of the folder and prints the
// load time, the resident size they add and the peak while loading, in kilobytes.
int measureLoad(const std::filesystem::path& folder) {
  const long baseline = statusKilobytes("VmRSS:");
  const auto start = Clock::now();
  std::vector<std::shared_ptr<MLModel>> models;
  for (const char* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"})
    if (std::filesystem::exists(folder / (std::string(name) + ".mlmodelc")))
      models.push_back(MLModel::load(folder / (std::string(name) + ".mlmodelc")));
  const double ms = seconds(start) * 1000;
  std::printf("%f %ld %ld\n", ms, statusKilobytes("VmRSS:") - baseline, statusKilobytes("VmHWM:") - baseline);
  return 0;
}

struct LoadFigures {
  double ms = -1;
  long residentKb = -1, peakKb = -1;
};

LoadFigures loadInFreshProcess(const std::filesystem::path& folder) {
  LoadFigures figures;
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "'" + std::string.
  std::string command = "'";
  command += std::filesystem::read_symlink("/proc/self/exe").string();
  command += "' --load '";
  command += folder.string();
  command += "'";
  if (std::FILE* child = popen(command.c_str(), "r")) {
    if (std::fscanf(child, "%lf %ld %ld", &figures.ms, &figures.residentKb, &figures.peakKb) != 3) figures = {};
    pclose(child);
  }
  return figures;
}

// The model folders at base.en size: half-precision matrices in `folder`, every tensor as f32 in
// `folder`/f32. Returns the number of parameters.
std::int64_t writeFolders(const std::filesystem::path& folder, const WhisperDimensions& d) {
  std::int64_t parameters = 0;
  const auto weights = randomWeights(d, 1);
  for (const auto& [name, t] : weights) parameters += static_cast<std::int64_t>(t.data.size());
  ModelFolderOptions options;
  options.alignmentHeads = defaultAlignmentHeads(d);
  writeModelFolders(folder, d, weights, options);
  writeModelFolders(folder / "f32", d, weights, options);
  for (const char* model : {"AudioEncoder", "TextDecoder"}) {
    const std::string prefix = model[0] == 'A' ? "model.encoder." : "model.decoder.";
    std::map<std::string, detail::Tensor> tensors;
    for (const auto& [name, t] : weights)
      if (name.starts_with(prefix)) tensors[name] = detail::Tensor{t.shape, t.data};
    detail::writeSafetensors(folder / "f32" / (std::string(model) + ".mlmodelc") / "weights.safetensors", tensors);
  }
  return parameters;
}

struct Loads {
  LoadFigures half, f32;
  double fastestHalf = 0, fastestF32 = 0;
  std::size_t runs = 0;
};

// Loads in fresh processes; on a busy machine one load may lose the processor for a while: the
// median of several.
Loads measureLoads(const std::filesystem::path& folder, bool smoke) {
  loadInFreshProcess(folder);  // warms the page cache
  loadInFreshProcess(folder / "f32");
  std::vector<LoadFigures> half, f32;
  for (int i = 0; i < (smoke ? 1 : 7); ++i) {
    half.push_back(loadInFreshProcess(folder));
    f32.push_back(loadInFreshProcess(folder / "f32"));
  }
  auto byTime = [](const LoadFigures& a, const LoadFigures& b) { return a.ms < b.ms; };
  std::sort(half.begin(), half.end(), byTime);
  std::sort(f32.begin(), f32.end(), byTime);
  return {half[half.size() / 2], f32[f32.size() / 2], half.front().ms, f32.front().ms, half.size()};
}

double timeMel(MLModel& mel, const std::shared_ptr<MLMultiArray>& audio, int runs, std::shared_ptr<MLMultiArray>& features) {
  const MLDictionaryFeatureProvider input({{"audio", MLFeatureValue(audio)}});
  for (int i = 0; i < std::min(runs, 3); ++i) mel.prediction(input);  // warm-up: thread pool, scratch buffers
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) features = output(mel.prediction(input), "melspectrogram_features");
  return seconds(start) * 1000 / runs;
}

// 30 s of a sine at 16 kHz: the audio of every window measured here.
std::shared_ptr<MLMultiArray> sineWindow() {
  auto audio = MLMultiArray::make({480000}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < 480000; ++i) audio->setValue(i, 0.3 * std::sin(0.05 * static_cast<double>(i)));
  return audio;
}

// The models of a folder writeFolders wrote.
struct Models {
  std::shared_ptr<MLModel> mel, encoder, decoder;
};

Models loadModels(const std::filesystem::path& folder) {
  return {MLModel::load(folder / "MelSpectrogram.mlmodelc"), MLModel::load(folder / "AudioEncoder.mlmodelc"),
          MLModel::load(folder / "TextDecoder.mlmodelc")};
}

// The mel features of sineWindow().
std::shared_ptr<MLMultiArray> windowFeatures(MLModel& mel) {
  std::shared_ptr<MLMultiArray> features;
  timeMel(mel, sineWindow(), 1, features);
  return features;
}

// Milliseconds per window (mean of `runs`), after a window not timed unless `warmedUp`.
double timeEncoder(MLModel& encoder, const std::shared_ptr<MLMultiArray>& features, int runs,
                   std::shared_ptr<MLMultiArray>& encoded, bool warmedUp = false) {
  const MLDictionaryFeatureProvider input({{"melspectrogram_features", MLFeatureValue(features)}});
  if (!warmedUp) encoded = output(encoder.prediction(input), "encoder_output_embeds");
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) encoded = output(encoder.prediction(input), "encoder_output_embeds");
  return seconds(start) * 1000 / runs;
}

// The encoder's products alone at base.en size, as the encoder runs them: per layer one loop of
// the pool over blocks of productRows() rows, each block through the stacked query, key and value
// projections, the output projection and the MLP's two products through its GELU, on weights
// packed beforehand.
class EncoderProducts {
 public:
  EncoderProducts() {
    std::vector<Float16> halves(F * D);
    for (std::size_t i = 0; i < halves.size(); ++i)
      halves[i] = static_cast<Float16>(0.01f * static_cast<float>(i % 23) - 0.1f);
    for (auto* w : {&inputs_, &output_, &fc1_, &fc2_}) w->packAll(halves.data());
    pass();  // warm-up
  }

  // The flops of a pass of the six layers.
  static double flops() { return static_cast<double>(L) * 2 * T * (3 * D * D + D * D + 2 * F * D); }

  // Milliseconds per pass (mean of `runs`).
  double time(int runs) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) pass();
    return seconds(start) * 1000 / runs;
  }

  // GFLOP/s of the products with no thread waiting for another (the median of `rounds`): as many
  // threads as the pool has, each with an equal share of the rows, take them through every layer
  // on their own and time themselves; their rates summed. What the pass would reach if none of its
  // threads ever waited at the end of a layer for the slowest.
  double unsynchronizedGflops(int rounds) {
    const std::size_t threads = detail::parallelism();
    std::vector<double> sums;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> rates(threads);
      std::vector<std::thread> running;
      for (std::size_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
          const std::size_t begin = T * t / threads, end = T * (t + 1) / threads;
          const auto start = Clock::now();
          for (std::size_t layer = 0; layer < L; ++layer) block(begin, end);
          rates[t] = flops() * static_cast<double>(end - begin) / T / seconds(start) / 1e9;
        });
      for (auto& thread : running) thread.join();
      sums.push_back(std::accumulate(rates.begin(), rates.end(), 0.0));
    }
    std::sort(sums.begin(), sums.end());
    return sums[sums.size() / 2];
  }

 private:
  static constexpr std::size_t T = 1500, D = 512, F = 2048, L = 6;

  void pass() {
    for (std::size_t layer = 0; layer < L; ++layer)
      detail::forRowBlocks(T, detail::productRows(), {},
                           [&](std::size_t begin, std::size_t end) { block(begin, end); });
  }

  // One layer's products for rows [begin, end).
  void block(std::size_t begin, std::size_t end) {
    const std::size_t rows = end - begin;
    detail::multiply(&x_[begin * D], D, rows, inputs_, nullptr, &queries_[begin * 3 * D], 3 * D);
    detail::multiply(&x_[begin * D], D, rows, output_, nullptr, &y_[begin * D], D, true);
    detail::multiplyThroughGelu(&x_[begin * D], D, rows, fc1_, nullptr, fc2_, nullptr, &y_[begin * D], D, true);
  }

  detail::PackedWeights inputs_{3 * D, D}, output_{D, D}, fc1_{F, D}, fc2_{D, F};
  detail::FloatBuffer x_ = detail::FloatBuffer(T * D, 0.25f), queries_ = detail::FloatBuffer(T * 3 * D),
                     y_ = detail::FloatBuffer(T * D);
};

// The decoder's inputs for the cache protocol over S = 224 positions.
struct DecoderRun {
  static constexpr std::int64_t ld = 6 * 512, S = 224;
  std::shared_ptr<MLMultiArray> ids = MLMultiArray::make({1}, MLMultiArrayDataType::int32),
                                length = MLMultiArray::make({1}, MLMultiArrayDataType::int32),
                                keys = MLMultiArray::make({1, ld, 1, S}, MLMultiArrayDataType::float16),
                                values = MLMultiArray::make({1, ld, 1, S}, MLMultiArrayDataType::float16),
                                update = MLMultiArray::make({1, S}, MLMultiArrayDataType::int32),
                                padding = MLMultiArray::make({1, S}, MLMultiArrayDataType::float16);

  // Back to an empty cache.
  void reset() {
    for (std::int64_t i = 0; i < S; ++i) {
      padding->setValue(i, i == 0 ? 0 : -10000);
      update->setValue(i, i == 0 ? 1 : 0);
    }
  }

  std::shared_ptr<MLFeatureProvider> predict(MLModel& decoder, const std::shared_ptr<MLMultiArray>& encoded, int t) {
    ids->setValue(0, 50257 + t % 7);
    length->setValue(0, t);
    return decoder.prediction(MLDictionaryFeatureProvider({{"input_ids", MLFeatureValue(ids)},
                                                           {"cache_length", MLFeatureValue(length)},
                                                           {"key_cache", MLFeatureValue(keys)},
                                                           {"value_cache", MLFeatureValue(values)},
                                                           {"kv_cache_update_mask", MLFeatureValue(update)},
                                                           {"encoder_output_embeds", MLFeatureValue(encoded)},
                                                           {"decoder_key_padding_mask", MLFeatureValue(padding)}}));
  }

  // Stores step t's keys and values in the caches and admits the next position.
  void store(const MLFeatureProvider& out, int t) {
    auto ku = out.featureValue("key_cache_updates")->multiArrayValue()->data<Float16>();
    auto vu = out.featureValue("value_cache_updates")->multiArrayValue()->data<Float16>();
    auto kc = keys->data<Float16>();
    auto vc = values->data<Float16>();
    for (std::int64_t j = 0; j < ld; ++j) {
      kc[static_cast<std::size_t>(j * S + t)] = ku[static_cast<std::size_t>(j)];
      vc[static_cast<std::size_t>(j * S + t)] = vu[static_cast<std::size_t>(j)];
    }
    padding->setValue(t + 1, 0);
    update->setValue(t, 0);
    update->setValue(t + 1, 1);
  }
};

// The streaming passes taken after step t: on one core after every fourth step, then on the pool
// after each. The pool's pass comes last, so that its threads are as awake at the next step as
// between the steps of a transcription, where a step follows the last one within microseconds.
void streamBetweenSteps(StreamingRead& read, int t) {
  if (t % 4 == 0) read.passOnOneCore();
  read.passOnPool();
}

struct DecoderFigures {
  double stepMs = 0, firstStepMs = 0;
  double storeMs = 0;  // the caller's copy of a step's keys and values into the caches, after the step
};

// `steps` tokens from an empty cache; the first step also builds the cross-attention cache. A
// step is the decoder's prediction; storing its keys and values into the caches is the decoding
// loop's work, timed apart (as the engine's timings count it). `between`, when given, runs after
// each step, outside the time.
DecoderFigures timeDecoder(MLModel& decoder, const std::shared_ptr<MLMultiArray>& encoded, int steps,
                           const std::function<void(int)>& between = nullptr) {
  DecoderRun run;
  run.reset();
  encoded->markChanged();
  DecoderFigures figures;
  double later = 0, stores = 0;
  for (int t = 0; t < steps; ++t) {
    {
      const auto start = Clock::now();
      const auto out = run.predict(decoder, encoded, t);
      (t == 0 ? figures.firstStepMs : later) += seconds(start) * 1000;
      const auto stored = Clock::now();
      run.store(*out, t);
      stores += seconds(stored) * 1000;
    }
    if (between) between(t);
  }
  figures.stepMs = later / (steps - 1);
  figures.storeMs = stores / steps;
  return figures;
}

// Cross-attention keys and values: a first step on a changed encoder output recomputes them for
// every layer; what it takes beyond an ordinary step is their cost.
double timeCrossKeysValues(MLModel& decoder, const std::shared_ptr<MLMultiArray>& encoded, int runs, double stepMs) {
  DecoderRun run;
  run.reset();
  double ms = 0;
  for (int i = 0; i < runs; ++i) {
    encoded->markChanged();
    const auto start = Clock::now();
    run.predict(decoder, encoded, 0);
    ms += seconds(start) * 1000 - stepMs;
  }
  return ms / runs;
}

// One encoder pass with the kernels' operation timers on: processor time per operation summed over
// the pool, as milliseconds per thread and as a share of the pool's time (threads × the pass); the
// products' and the attention's speed per thread of processor time beside the peak's.
void printEncoderBreakdown(MLModel& encoder, const std::shared_ptr<MLMultiArray>& features, const PeakRate& peak) {
  const MLDictionaryFeatureProvider input({{"melspectrogram_features", MLFeatureValue(features)}});
  detail::setProfiling(true);
  std::array<double, detail::kOperations> figures{};
  double passMs = 1e300;
  for (int i = 0; i < 3; ++i) {  // the quickest of three
    detail::takeProfile();
    const auto start = Clock::now();
    encoder.prediction(input);
    const double ms = seconds(start) * 1000;
    const auto taken = detail::takeProfile();
    if (ms < passMs) passMs = ms, figures = taken;
  }
  detail::setProfiling(false);
  const auto threads = static_cast<double>(detail::parallelism());
  std::printf("encoder pass by operation (%.2f ms on %.0f threads; ms of processor time per thread, share of the "
              "pool's time):\n",
              passMs, threads);
  double accounted = 0;
  const bool onTiles = detail::instructionSet() == detail::InstructionSet::amx;
  for (std::size_t i = 0; i < static_cast<std::size_t>(detail::Operation::crossKeysValues); ++i) {
    const double perThread = figures[i] * 1000 / threads;
    accounted += perThread;
    const char* note = "";
    if (i == static_cast<std::size_t>(detail::Operation::softmax) && detail::fusedAttentionPays())
      note = "  (inside the fused attention on this path)";
    if (i == static_cast<std::size_t>(detail::Operation::gelu) && onTiles)
      note = "  (the convolutions'; the MLP's is inside the projections on this path)";
    std::printf("          %-14s %8.2f ms  %5.1f %%%s\n", detail::operationName(static_cast<detail::Operation>(i)),
                perThread, 100 * perThread / passMs, note);
  }
  std::printf("          %-14s %8.2f ms  %5.1f %%  (waiting for other threads or for the processor, the pool, copies)\n",
              "the rest", passMs - accounted, 100 * (passMs - accounted) / passMs);
  const double D = 512, W = 1500, F = 2048;
  const double projectionFlops = 6 * (2 * W * D * D * 4 + 2 * 2 * W * D * F), attentionFlops = 6 * 2 * 2 * W * W * D;
  const double projections = projectionFlops / figures[0] / 1e9, attention = attentionFlops / figures[1] / 1e9;
  std::printf("          per thread of processor time: projections %.1f GFLOP/s (%.0f %% of the peak of their unit), "
              "attention %.1f GFLOP/s (the peak: %.1f GFLOP/s; a loaded machine's share of the wall clock leaves these "
              "figures as they are)\n",
              projections, 100 * projections / peak.perThread, attention, peak.perThread);
}

// `steps` decoding steps with the kernels' operation timers on: per operation the processor time
// per thread and step (summed over the pool, divided by its threads; the waits for earlier tasks by
// the clock on the wall), its share of the step, the bytes it reads per step and the rate that
// gives when every thread of the pool runs it. Returns the waits' share of the pool's time, in %.
double printDecoderBreakdown(MLModel& decoder, const std::shared_ptr<MLMultiArray>& encoded, int steps,
                             const StepBytes& bytes) {
  using detail::Operation;
  detail::setProfiling(true);
  // The steps after the first, as timeDecoder times them: the first one makes the cross-attention keys.
  const DecoderFigures figures = timeDecoder(decoder, encoded, steps, [](int t) {
    if (t == 0) detail::takeProfile();
  });
  const auto taken = detail::takeProfile();
  detail::setProfiling(false);
  const auto threads = static_cast<double>(detail::parallelism());
  const double stepMs = figures.stepMs, perStep = 1000 / threads / (steps - 1);
  std::printf("decoding step by operation (%.2f ms with the timers on, %.0f threads; ms of processor time per thread "
              "(of the clock on the wall for the waits), share of the step, MB read, GB/s on all threads):\n",
              stepMs, threads);
  const std::pair<Operation, double> rows[] = {
      {Operation::selfProjections, bytes.selfProjections}, {Operation::selfCacheAttention, bytes.selfCache},
      {Operation::softmax, 0},                              {Operation::crossProjections, bytes.crossProjections},
      {Operation::crossCacheAttention, bytes.crossCache},  {Operation::mlp, bytes.mlp},
      {Operation::logits, bytes.logits},                   {Operation::layerNorm, 0},
      {Operation::widening, 0},                             {Operation::prefetching, 0},
      {Operation::waiting, 0}};
  double accounted = 0;
  for (const auto& [operation, read] : rows) {
    const double ms = taken[static_cast<std::size_t>(operation)] * perStep;
    accounted += ms;
    // The residual tasks' sums of an update's partials are timed with the norms their readers compute.
    const char* name = operation == Operation::layerNorm ? "layer norm and residual sums" : detail::operationName(operation);
    std::printf("          %-30s %6.3f ms  %5.1f %%", name, ms, 100 * ms / stepMs);
    if (read > 0 && ms > 0) std::printf("  %6.2f MB  %6.1f GB/s", read / 1e6, read / ms / 1e6);
    std::printf("\n");
  }
  std::printf("          %-30s %6.3f ms  %5.1f %%  (the pool's hand-off, copies, time lost to other programs)\n",
              "the rest", stepMs - accounted, 100 * (stepMs - accounted) / stepMs);
  return 100 * taken[static_cast<std::size_t>(Operation::waiting)] * perStep / stepMs;
}

void printStore(double ms) {
  std::printf("store:    %8.3f ms per token to store the step's keys and values into the caches (the decoding "
              "loop's work, after the step and not in its time)\n",
              ms);
}

std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The decoding step alone: five rounds, each against the streaming rate measured between its steps.
int timeDecodingRounds(bool smoke) {
  const auto before = loadAverages();
  const WhisperDimensions d;
  const testsupport::TempDir temporary;
  writeFolders(temporary.path(), d);
  const Models models = loadModels(temporary.path());
  const auto& decoder = models.decoder;
  std::shared_ptr<MLMultiArray> encoded;
  timeEncoder(*models.encoder, windowFeatures(*models.mel), 1, encoded);
  const int steps = smoke ? 4 : 200, rounds = smoke ? 1 : 5;
  const double meanSpan = (static_cast<double>(steps) * (steps + 1) / 2 - 1) / (steps - 1);
  const StepBytes bytes = decoderStepBytes(d, meanSpan);
  std::printf("processor: %s (%u cores)\n", processorName().c_str(), std::thread::hardware_concurrency());
  std::printf("kernels:  %s; pool of %zu threads; %.1f MB read per step\n", detail::instructionSetName(detail::instructionSet()),
              detail::parallelism(), bytes.total() / 1e6);
  std::vector<double> shares, storedShares;
  double storeMs = 0;
  StreamingRead read(bytes.total());
  for (int round = 0; round < rounds; ++round) {
    read.reset();
    const DecoderFigures figures = timeDecoder(*decoder, encoded, steps, [&](int t) { streamBetweenSteps(read, t); });
    storeMs += figures.storeMs / rounds;
    const StreamRates stream = read.rates();
    const double gbps = bytes.total() / figures.stepMs / 1e6;
    shares.push_back(100 * gbps / stream.allCores);
    storedShares.push_back(100 * bytes.total() / (figures.stepMs + figures.storeMs) / 1e6 / stream.allCores);
    std::printf("round %d:  %.2f ms per token, %.1f GB/s; stream %.1f GB/s on the pool, %.1f on one core; step at %.0f %%, "
                "%.0f %% with the store (load %.2f)\n",
                round + 1, figures.stepMs, gbps, stream.allCores, stream.oneCore, shares.back(), storedShares.back(),
                loadAverages()[0]);
  }
  std::sort(shares.begin(), shares.end());
  std::sort(storedShares.begin(), storedShares.end());
  std::printf("median:   the step at %.0f %% of the pool's streaming rate (rounds from %.0f to %.0f %%), %.0f %% with "
              "the store\n",
              shares[shares.size() / 2], shares.front(), shares.back(), storedShares[storedShares.size() / 2]);
  printStore(storeMs);
  const double waiting = printDecoderBreakdown(*decoder, encoded, steps, bytes);
  const auto end = loadAverages();
  std::printf("load:     %.2f %.2f %.2f before the run, %.2f %.2f %.2f at its end (1, 5, 15 min averages, %u cores)\n",
              before[0], before[1], before[2], end[0], end[1], end[2], std::thread::hardware_concurrency());
  std::printf("summary:  the step at %.0f %% of the pool's streaming rate (median of %d rounds), %.1f %% of the pool's "
              "time waiting for earlier tasks; %s, kernels %s, load %.2f\n",
              shares[shares.size() / 2], rounds, waiting, processorName().c_str(),
              detail::instructionSetName(detail::instructionSet()), end[0]);
  return 0;
}

// The peak of every unit the processor has: the tiles', the bfloat16 dot products' and the float
// multiply-adds', and which of them the products run on.
struct Units {
  std::vector<std::pair<detail::InstructionSet, PeakRate>> peaks;
  PeakRate products;
};

Units measureUnits(bool smoke) {
  using detail::InstructionSet;
  const auto sets = detail::availableInstructionSets();
  const auto has = [&](InstructionSet set) { return std::find(sets.begin(), sets.end(), set) != sets.end(); };
  Units units;
  for (const auto set : {InstructionSet::amx, InstructionSet::avx512bf16, InstructionSet::avx512, InstructionSet::avx2})
    if (has(set) && !(set == InstructionSet::avx2 && has(InstructionSet::avx512)))
      units.peaks.emplace_back(set, measurePeak(set, smoke));
  const InstructionSet products = detail::instructionSet();
  for (const auto& [set, peak] : units.peaks)
    if (set == products) units.products = peak;
  // portable multiplies through the BLAS on the widest float vectors; avx2 where there is avx512 too
  if (units.products.total == 0) units.products = measurePeak(products, smoke);
  return units;
}

// The set of each kind of work and why, then the units' peaks side by side.
void printKernels(const Units& units) {
  using detail::InstructionSet;
  const auto& choice = detail::processChoice();
  const auto kind = [](const char* what, InstructionSet set, InstructionSet chosen, const std::string& why) {
    std::printf("          %s on %s: %s\n", what, detail::instructionSetName(set),
                set == chosen ? why.c_str() : "set since the process chose");
  };
  std::printf("kernels:  chosen by the rates this processor showed at start-up\n");
  kind("products ", detail::instructionSet(), choice.products, choice.productsWhy);
  kind("attention", detail::attentionSet(), choice.attention, choice.attentionWhy);
  for (const auto& [set, peak] : units.peaks)
    std::printf("peak:     %8.1f GFLOP/s of %-10s %zu threads of %.1f GFLOP/s each by processor time (%s)\n", peak.total,
                detail::instructionSetName(set), detail::parallelism(), peak.perThread, peak.loop);
}

// Rounds of a window and a pass of the encoder's products in turn: each round's share of the
// encoder's time outside the products comes from its own pair, so that both see the same machine.
struct EncoderRounds {
  std::vector<double> encoderMs, productsMs, outside;  // by round; outside in percent

  static double share(double encoderMs, double productsMs) {
    return 100 * (1 - encoderFlops(WhisperDimensions()) / encoderMs / (EncoderProducts::flops() / productsMs));
  }
  static double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double least() const { return *std::min_element(outside.begin(), outside.end()); }
  double most() const { return *std::max_element(outside.begin(), outside.end()); }
  // From the quickest window and the quickest pass: the machine at its quietest for each.
  double quickest() const {
    return share(*std::min_element(encoderMs.begin(), encoderMs.end()),
                 *std::min_element(productsMs.begin(), productsMs.end()));
  }
};

// `rounds` rounds after a warm-up, each printed with the load average at its end when `print`.
EncoderRounds timeEncoderAgainstProducts(MLModel& encoder, const std::shared_ptr<MLMultiArray>& features,
                                         EncoderProducts& products, int rounds, std::shared_ptr<MLMultiArray>& encoded,
                                         bool print) {
  EncoderRounds r;
  for (int round = 0; round < rounds; ++round) {
    r.encoderMs.push_back(timeEncoder(encoder, features, 1, encoded, round > 0));
    r.productsMs.push_back(products.time(1));
    r.outside.push_back(EncoderRounds::share(r.encoderMs.back(), r.productsMs.back()));
    if (print)
      std::printf("round %2d: encoder %7.2f ms, products %7.2f ms (%.1f GFLOP/s): %5.1f %% of the encoder's time "
                  "outside the products (load %.2f)\n",
                  round + 1, r.encoderMs.back(), r.productsMs.back(),
                  EncoderProducts::flops() / r.productsMs.back() / 1e6, r.outside.back(), loadAverages()[0]);
  }
  return r;
}

// A window on the sets chosen now: the encoder (after a window that packs its weights), then the
// cross-attention keys and values, the time a first step on its output takes beyond a step.
double windowMs(const Models& models, const std::shared_ptr<MLMultiArray>& features) {
  std::shared_ptr<MLMultiArray> encoded;
  const double encoderMs = timeEncoder(*models.encoder, features, 1, encoded);
  DecoderRun run;
  run.reset();
  run.predict(*models.decoder, encoded, 0);
  const auto start = Clock::now();
  run.predict(*models.decoder, encoded, 0);
  const double stepMs = seconds(start) * 1000;
  return encoderMs + timeCrossKeysValues(*models.decoder, encoded, 1, stepMs);
}

// The window on the chosen sets and on every other set of the processor but the portable one, in
// rounds that take them in turn, so that all see the same machine: the median of each and its
// ratio to the chosen sets'.
void printWindowsBySet(const Models& models, const std::shared_ptr<MLMultiArray>& features, int rounds) {
  using detail::InstructionSet;
  const InstructionSet products = detail::instructionSet(), attention = detail::attentionSet();
  std::vector<std::pair<InstructionSet, InstructionSet>> sets{{products, attention}};
  for (const auto set : detail::availableInstructionSets())
    if (set != InstructionSet::portable) sets.emplace_back(set, set);
  std::vector<std::vector<double>> ms(sets.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < sets.size(); ++i) {
      detail::setInstructionSets(sets[i].first, sets[i].second);
      ms[i].push_back(windowMs(models, features));
    }
  detail::setInstructionSets(products, attention);
  const double chosen = EncoderRounds::median(ms[0]);
  std::printf("windows:  encoder and cross-kv per 30 s window on each set, %d rounds taking them in turn (medians):\n",
              rounds);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const double median = EncoderRounds::median(ms[i]);
    std::printf("          %-24s %8.2f ms  %5.2f x the chosen sets' time\n",
                i == 0 ? (std::string("chosen (") + detail::instructionSetName(products) + ", " +
                          detail::instructionSetName(attention) + ")")
                             .c_str()
                       : detail::instructionSetName(sets[i].first),
                median, median / chosen);
  }
}

// The encoder alone against its products: fifteen rounds, their median, the share from the
// quickest window and pass, then the pass by operation.
int timeEncoderRounds(bool smoke) {
  const auto before = loadAverages();
  const WhisperDimensions d;
  const testsupport::TempDir temporary;
  writeFolders(temporary.path(), d);
  const Models models = loadModels(temporary.path());
  const auto features = windowFeatures(*models.mel);
  std::shared_ptr<MLMultiArray> encoded;
  std::printf("processor: %s (%u cores); pool of %zu threads\n", processorName().c_str(),
              std::thread::hardware_concurrency(), detail::parallelism());
  const Units units = measureUnits(smoke);
  printKernels(units);
  const PeakRate& peak = units.products;
  EncoderProducts products;
  const EncoderRounds r =
      timeEncoderAgainstProducts(*models.encoder, features, products, smoke ? 1 : 15, encoded, true);
  const double quickestMs = *std::min_element(r.encoderMs.begin(), r.encoderMs.end()),
               quickestGflops = encoderFlops(d) / quickestMs / 1e6;
  std::printf("median:   %.1f %% of the encoder's time outside its products (rounds from %.1f to %.1f %%)\n",
              EncoderRounds::median(r.outside), r.least(), r.most());
  const double productsMs = EncoderRounds::median(r.productsMs), productsGflops = EncoderProducts::flops() / productsMs / 1e6;
  std::printf("products: %.2f ms a pass (median), %.1f GFLOP/s: %.0f %% of the peak of the unit they run on (%s, %.1f "
              "GFLOP/s)\n",
              productsMs, productsGflops, 100 * productsGflops / peak.total,
              detail::instructionSetName(detail::instructionSet()), peak.total);
  const double unwaited = products.unsynchronizedGflops(smoke ? 1 : 5);
  std::printf("unwaited: %.1f GFLOP/s, %.0f %% of the peak: the products with no thread waiting for another (each "
              "of %zu threads takes its share of the rows through every layer on its own; their rates summed, the "
              "median of %d rounds)\n",
              unwaited, 100 * unwaited / peak.total, detail::parallelism(), smoke ? 1 : 5);
  std::printf("quickest: %.1f %% outside, from the quickest window (%.2f ms, %.1f GFLOP/s, %.0f %% of the peak of %.1f "
              "GFLOP/s) and pass of the products (%.2f ms)\n",
              r.quickest(), quickestMs, quickestGflops, 100 * quickestGflops / peak.total, peak.total,
              *std::min_element(r.productsMs.begin(), r.productsMs.end()));
  printEncoderBreakdown(*models.encoder, features, peak);
  printWindowsBySet(models, features, smoke ? 1 : 5);
  const auto end = loadAverages();
  std::printf("load:     %.2f %.2f %.2f before the run, %.2f %.2f %.2f at its end (1, 5, 15 min averages, %u cores)\n",
              before[0], before[1], before[2], end[0], end[1], end[2], std::thread::hardware_concurrency());
  return 0;
}

// Windows and steps with `busy` threads of another process running beside the pool.
void printLoaded(MLModel& encoder, MLModel& decoder, const std::shared_ptr<MLMultiArray>& features,
                 std::shared_ptr<MLMultiArray>& encoded, const DecoderFigures& decoding, const PeakRate& peak, int busy,
                 int runs, int steps, bool smoke) {
  // Rounds of a quiet and a loaded window in turn, so that both see the same machine.
  const int rounds = smoke ? 1 : 5;
  std::vector<double> quiet, loaded, ratios;
  double loadedEncoderMs = 0, loadedCrossMs = 0;
  const auto loadedBefore = loadAverages();
  for (int round = 0; round < rounds; ++round) {
    quiet.push_back(timeEncoder(encoder, features, runs, encoded) + timeCrossKeysValues(decoder, encoded, runs, decoding.stepMs));
    const BusyProcess process(busy);
    const double e = timeEncoder(encoder, features, runs, encoded), c = timeCrossKeysValues(decoder, encoded, runs, decoding.stepMs);
    loaded.push_back(e + c);
    ratios.push_back(loaded.back() / quiet.back());
    loadedEncoderMs += e / rounds, loadedCrossMs += c / rounds;
  }
  DecoderFigures loadedDecoding;
  PeakRate loadedPeak;
  {
    const BusyProcess process(busy);
    loadedDecoding = timeDecoder(decoder, encoded, steps);
    loadedPeak = measurePeak(detail::instructionSet(), smoke);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double processors = platform::system::activeProcessorCount(), pool = static_cast<double>(detail::parallelism());
  const double fair = std::max(1.0, (pool + busy) / processors);
  std::printf("loaded:   %d busy threads of another process beside the pool's %.0f on %.0f processors, %d rounds of a "
              "quiet and a loaded window in turn (load %.2f when they started)\n",
              busy, pool, processors, rounds, loadedBefore[0]);
  std::printf("window:   %8.2f ms per 30 s window loaded (median; encoder %.2f, cross-kv %.2f on average), %.2f x the "
              "quiet %.2f ms beside it (median of the rounds' ratios, from %.2f to %.2f); the fair share is %.2f x, the "
              "goal at most %.2f x\n",
              median(loaded), loadedEncoderMs, loadedCrossMs, median(ratios), median(quiet),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), fair,
              1.1 * fair);
  std::printf("decoder:  %8.2f ms per token loaded, %.2f x the idle %.2f ms\n", loadedDecoding.stepMs,
              loadedDecoding.stepMs / decoding.stepMs, decoding.stepMs);
  std::printf("peak:     %8.1f GFLOP/s loaded by the clock on the wall, %.2f x the %.1f GFLOP/s idle: the share of the "
              "processors left to the process\n",
              loadedPeak.byWall, loadedPeak.byWall / peak.byWall, peak.byWall);
}

// How long the models take to load and what they keep resident; `grownKb` is the growth over one
// window and `steps` tokens.
void printLoadsAndMemory(const Loads& loads, double weightsMb, long grownKb, int steps) {
  const double f32Kb = weightsMb * 1e6 / 1024;
  std::printf("load:     %8.2f ms for the models from a warm page cache (fresh process, median of %zu, fastest %.2f ms; "
              "matrices stored in half precision)\n",
              loads.half.ms, loads.runs, loads.fastestHalf);
  std::printf("          %8.2f ms for folders of f32 tensors (median, fastest %.2f ms)\n", loads.f32.ms, loads.fastestF32);
  std::printf("memory:   %8.1f MB resident after loading, %.2f x the f32 weights (%.1f MB); peak while loading %.1f MB, "
              "%.2f x the resident size\n",
              loads.half.residentKb / 1024.0, loads.half.residentKb / f32Kb, weightsMb, loads.half.peakKb / 1024.0,
              static_cast<double>(loads.half.peakKb) / static_cast<double>(loads.half.residentKb));
  std::printf("          %8.1f MB resident after a window and %d tokens (one window's cross-attention keys and values "
              "included), %.2f x\n",
              grownKb / 1024.0, steps, grownKb / f32Kb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") return measureLoad(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--spin") return spin(std::atoi(argv[2]));
  bool smoke = false, decoderOnly = false, encoderOnly = false;
  int busy = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--smoke") smoke = true;
    else if (std::string(argv[i]) == "--decoder") decoderOnly = true;
    else if (std::string(argv[i]) == "--encoder") encoderOnly = true;
    else if (std::string(argv[i]) == "--busy" && i + 1 < argc) busy = std::atoi(argv[++i]);
    else return std::fprintf(stderr, "usage: bench_ml [--smoke] [--busy N] [--decoder | --encoder]\n"), 2;
  }
  if (decoderOnly) return timeDecodingRounds(smoke);
  if (encoderOnly) return timeEncoderRounds(smoke);
  const auto before = loadAverages();
  const WhisperDimensions d;  // base.en
  const testsupport::TempDir temporary;
  const std::filesystem::path& folder = temporary.path();
  const std::int64_t parameters = writeFolders(folder, d);
  const Loads loads = measureLoads(folder, smoke);

  const long baseline = statusKilobytes("VmRSS:");
  const Models models = loadModels(folder);
  const auto &mel = models.mel, &encoder = models.encoder, &decoder = models.decoder;
  const auto audio = sineWindow();
  const int runs = smoke ? 1 : 10, steps = smoke ? 4 : 200;

  std::shared_ptr<MLMultiArray> features, encoded;
  const double melMs = timeMel(*mel, audio, runs, features);
  EncoderProducts products;
  const EncoderRounds rounds = timeEncoderAgainstProducts(*encoder, features, products, runs, encoded, false);
  const double encoderMs = EncoderRounds::mean(rounds.encoderMs), productsMs = EncoderRounds::mean(rounds.productsMs);
  const Units units = measureUnits(smoke);
  const PeakRate& peak = units.products;
  // Step t attends positions 0 … t; the steps timed are 1 … steps - 1. Passes over a buffer of the
  // step's size go between the steps (see streamBetweenSteps).
  const double meanSpan = (static_cast<double>(steps) * (steps + 1) / 2 - 1) / (steps - 1);
  const StepBytes stepBytes = decoderStepBytes(d, meanSpan);
  DecoderFigures decoding;
  StreamRates stream;
  {
    StreamingRead read(stepBytes.total());
    decoding = timeDecoder(*decoder, encoded, steps, [&](int t) { streamBetweenSteps(read, t); });
    stream = read.rates();
  }
  const long rss = statusKilobytes("VmRSS:");
  const double crossMs = timeCrossKeysValues(*decoder, encoded, runs, decoding.stepMs);
  const std::size_t threads = processThreads();

  const double D = 512, W = 1500;
  const double crossFlops = 6 * 2 * 2 * W * D * D;
  const double weightsMb = static_cast<double>(parameters) * 4 / 1e6;
  const auto end = loadAverages();
  std::printf("load:     %8.2f %.2f %.2f before the run, %.2f %.2f %.2f at its end (1, 5, 15 min averages, %u cores)\n",
              before[0], before[1], before[2], end[0], end[1], end[2], std::thread::hardware_concurrency());
  std::printf("processor: %s\n", processorName().c_str());
  printKernels(units);
  std::printf("pool:     %8zu threads per loop (workers + caller) on %d usable processors; %zu threads in the process\n",
              detail::parallelism(), platform::system::activeProcessorCount(), threads);
  std::printf("mel:      %8.2f ms per 30 s window\n", melMs);
  const double productsGflops = EncoderProducts::flops() / productsMs / 1e6;
  const double encoderGflops = encoderFlops(d) / encoderMs / 1e6;
  const double atProductsRate = encoderFlops(d) / productsGflops / 1e6;
  std::printf("products: %8.2f ms for the encoder's projections and MLP alone (%.1f GFLOP), %.1f GFLOP/s: %.0f %% of the "
              "peak of the unit they run on (%s, %.1f GFLOP/s)\n",
              productsMs, EncoderProducts::flops() / 1e9, productsGflops, 100 * productsGflops / peak.total,
              detail::instructionSetName(detail::instructionSet()), peak.total);
  std::printf("encoder:  %8.2f ms per 30 s window, %.1f GFLOP/s: %.0f %% of the peak; at the products' rate %.2f ms, so "
              "%.0f %% of the time goes outside the products (attention, softmax, GELU, norms, copies, waits; the median "
              "over %zu rounds of a window and a pass of the products in turn, from %.0f to %.0f %%)\n",
              encoderMs, encoderGflops, 100 * encoderGflops / peak.total, atProductsRate,
              EncoderRounds::median(rounds.outside), rounds.outside.size(), rounds.least(), rounds.most());
  std::printf("cross-kv: %8.2f ms per window (keys and values of every decoder layer; at the products' rate %.2f ms)\n",
              crossMs, crossFlops / productsGflops / 1e6);
  std::printf("window:   %8.2f ms per 30 s window (encoder + cross-kv)\n", encoderMs + crossMs);
  std::printf("decoder:  %8.2f ms per token over %d steps (first step with cross-attention keys: %.2f ms)\n",
              decoding.stepMs, steps - 1, decoding.firstStepMs);
  printStore(decoding.storeMs);
  const double stepGbps = stepBytes.total() / decoding.stepMs / 1e6;
  std::printf("          %8.1f MB read per step (token embedding %.1f, layers' matrices %.1f, cross-attention caches "
              "%.1f, self cache %.1f at its mean of %.0f positions, biases and norms %.2f): %.1f GB/s\n",
              stepBytes.total() / 1e6, stepBytes.logits / 1e6,
              (stepBytes.selfProjections + stepBytes.crossProjections + stepBytes.mlp) / 1e6, stepBytes.crossCache / 1e6,
              stepBytes.selfCache / 1e6, meanSpan, stepBytes.other / 1e6, stepGbps);
  std::printf("stream:   %8.1f GB/s summing a buffer of the step's size on the pool's threads, %.1f GB/s on one core "
              "(between the steps); the step at %.0f %% of the pool's rate\n",
              stream.allCores, stream.oneCore, 100 * stepGbps / stream.allCores);
  printEncoderBreakdown(*encoder, features, peak);
  printDecoderBreakdown(*decoder, encoded, steps, stepBytes);
  if (busy > 0) printLoaded(*encoder, *decoder, features, encoded, decoding, peak, busy, runs, steps, smoke);
  printLoadsAndMemory(loads, weightsMb, rss - baseline, steps);
  return 0;
}
