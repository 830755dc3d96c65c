/*
 * Turns a finished similarity report into titled paragraphs of plain English, and builds the
 * progress messages shown while a comparison runs. Each paragraph is put together from sentences
 * picked by percentage thresholds, with shared helpers formatting numbers, time ranges and key
 * names so that they read alike throughout. The paragraphs can then be joined into one string with
 * fixed separators. The progress builders carry fixed or computed percentages that rise from
 * measuring the tracks to completion. The code keeps no state between calls.
 */
#include "quaverly/comparison/narrative.hpp"

#include <cmath>
#include <cstdio>

#include "quaverly/matching/cohort.hpp"
#include "quaverly/timestamp_window.hpp"

namespace quaverly {
namespace {

// Changes the letters A to Z alone, whatever the locale, so the bytes of UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  // Spelled out because std::isspace depends on the locale and is undefined for negative char
  // values.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, because an empty one is found at
  // every position and the loop would never end.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string pct0(float value) { return fixed_text(value, 0); }

// Dereferences sample.window, so the caller must first check that it is set, as
// narrative_paragraphs does.
std::string shared_recording_text(const SampleAnalysis& sample) {
  std::vector<std::string> modifiers;
  // The cutoff fits the two decimals shown: a speed of 1.004 would print as 1.00x, so it is not
  // mentioned.
  if (std::fabs(sample.speed - 1.0f) > 0.005f) modifiers.push_back("played at " + fixed_text(sample.speed, 2) + "x speed");
  if (std::fabs(sample.semitones) > 0.25f) modifiers.push_back("shifted " + fixed_text(sample.semitones, 1, true) + " semitones");
  std::string how = modifiers.empty() ? "unchanged" : modifiers[0];
  if (modifiers.size() == 2) how += " and " + modifiers[1];
  return "The same recorded audio appears in both tracks (" + range_text(*sample.window) + "), " + how +
         ". This is what a sample looks like, and it sets the score to at least 90%.";
}

std::string melody_harmony_text(const SimilarityReport& r) {
  const HarmonicAnalysis& h = r.harmonic;
  const MelodyAnalysis& mel = r.melody;
  // The track with less lead line decides: shares of 80 and 20 give 20, which is under the 30
  // needed to judge the melodies.
  const float m = std::fmin(mel.voiced_pct_a, mel.voiced_pct_b);  // a NaN share is ignored
  const float hm = h.harmonic_match_pct;
  std::vector<std::string> sentences;

  if (h.cover_match_pct >= 50.0f) {
    std::string s = "Lined up beat by beat, the two tracks follow the same chord path for a long stretch (" +
                    pct0(h.cover_match_pct) + "% cover match), which is rare between unrelated songs.";
    // The caveat needs enough lead line in both tracks, since a low melody match means little when
    // one of them hardly has a melody.
    if (m >= 30.0f && mel.melody_match_pct < 50.0f) {
      s += " With different melodies, though, shared chords alone don't show that one song draws on the other.";
    }
    sentences.push_back(std::move(s));
  }

  // Reads just the first window, so the list must arrive with the closest match in front.
  if (!r.candidate_windows.empty() && r.candidate_windows[0].window_similarity_pct >= 50.0f) {
    const TimestampWindow& w = r.candidate_windows[0];
    std::string s = "The closest matching passage is " + range_text(w);
    if (w.semitone_shift != 0) {
      char buf[48];
      // From A to B, as the shared-recording text reads: the window's shift
      // is what moves B onto A.
      std::snprintf(buf, sizeof buf, ", with track B %+d semitones from track A", -static_cast<int>(w.semitone_shift));
      s += buf;
    }
    s += " (" + pct0(w.window_similarity_pct) + "% match).";
    sentences.push_back(std::move(s));
  }

  // Tested before the match percentage, so a melody match based on too little lead line is never
  // quoted as evidence either way.
  if (m < 30.0f) {
    sentences.push_back("One of the tracks has little clear lead line (" + pct0(m) +
                        "% of it), so melody counts for less in the score.");
  } else if (mel.melody_match_pct < 50.0f) {
    sentences.push_back("The lead melodies don't follow each other for long (" + pct0(mel.melody_match_pct) +
                        "% match).");
  } else {
    std::string s = "The lead melodies follow each other closely (" + pct0(mel.melody_match_pct) + "% match)";
    if (mel.matching_passage) s += ", most clearly at " + range_text(*mel.matching_passage);
    sentences.push_back(s + ".");
  }

  // Starts with a space because it is appended to whichever harmony sentence is chosen below.
  const std::string keys =
      " Track A is in " + narrative_key(h.key_track_a) + ", track B in " + narrative_key(h.key_track_b) + ".";
  if (hm >= 75.0f) {
    sentences.push_back("The chords move the same way (" + pct0(hm) + "% harmony match)." + keys);
  } else if (hm >= 45.0f) {
    sentences.push_back("The chords have partly similar movement (" + pct0(hm) +
                        "% harmony match), which songs in the same style often share." + keys);
  } else {
    sentences.push_back("The chords move differently (" + pct0(hm) + "% harmony match)." + keys);
  }

  if (h.common_progression) sentences.push_back(cohort_sentence(*h.common_progression));

  static constexpr std::string_view kExact = "Exact Match:";
  // Taking substr of a string_view cuts the count to the text's length, so a shorter or empty
  // cadence simply compares unequal. "Exact Match: I-V-vi-IV" yields "I-V-vi-IV" once the prefix
  // and the space after it are gone.
  if (std::string_view(h.shared_roman_cadence).substr(0, kExact.size()) == kExact) {
    sentences.push_back("Both use the progression " + trim(std::string_view(h.shared_roman_cadence).substr(kExact.size())) +
                        ". On its own that proves little: many songs share it.");
  }

  std::string text;
  for (const auto& s : sentences) {
    if (!text.empty()) text += ' ';
    text += s;
  }
  return text;
}

std::string sound_rhythm_text(const SimilarityReport& r) {
  const float t = r.timbre.texture_match_pct;
  std::string sound;
  // The lower bounds are inclusive: exactly 85 reads as very alike and exactly 60 as somewhat
  // alike.
  if (t >= 85.0f) {
    sound = "The overall sound is very alike (" + pct0(t) + "%): similar instruments, brightness and mix.";
  } else if (t >= 60.0f) {
    sound = "The overall sound is somewhat alike (" + pct0(t) + "%).";
  } else {
    sound = "The tracks sound different (" + pct0(t) + "%): different instruments or production.";
  }
  const std::string rhythm = "Tempo " + pct0(r.rhythm.bpm_track_a) + " vs " + pct0(r.rhythm.bpm_track_b) +
                             " BPM; the one-bar drum pattern matches " + pct0(r.rhythm.pattern_match_pct) +
                             "%. Sound and rhythm count for little in the score, since songs in the same genre share "
                             "them.";
  return sound + " " + rhythm;
}

// The percentage goes into both the stage and the overall progress, so the two cannot disagree.
PipelineProgress running_dtw(float pct, std::string message) {
  return PipelineProgress{stage::RunningDtw{pct}, std::move(message), pct};
}

PipelineProgress decoding(const char* label, float pct, std::string message) {
  return PipelineProgress{stage::DecodingPcm{label, pct}, std::move(message), pct};
}

}  // namespace

// With one decimal, 0.25 becomes 0.3, where printf rounding the exact tie to even would give 0.2.
// Other decimal counts are left to printf, and so are NaN and infinity. With sign set, positive
// values get a plus.
std::string fixed_text(float value, int decimals, bool sign) {
  // The largest float has 39 digits before the point, so 64 bytes leave ample room for the zero to
  // two decimals used here.
  char buf[64];
  double shown = static_cast<double>(value);
  // One decimal rounds half away from zero; a float times ten is exact in a
  // double, so a tie is seen as one.
  if (decimals == 1 && std::isfinite(shown)) shown = std::round(shown * 10.0) / 10.0;
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, shown);
  return buf;
}


