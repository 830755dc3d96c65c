#include "quaverly/signal/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quaverly {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

// Each case's output, and the JSON writer's own replacement of the same
// bytes as an independent reference: names read the same in a JSON report
// and in a text.
TEST(Utf8, IllFormedPartsBecomeOneReplacementEach) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain.wav", "plain.wav"},
      {"Ünïcödé ♪ 𝄞.wav", "Ünïcödé ♪ 𝄞.wav"},
      {"\xFF.wav", std::string(R) + ".wav"},
      {"a\xFF\xFE" "b", std::string("a") + R + R + "b"},
      {"\xC3", R},                                   // cut short at the end
      {"\xE2\x99" "x", std::string(R) + "x"},        // cut short, one replacement
      {"\xF0\x9D\x84", R},
      {"\xC0\xAF", std::string(R) + R},              // overlong
      {"\xE0\x80\x80", std::string(R) + R + R},      // overlong three bytes
      {"\xED\xA0\x80", std::string(R) + R + R},      // a surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // past U+10FFFF
      {"\x80\xBF", std::string(R) + R},              // stray continuations
      {"\xE2\x99\xAA\xE2", std::string("♪") + R},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    const std::string json = nlohmann::json(c.in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(json, nlohmann::json(c.out).dump()) << c.in;
  }
}

}  // namespace
}  // namespace quaverly
