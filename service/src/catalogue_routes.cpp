// The catalogue's calls: search by sound, identification by fingerprint,
// previews, public comparisons and their page.
#include <algorithm>
#include <atomic>

#include "api.hpp"
#include "quaverly/service/catalogue.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/wav.hpp"

namespace quaverly::service {
namespace {

// The most values one fingerprint may hold. fingerprint_of checks it before copying a value, so it
// also bounds what submit and lookup hand to identify.
constexpr std::size_t kMaxFingerprint = 2000;
// Samples per second of the raw body that search accepts. At two bytes a sample, one second is
// 32000 bytes.
constexpr int64_t kPcmRate = 16000;
constexpr int kSearchesAtOnce = 2;  // each measures a whole song on one core

// Searches running now, shared by the request threads. search adds one before it knows whether
// there is room, so every path after that has to take one off again.
std::atomic<int> g_searches{0};

// Takes the request body as headerless 16-bit mono PCM, not as a file. The cheap checks on length,
// sample size and limit come before a search slot is claimed, so a malformed request never takes a
// slot from a real one.
void search(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto caller = authenticate(ctx, req, res);
  // Nothing is written to the response here, so what an unauthenticated client sees is left to
  // authenticate.
  if (!caller) return;
  const std::string& pcm = req.body;
  // 5 seconds × 16000 samples × 2 bytes is 160000 bytes. A body of 159999 bytes is refused here;
  // one of 160001 passes and fails the even-size check below.
  if (pcm.size() < static_cast<std::size_t>(5 * kPcmRate * 2)) {
    return refuse(res, 400, "The song needs to be at least 5 seconds long.", "TOO_SHORT");
  }
  if (pcm.size() % 2 != 0) return refuse(res, 400, "The song must be 16-bit samples.", "BAD_AUDIO");
  std::size_t limit = 500;
  if (req.has_param("limit")) {
    try {
      // A limit of 0 becomes 1 and 9000 becomes 500. stoul throws for text that doesn't start with
      // a number and for one too large to hold; both exceptions end in the 400 below.
      limit = std::clamp<std::size_t>(std::stoul(req.get_param_value("limit")), 1, 500);
    } catch (const std::exception&) {
      return refuse(res, 400, "The search's limit wasn't understood.", "BAD_REQUEST");
    }
  }
  // fetch_add returns the count before this search. With two allowed, callers that see 0 or 1 go
  // on and one that sees 2 is refused. Adding and testing in one atomic step keeps two threads
  // from both taking the last slot.
  if (g_searches.fetch_add(1) >= kSearchesAtOnce) {
    // The refused search was counted too, and the guard below doesn't exist yet, so its count is
    // taken back by hand.
    --g_searches;
    res.set_header("Retry-After", "30");
    return refuse(res, 503, "The catalogue search is busy. Try again in a minute. Nothing was used.", "BUSY");
  }
  // Gives the slot back on every way out from here, early returns and exceptions included. It must
  // stay below the busy check: declared above it, a refused search would be subtracted twice.
  struct Release {
    ~Release() { --g_searches; }
  } release;
  // Decoded as any WAV is (resampled to the engine's rate), then only what
  // the catalogue compares is measured.
  const auto decoded = decode_to_mono(
      wav_s16_mono_pcm(std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()), kPcmRate), "wav");
  if (!decoded.ok()) return refuse(res, 400, "The song couldn't be read as audio.", "BAD_AUDIO");
  auto found = ctx.catalogue->search(measure_beat_chroma(decoded.value().samples), req.get_param_value("own"), limit);
  if (!found.ok()) return internal_failure(res, found.error());
  json songs = json::array();
  // The preview path is the one mount_catalogue serves. Its pattern takes letters, digits and
  // colons, so a song whose id held another character would get a link that matches no route.
  for (const FoundSong& s : found->songs) {
    songs.push_back({{"title", s.title}, {"artist", s.artist}, {"album", s.album}, {"id", s.id},
                     {"distance", s.distance}, {"alsoBy", s.also_by}, {"preview", "/v1/catalogue/preview/" + s.id}});
  }
  answer(res, 200, {{"songs", songs}, {"searched", found->searched}});
}

// Reads an array of unsigned 32-bit values from the body. One bad value refuses the whole array,
// since dropping it would shift those after it. An empty array is accepted and gives an empty
// vector.
std::optional<std::vector<uint32_t>> fingerprint_of(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_array() || it->size() > kMaxFingerprint) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    // The values are read as signed 64-bit so the range can be tested before narrowing: 4294967295
    // is kept, while -1, 4294967296 and 1.5 are refused.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xffffffffll) return std::nullopt;
    out.push_back(static_cast<uint32_t>(v.get<int64_t>()));
  }
  return out;
}

