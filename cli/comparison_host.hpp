#pragma once
// What the compare and batch commands share: the comparison driver's steps
// on a thread pool and the shipped reference set.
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

}  // namespace quaverly::cli