std::string range_text(const TimestampWindow& w) {
  return clock_text(w.track_a_start_sec) + "-" + clock_text(w.track_a_end_sec) + " in track A and " +
         clock_text(w.track_b_start_sec) + "-" + clock_text(w.track_b_end_sec) + " in track B";
}

// The leading space in the patterns limits the change to the mode word: "F# Minor" becomes "F#
// minor", and the note keeps its capital.
std::string narrative_key(std::string_view key) {
  std::string out(key);
  replace_all(out, " Major", " major");
  replace_all(out, " Minor", " minor");
  return out;
}

// The order is fixed, with the shared recording first when there is one and the overall score
// last. Melody, sound and overall paragraphs are always present, so the result is never empty.
std::vector<NarrativeParagraph> narrative_paragraphs(const SimilarityReport& r) {
  std::vector<NarrativeParagraph> out;
  if (r.sample.detected && r.sample.window) out.push_back({"Shared recording", shared_recording_text(r.sample)});
  out.push_back({"Melody and harmony", melody_harmony_text(r)});
  out.push_back({"Sound and rhythm", sound_rhythm_text(r)});
  // A track with a single section needs no word on which section was used.
  if (r.segments_track_b.size() >= 2) {
    for (const SongSegment& s : r.segments_track_b) {
      if (!s.is_best_match) continue;
      out.push_back({"Long recording", "Track B has " + std::to_string(r.segments_track_b.size()) +
                                           " separate sections (for example speech and several songs). The "
                                           "comparison used section " +
                                           std::to_string(s.segment_index) + " (" + clock_text(s.start_sec) + "-" +
                                           clock_text(s.end_sec) + "), the one closest to track A."});
      // One paragraph is enough even if several sections carry the flag; if none does, the
      // paragraph is left out.
      break;
    }
  }
  // The label is lowercased because it follows a colon in mid-sentence.
  out.push_back({"Overall", "Quaverly score " + pct0(r.quaverly_score_pct) + "%: " +
                                ascii_lower(r.quaverly_verdict_label) + ". " + r.quaverly_explanation +
                                " The score measures musical similarity; it is not a legal finding."});
  return out;
}

