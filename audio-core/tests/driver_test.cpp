// The comparison driver: the order of its steps, the progress it posts one
// step after another and with steps at once, failures as values, and the
// same report whatever runs the steps.
#include "quaverly/comparison/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quaverly/comparison/demo.hpp"
#include "quaverly/comparison/report_json.hpp"

namespace quaverly {
namespace {

using Kind = DriverStep::Kind;

// Both tracks go in as complete WAV files in memory, so the driver has to decode and measure them
// itself unless a test changes the input.
ComparisonInput demo_input(ClipMode clips = ClipMode::synced_pair) {
  const DemoPair pair = demo_pair(DemoPreset::kSimilar);
  ComparisonInput input;
  input.a.name = pair.track_a.name;
  input.a.bytes = pair.track_a.wav;
  input.b.name = pair.track_b.name;
  input.b.bytes = pair.track_b.wav;
  input.clips = clips;
  return input;
}

struct Driven {
  std::vector<std::string> messages;
  std::vector<std::string> stages;
  // Starts as a failure, so a run that stored no output can't pass for a success.
  Result<ComparisonOutput> output = Failure{};
};

// Runs the steps in list order, or (`reversed_jobs`) each batch of jobs
// from its last to its first, as a host with helpers may finish them.
Driven drive(ComparisonInput input, bool parallel, bool reversed_jobs = false) {
  // The callbacks write into this object by reference, so it is declared before the driver and
  // outlives it.
  Driven run;
  DriverCallbacks callbacks;
  callbacks.progress = [&](const PipelineProgress& p) { run.messages.push_back(p.message); };
  callbacks.timing = [&](const StageTime& t) { run.stages.push_back(t.stage); };
  ComparisonDriver driver(std::move(input), parallel, callbacks);
  // Runs the batch on the calling thread, so the callbacks can append to the vectors without a
  // lock. The loop tests i before lowering it, which handles an empty batch and avoids unsigned
  // wraparound.
  const TaskRunner backwards = [](std::span<const std::function<void()>> tasks) {
    for (std::size_t i = tasks.size(); i-- > 0;) tasks[i]();
  };
  run_steps(driver, reversed_jobs ? backwards : TaskRunner{});
  run.output = driver.output();
  return run;
}

// Counts the texts that report how many jobs are finished, recognised by their common ending.
std::size_t count_job_texts(const std::vector<std::string>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("parts done)...") != std::string::npos;
  }));
}

TEST(ComparisonDriver, StepsRunPassageJobsThenClipsThenTheRest) {
  ComparisonDriver driver(demo_input(), true, {});
  const auto steps = driver.steps();
  ASSERT_EQ(steps.size(), 2u + 1u + kComparisonJobs + 1u + 1u);
  EXPECT_EQ(steps[0].kind, Kind::measure_a);
  EXPECT_EQ(steps[1].kind, Kind::measure_b);
  EXPECT_EQ(steps[2].kind, Kind::plan);
  // `after` holds positions in the step list, not job numbers.
  EXPECT_EQ(steps[2].after, (std::vector<std::size_t>{0, 1}));
  // Jobs 2, 4, 6 and 8 are the harmony passage searches the clips wait for.
  std::vector<std::size_t> first_jobs;
  // Position and job number differ: steps 3 to 6 carry jobs 2, 4, 6 and 8. The clips step
  // therefore names 3 to 6 as what it waits for.
  for (std::size_t i = 3; i < 7; ++i) first_jobs.push_back(steps[i].job);
  EXPECT_EQ(first_jobs, (std::vector<std::size_t>{2, 4, 6, 8}));
  EXPECT_EQ(steps[7].kind, Kind::clips);
  EXPECT_EQ(steps[7].after, (std::vector<std::size_t>{3, 4, 5, 6}));
  EXPECT_EQ(steps.back().kind, Kind::finish);
  // The finish step waits for every job and for the clips, hence one more than the number of jobs.
  EXPECT_EQ(steps.back().after.size(), kComparisonJobs + 1);
  for (const DriverStep& s : steps) {
    // The pointer difference is the step's own position. As each step waits for earlier ones
    // alone, running the list from front to back is a valid order, which the loader test below
    // relies on.
    for (const std::size_t before : s.after) EXPECT_LT(before, static_cast<std::size_t>(&s - steps.data()));
  }
  // Without clips there is no clips step.
  ComparisonDriver bare(demo_input(ClipMode::none), false, {});
  EXPECT_EQ(std::count_if(bare.steps().begin(), bare.steps().end(), [](const DriverStep& s) { return s.kind == Kind::clips; }), 0);
}

