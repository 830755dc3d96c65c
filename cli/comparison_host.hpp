#pragma once
// What the comparison commands share: the comparison driver's steps on a
// thread pool, the shipped reference set and the listening clips' files.
#include <filesystem>
#include <string>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/comparison/driver.hpp"
#include "quaverly/matching/cohort.hpp"

namespace quaverly::cli {

// Runs the driver's steps on `threads` threads (this one among them): a
// free thread takes the first step, in the driver's order, whose steps
// before it have finished, and idle threads help with a running step's
// pieces. With one thread, the steps one after another.
void run_on_threads(ComparisonDriver& driver, unsigned threads);

// The reference set compiled into the program, or null (with a message on
// standard error) when it is damaged: the comparison then goes on without it.
const ReferenceSet* shipped_reference_set();

// Where clip `name` (one of kClipNames) is written: DIR/NAME.wav.
std::string clip_path(const std::filesystem::path& dir, const char* name);

// The five listening clips at their clip_path (16-bit WAV), every one
// written whole before any is renamed into place.
Result<bool> write_clips(const std::filesystem::path& dir, const OverlapClips& clips);

}  // namespace quaverly::cli