// Gives "Title::text" blocks with a blank line between them and none at the end; an empty list
// gives an empty string. Nothing is escaped, so titles should not contain the double colon, nor
// texts a blank line.
std::string join_narrative(const std::vector<NarrativeParagraph>& paragraphs) {
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += paragraphs[i].title + "::" + paragraphs[i].text;
  }
  return out;
}

PipelineProgress progress_measuring_track_a() {
  return decoding("Track A", 10.0f, "Decoding and measuring track A on this device...");
}

PipelineProgress progress_measuring_track_b() {
  return decoding("Track B", 35.0f, "Decoding and measuring track B on this device...");
}

PipelineProgress progress_measuring_both() {
  return decoding("Tracks A and B", 10.0f, "Decoding and measuring both tracks at the same time, on this device...");
}

// At 40, this lies above the 10 and 35 of the measuring messages and below the 60 of section
// pairing, so progress moves forward whichever of them came before.
PipelineProgress progress_track_a_measured() {
  return decoding("Track B", 40.0f, "Track A measured; finishing track B...");
}

PipelineProgress progress_pairing_sections() {
  return PipelineProgress{stage::ExtractingFeatures{"Pairing music sections", 60.0f},
                          "Pairing up the music sections of the two tracks...", 60.0f};
}

PipelineProgress progress_lining_up_keys(std::string_view key_a, std::string_view key_b) {
  return running_dtw(70.0f, "Lining up the keys (" + std::string(key_a) + " to " + std::string(key_b) +
                                ") and matching the tracks over time...");
}

PipelineProgress progress_jobs_started() {
  return running_dtw(75.0f,
                     "Searching every key for borrowed passages, checking for shared recordings and comparing the "
                     "melodies...");
}

// Spreads the jobs evenly from 75 to 92, just under the 93 of progress_jobs_done: 5 of 10 gives
// 83.5. An empty job list goes straight to 92, which avoids dividing by zero. The count done must
// not exceed all, or progress would pass 92.
PipelineProgress progress_job_finished(std::size_t done, std::size_t all) {
  const float p = all == 0 ? 92.0f
                           : 75.0f + 17.0f * static_cast<float>(done) / static_cast<float>(all);
  return running_dtw(p,
                     "Searching every key for borrowed passages, checking for shared recordings and comparing the "
                     "melodies (" +
                         std::to_string(done) + " of " + std::to_string(all) + " parts done)...");
}

PipelineProgress progress_jobs_done() {
  return running_dtw(93.0f, "Tracking the beats and lining up both songs as performances...");
}

// The score travels in the stage and the message, while the progress value is 100 whatever the
// score.
PipelineProgress progress_completed(float score_pct) {
  return PipelineProgress{stage::Completed{score_pct}, "Done: Quaverly score " + pct0(score_pct) + "%", 100.0f};
}

}  // namespace quaverly