TEST(ComparisonDriver, SameReportOneAfterAnotherAndInAnyJobOrder) {
  const Driven plain = drive(demo_input(), false);
  ASSERT_TRUE(plain.output.ok()) << plain.output.error();
  const Driven shuffled = drive(demo_input(), true, true);
  ASSERT_TRUE(shuffled.output.ok());
  // Comparing the JSON text covers all the fields it writes at once, so a result that depended on
  // the order of the jobs would show up here.
  EXPECT_EQ(report_json(plain.output->report), report_json(shuffled.output->report));
  EXPECT_TRUE(plain.output->report.has_overlap_audio);
  EXPECT_EQ(plain.output->clips.b_transposed.size(), 0u);  // only the synced pair was asked for
  const Driven all = drive(demo_input(ClipMode::all), false);
  ASSERT_TRUE(all.output.ok());
  EXPECT_GT(all.output->clips.b_transposed.size(), 0u);
  // Asking for more clips must add audio without changing the report.
  EXPECT_EQ(report_json(all.output->report), report_json(plain.output->report));

  // The stage times name every part of the work once.
  for (const char* stage : {"decode A", "measure A", "decode B", "measure B", "both tracks, start to end", "plan",
                            "clips (beside the jobs after the passage jobs)", "all jobs and the clips, start to end",
                            "finish", "total"}) {
    EXPECT_EQ(std::count(plain.stages.begin(), plain.stages.end(), stage), 1) << stage;
  }
  // One time per job. The stage "all jobs and the clips, start to end" doesn't begin with "job "
  // and isn't counted.
  EXPECT_EQ(std::count_if(plain.stages.begin(), plain.stages.end(),
                          [](const std::string& s) { return s.rfind("job ", 0) == 0; }),
            static_cast<long>(kComparisonJobs));
}

TEST(ComparisonDriver, ProgressOneAfterAnotherAndAtOnce) {
  const Driven plain = drive(demo_input(), false);
  // Guards the two indexed reads below, which would run past the end of a shorter list.
  ASSERT_GE(plain.messages.size(), 2u);
  EXPECT_EQ(plain.messages[0], "Decoding and measuring track A on this device...");
  EXPECT_EQ(plain.messages[1], "Decoding and measuring track B on this device...");
  EXPECT_EQ(plain.messages.back().rfind("Done: Quaverly score ", 0), 0u);
  EXPECT_EQ(count_job_texts(plain.messages), 0u);

  const Driven parallel = drive(demo_input(), true);
  EXPECT_EQ(parallel.messages[0], "Decoding and measuring both tracks at the same time, on this device...");
  EXPECT_EQ(parallel.messages[1], "Track A measured; finishing track B...");
  // With steps at once there is one count per job; one after another there are none, as checked
  // above.
  EXPECT_EQ(count_job_texts(parallel.messages), kComparisonJobs);
}

TEST(ComparisonDriver, TrackFailuresAreValuesNamingTheTrack) {
  for (const bool parallel : {false, true}) {
    for (const bool bad_a : {true, false}) {
      ComparisonInput input = demo_input();
      TrackInput& bad = bad_a ? input.a : input.b;
      bad.name = "notes.txt";
      // Ten bytes of plain text, which fail as audio. The loops put them in track A and then in
      // track B, in both modes.
      bad.bytes = {'j', 'u', 's', 't', ' ', 'w', 'o', 'r', 'd', 's'};
      const Driven run = drive(std::move(input), parallel);
      ASSERT_FALSE(run.output.ok());
      EXPECT_EQ(run.output.error().rfind(bad_a ? "Track A couldn't be read." : "Track B couldn't be read.", 0), 0u)
          << run.output.error();
      // "Pairing" opens the message that follows measuring, as the test with measured tracks
      // shows. Its absence means a failed track kept the comparison from being announced.
      EXPECT_EQ(std::count_if(run.messages.begin(), run.messages.end(),
                              [](const std::string& m) { return m.rfind("Pairing", 0) == 0; }),
                0);
      // A's measurement is announced only when it succeeded.
      EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), "Track A measured; finishing track B..."),
                parallel && !bad_a ? 1 : 0);
    }
  }
}

