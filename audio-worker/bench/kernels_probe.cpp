// Entry points over the alignment, cover-match, cohort and job kernels, to
// time them in WebAssembly on the inputs of the native benchmarks
// (audio-core/bench/bench_inputs.hpp). Each prepare function makes its
// inputs once; each kernel function runs its kernel once on them and returns
// a number of the result, so a caller can check the work was done alike.
#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "bench_inputs.hpp"
#include "quaverly/features/chromagram.hpp"
#include "quaverly/matching/cohort.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"
#include "quaverly/signal/grid.hpp"
#include "quaverly/comparison/jobs.hpp"

namespace {

namespace qb = quaverly::bench;

struct Inputs {
  std::optional<qb::ChromaPair> dtw;
  std::optional<qb::ChromaPair> qmax;
  std::optional<quaverly::ReferenceSet> cohort;
  std::vector<quaverly::ChromaFrame> cohort_query;
  std::optional<qb::JobPair> jobs;
  std::vector<quaverly::HelperJob> job_list;  // the five kinds, by variant index
  std::vector<quaverly::HelperJob> eight_passage_jobs;
  std::vector<float> chord_track;
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

// 64-bit FNV-1a over raw bytes, folded to 32 bits so it survives a double.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <typename T>
  void add_all(const std::vector<T>& v) {
    add(v.data(), v.size() * sizeof(T));
  }
  double value() const { return static_cast<double>(static_cast<uint32_t>(h ^ (h >> 32))); }
};

// A number of each result kind: passages found, the alignment measures'
// sum, the melody match, the shared recording's landmark count.
double summary(const quaverly::HelperJobResult& r) {
  if (const auto* p = std::get_if<quaverly::PassageList>(&r)) return static_cast<double>(p->passages.size());
  if (const auto* m = std::get_if<quaverly::AlignmentMeasures>(&r)) {
    return static_cast<double>(m->diagonal) + m->centred + m->dtw_at_shift + m->dtw_at_tritone;
  }
  if (const auto* m = std::get_if<quaverly::MelodyAnalysis>(&r)) return m->melody_match_pct;
  return std::get<quaverly::SampleMatch>(r).landmarks;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void* quaverly_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
EMSCRIPTEN_KEEPALIVE void quaverly_free(void* p) { std::free(p); }

// The chord track of BM_Chromagram (22.05 kHz, `secs` seconds); returns
// its analysis frame count.
EMSCRIPTEN_KEEPALIVE int kernels_chromagram_prepare(double secs) {
  inputs().chord_track = qb::chord_track(secs, 22050);
  return static_cast<int>(quaverly::frame_count_for(inputs().chord_track.size()));
}
EMSCRIPTEN_KEEPALIVE double kernels_chromagram() {
  const auto chroma = quaverly::compute_chromagram(inputs().chord_track);
  Digest d;
  d.add_all(chroma);
  return d.value();
}

EMSCRIPTEN_KEEPALIVE void kernels_dtw_prepare() { inputs().dtw = qb::dtw_4min_inputs(); }
EMSCRIPTEN_KEEPALIVE double kernels_dtw() {
  const auto& [a, b] = *inputs().dtw;
  return quaverly::dtw_window(a, b).similarity;
}

EMSCRIPTEN_KEEPALIVE void kernels_qmax_prepare() { inputs().qmax = qb::qmax_480_inputs(); }
EMSCRIPTEN_KEEPALIVE double kernels_qmax() {
  const auto& [a, b] = *inputs().qmax;
  return quaverly::qmax_match(a, b).score;
}

// The reference set from the bytes of assets/cohort.bin; returns its song
// count, or -1 when the bytes do not load.
EMSCRIPTEN_KEEPALIVE int kernels_cohort_prepare(const uint8_t* bytes, std::size_t size) {
  auto loaded = quaverly::load_cohort(std::span<const uint8_t>(bytes, size));
  if (!loaded.ok()) return -1;
  inputs().cohort = std::move(loaded).value();
  inputs().cohort_query = qb::cohort_query_400();
  return static_cast<int>(inputs().cohort->songs.size());
}
// The number of matching songs, or -1 for no answer.
EMSCRIPTEN_KEEPALIVE double kernels_cohort() {
  const auto found = quaverly::cohort_lookup(&*inputs().cohort, inputs().cohort_query, 40.0f);
  return found ? static_cast<double>(found->matches) : -1.0;
}

// Measures the two job songs of `secs` seconds; returns A's frame count, or
// 0 when a song fails to analyse.
EMSCRIPTEN_KEEPALIVE int kernels_jobs_prepare(double secs) {
  Inputs& in = inputs();
  in.jobs = qb::job_pair(secs);
  if (!in.jobs) return 0;
  in.job_list = {qb::chance_passages_job(), qb::passages_job(), qb::alignment_job(*in.jobs), qb::melody_job(),
                 qb::shared_recording_job()};
  in.eight_passage_jobs = qb::eight_passage_jobs();
  return static_cast<int>(in.jobs->a.chroma.size());
}

// A digest of the measured features the jobs read, to check both builds
// start from the same input: part 1 the decoded samples, 2 the chroma,
// 3 the beats, 4 the melody lines, 5 the landmark peaks (both songs each);
// 0 all of them.
EMSCRIPTEN_KEEPALIVE double kernels_jobs_input_digest(int part) {
  Digest d;
  for (const auto* t : {&inputs().jobs->a, &inputs().jobs->b}) {
    if (part == 0 || part == 1) d.add_all(t->samples);
    if (part == 0 || part == 2) d.add_all(t->chroma);
    if (part == 0 || part == 3) d.add_all(t->beats);
    if (part == 0 || part == 4) {
      for (const auto& f : t->melody) {
        const float v = f.value_or(-1.0f);
        d.add(&v, sizeof v);
      }
    }
    if (part == 0 || part == 5) {
      for (const auto& p : t->landmarks) {
        d.add(&p.frame, sizeof p.frame);
        d.add(&p.bin, sizeof p.bin);
      }
    }
  }
  return d.value();
}

// Song 0 (A) or 1 (B) of the jobs: its chroma (frames x 12 floats) and its
// landmark peaks (frame, bin as two 32-bit values each), with their counts,
// to see how far the two builds' measurements part.
EMSCRIPTEN_KEEPALIVE std::size_t kernels_jobs_chroma_frames(int song) {
  return (song == 0 ? inputs().jobs->a : inputs().jobs->b).chroma.size();
}
EMSCRIPTEN_KEEPALIVE const float* kernels_jobs_chroma(int song) {
  return (song == 0 ? inputs().jobs->a : inputs().jobs->b).chroma.front().data();
}
EMSCRIPTEN_KEEPALIVE std::size_t kernels_jobs_landmark_count(int song) {
  return (song == 0 ? inputs().jobs->a : inputs().jobs->b).landmarks.size();
}
EMSCRIPTEN_KEEPALIVE void kernels_jobs_landmarks(int song, uint32_t* out) {
  for (const auto& p : (song == 0 ? inputs().jobs->a : inputs().jobs->b).landmarks) {
    *out++ = p.frame;
    *out++ = p.bin;
  }
}

// Kind 0..4: the job of that variant index; 5: the eight passage jobs of a
// comparison (returns their passage count).
EMSCRIPTEN_KEEPALIVE double kernels_job(int kind) {
  const Inputs& in = inputs();
  if (kind >= 0 && kind < 5) return summary(quaverly::run_job(in.job_list[static_cast<std::size_t>(kind)], in.jobs->a, in.jobs->b));
  double total = 0.0;
  for (const auto& job : in.eight_passage_jobs) total += summary(quaverly::run_job(job, in.jobs->a, in.jobs->b));
  return total;
}

}  // extern "C"