// A match counts when most of the query's values line up with the song's.
constexpr double kMatchedAgreement = 0.5;

json recording_json(const Identified& found) {
  return {{"id", found.id}, {"title", found.title}, {"artist", found.artist}, {"isrc", nullptr}, {"mbid", nullptr}};
}

// Identifies one recording. Not finding it is a normal answer with status 200 and matched false;
// error statuses are kept for a bad request or a failed catalogue.
void lookup(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const auto print = fingerprint_of(*body, "fingerprint");
  if (!print) return refuse(res, 400, "The fingerprint wasn't understood.", "BAD_FINGERPRINT");
  // identify takes a batch, so the single fingerprint is passed as a span of one and its result is
  // read at index 0.
  auto found = ctx.catalogue->identify(std::span(&*print, 1));
  if (!found.ok()) return internal_failure(res, found.error());
  const auto& f = found.value()[0];
  // An agreement of exactly 0.5 counts as a match. Below it the song isn't named, but the
  // agreement is still reported; with no candidate it is 0.
  if (!f || f->agreement < kMatchedAgreement) {
    return answer(res, 200, {{"matched", false}, {"recording", nullptr}, {"agreement", f ? f->agreement : 0.0}});
  }
  answer(res, 200, {{"matched", true}, {"recording", recording_json(*f)}, {"agreement", f->agreement}});
}

// Publishes a comparison only when both fingerprints are identified as two different catalogue
// songs. The titles shown later come from the catalogue through the stored ids, never from the
// submitter's text.
void submit(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const auto a = fingerprint_of(*body, "fingerprint_a");
  const auto b = fingerprint_of(*body, "fingerprint_b");
  const auto it = body->find("result");
  if (!a || !b || it == body->end() || !it->is_object()) {
    return refuse(res, 400, "The comparison wasn't understood.", "BAD_REQUEST");
  }
  // Only the songs and the scores are published.
  json result = json::object();
  // The result is rebuilt from a fixed list of names. A field that is missing or of the wrong type
  // is left out without refusing the request, so readers of the stored JSON must cope with gaps.
  for (const char* key : {"score", "harmony", "melody", "sound", "rhythm", "bpm_a", "bpm_b", "duration_a", "duration_b"}) {
    if (it->contains(key) && (*it)[key].is_number()) result[key] = (*it)[key];
  }
  // The limit of 100 counts bytes, not characters, so accented text reaches it sooner.
  for (const char* key : {"verdict", "key_a", "key_b"}) {
    if (it->contains(key) && (*it)[key].is_string() && (*it)[key].get<std::string>().size() <= 100) result[key] = (*it)[key];
  }
  // The window is kept whole or not at all: four numbers, or it is dropped.
  if (it->contains("window") && (*it)["window"].is_array() && (*it)["window"].size() == 4) {
    bool numbers = true;
    for (const auto& v : (*it)["window"]) numbers = numbers && v.is_number();
    if (numbers) result["window"] = (*it)["window"];
  }
  // The order matters: index 0 is song a and index 1 is song b when the results are read back.
  const std::vector<uint32_t> prints[] = {*a, *b};
  auto found = ctx.catalogue->identify(prints);
  if (!found.ok()) return internal_failure(res, found.error());
  const std::optional<Identified>& found_a = found.value()[0];
  const std::optional<Identified>& found_b = found.value()[1];
  const auto known = [](const std::optional<Identified>& f) { return f && f->agreement >= kMatchedAgreement; };
  // The same id twice means a recording compared with itself, which isn't published. The answer
  // still names each side that was recognised, so the client can tell which one failed.
  if (!known(found_a) || !known(found_b) || found_a->id == found_b->id) {
    return answer(res, 200, {{"ok", false},
                             {"a", known(found_a) ? recording_json(*found_a) : json(nullptr)},
                             {"b", known(found_b) ? recording_json(*found_b) : json(nullptr)}});
  }
  const std::string id = random_id(10);
  auto stored = ctx.db->exec(
      "INSERT INTO public_comparisons (id, song_a, song_b, result, created_at) VALUES ($1, $2, $3, $4, $5)",
      {id, found_a->id, found_b->id, result.dump(), now_secs()});
  if (!stored.ok()) return internal_failure(res, stored.error());
  answer(res, 200, {{"ok", true}, {"id", id}, {"a", recording_json(*found_a)}, {"b", recording_json(*found_b)}});
}