TEST(ComparisonDriver, MeasuredTracksAreNotMeasuredAgain) {
  ComparisonInput measured_input = demo_input(ClipMode::none);
  const auto a = measure_track(std::vector<uint8_t>(measured_input.a.bytes), "wav", "A");
  const auto b = measure_track(std::vector<uint8_t>(measured_input.b.bytes), "wav", "B");
  ASSERT_TRUE(a.ok() && b.ok());
  // These point into a and b, which therefore have to stay alive until drive returns.
  measured_input.a.measured = &a->features;
  measured_input.b.measured = &b->features;
  // With the bytes gone, a second attempt to decode would fail instead of passing unnoticed.
  measured_input.a.bytes.clear();
  measured_input.b.bytes.clear();
  const Driven run = drive(std::move(measured_input), false);
  ASSERT_TRUE(run.output.ok()) << run.output.error();
  EXPECT_EQ(std::count(run.stages.begin(), run.stages.end(), "decode A"), 0);
  EXPECT_FALSE(run.output->report.has_overlap_audio);
  EXPECT_EQ(run.messages.front(), "Pairing up the music sections of the two tracks...");
  const Driven files = drive(demo_input(ClipMode::none), false);
  // Handing over measured features must give the same report as starting from the files.
  EXPECT_EQ(report_json(run.output->report), report_json(files.output->report));
}

// A track A measured before (a folder check's reference): B alone is
// announced, read through `load` only when measured here, or taken from a
// helper, and a helper's failure text is the output's.
TEST(ComparisonDriver, TrackBFromItsLoaderOrFromElsewhere) {
  const ComparisonInput files = demo_input(ClipMode::none);
  const auto a = measure_track(std::vector<uint8_t>(files.a.bytes), "wav", "A");
  const auto b = measure_track(std::vector<uint8_t>(files.b.bytes), "wav", "B");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string expected = report_json(drive(demo_input(ClipMode::none), false).output->report);
  for (const bool elsewhere : {false, true}) {
    for (const bool fails : {false, true}) {
      ComparisonInput input = demo_input(ClipMode::none);
      input.a.measured = &a->features;
      input.b.bytes.clear();
      int loads = 0;
      input.b.load = [&] {
        ++loads;
        // Three bytes that can't be decoded make the local measurement fail, while the other
        // branch returns the real file.
        return fails ? std::vector<uint8_t>{1, 2, 3} : files.b.bytes;
      };
      std::vector<std::string> messages;
      // `elsewhere` also switches on the mode for steps at once, so the two cases differ in that
      // as well.
      ComparisonDriver driver(std::move(input), elsewhere,
                              {[&](const PipelineProgress& p) { messages.push_back(p.message); }, {}});
      driver.start();
      if (elsewhere) {
        // The false selects track B. The result is handed over after start() and before the steps
        // run, so B's own step finds it and the loader isn't called.
        driver.set_track(false, fails ? Result<TrackFeatures>{Failure{"Track B broke."}} : b->features);
      }
      // Runs the steps by hand in list order. They are all called even after B has failed, so the
      // later ones must cope with a missing track and post nothing.
      for (std::size_t i = 0; i < driver.steps().size(); ++i) driver.run(i);
      EXPECT_EQ(loads, elsewhere ? 0 : 1);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.front(), "Decoding and measuring track B on this device...");
      EXPECT_EQ(std::count(messages.begin(), messages.end(), messages.front()), 1);
      if (fails) {
        ASSERT_FALSE(driver.output().ok());
        if (elsewhere) {
          // The helper's text must arrive unchanged. For a local failure just the failure itself
          // is checked here, as its wording belongs to the test above.
          EXPECT_EQ(driver.output().error(), "Track B broke.");
        }
        // The announcement of B is the sole message when B fails.
        EXPECT_EQ(messages.size(), 1u);
      } else {
        ASSERT_TRUE(driver.output().ok()) << driver.output().error();
        EXPECT_EQ(report_json(driver.output()->report), expected);
      }
    }
  }
}

}  // namespace
}  // namespace quaverly