// Each character is replaced in a single pass, so the ampersands it adds aren't escaped again:
// "<b>" becomes "&lt;b&gt;". UTF-8 bytes beyond ASCII go through unchanged.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void public_page(Context& ctx, const httplib::Request&, httplib::Response& res) {
  // The inner joins leave out a comparison once either song is gone from the catalogue. The id
  // breaks ties between rows stored in the same second, which keeps their order steady between
  // page loads.
  auto rows = ctx.db->exec(
      "SELECT p.result, a.title, a.artist, b.title, b.artist FROM public_comparisons p "
      "JOIN catalogue_songs a ON a.id = p.song_a JOIN catalogue_songs b ON b.id = p.song_b "
      "ORDER BY p.created_at DESC, p.id LIMIT 100");
  if (!rows.ok()) return internal_failure(res, rows.error());
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quaverly: public comparisons</title>"
      "<style>body{font-family:system-ui,sans-serif;max-width:50rem;margin:2rem auto;padding:0 1rem;background:#141414;"
      "color:#eee}td,th{padding:.3rem .6rem;text-align:left;border-bottom:1px solid #2f2f2f}</style></head><body>"
      "<h1>Public comparisons</h1><p>Comparisons of released recordings, identified by their sound. "
      "The songs and the scores only.</p><table><tr><th>Track A</th><th>Track B</th><th>Quaverly score</th>"
      "<th>Verdict</th></tr>";
  for (const Row& r : rows.value()) {
    // With exceptions off, unreadable JSON gives a value that is no object, so the row still
    // appears with its score and verdict blank.
    const json result = json::parse(r.text(0), nullptr, false);
    char score[32] = "";
    if (result.is_object() && result.contains("score") && result["score"].is_number()) {
      // Rounded to a whole number: 87.4 is shown as 87%. snprintf cuts off whatever exceeds the
      // buffer.
      std::snprintf(score, sizeof score, "%.0f%%", result["score"].get<double>());
    }
    const std::string verdict = result.is_object() && result.contains("verdict") ? result["verdict"].get<std::string>() : "";
    page += "<tr><td>" + html_escape(r.text(1)) + " by " + html_escape(r.text(2)) + "</td><td>" + html_escape(r.text(3)) +
            " by " + html_escape(r.text(4)) + "</td><td>" + score + "</td><td>" + html_escape(verdict) + "</td></tr>";
  }
  page += "</table></body></html>\n";
  res.set_content(page, "text/html; charset=utf-8");
}

}  // namespace

// The handlers hold ctx by reference, so it must outlive the server.
void mount_catalogue(Context& ctx, GuardedServer& server) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Post("/v1/catalogue/search", [&ctx](Req req, Res res) { search(ctx, req, res); });
  // The id captured by the pattern is passed as a bound parameter and not pasted into the SQL.
  server.Get(R"(/v1/catalogue/preview/([A-Za-z0-9:]+))", [&ctx](Req req, Res res) {
    auto rows = ctx.db->exec("SELECT preview FROM catalogue_songs WHERE id = $1", {req.matches[1].str()});
    if (!rows.ok()) return internal_failure(res, rows.error());
    if (rows.value().empty()) return refuse(res, 404, "That preview wasn't found.", "NOT_FOUND");
    res.set_content(rows.value()[0].text(0), "audio/wav");
  });
  server.Post("/v1/exact-id/lookup", [&ctx](Req req, Res res) { lookup(ctx, req, res); });
  server.Post("/v1/public/submit", [&ctx](Req req, Res res) { submit(ctx, req, res); });
  server.Get("/compare", [&ctx](Req req, Res res) { public_page(ctx, req, res); });
}

}  // namespace quaverly::service
