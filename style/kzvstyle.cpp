// kzvstyle.cpp - colours and dash patterns (see kzvstyle.hpp).
#include "kzvstyle.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kzv::style {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint16_t rotateLeft(uint16_t v, int n) {
  const unsigned u = v;
  return static_cast<uint16_t>(((u << n) | (u >> (16 - n))) & 0xFFFFu);
}

// Whole bits, at least one each, that sum to `period` and follow `targets`
// (each at most `period`) by largest remainders; ties go to the first length.
std::vector<int> apportion(const std::vector<double>& targets, int period) {
  std::vector<int> bits(targets.size());
  int sum = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    bits[i] = std::max(1, static_cast<int>(std::floor(targets[i])));
    sum += bits[i];
  }
  while (sum < period) {
    size_t best = 0;
    for (size_t i = 1; i < bits.size(); ++i)
      if (targets[i] - bits[i] > targets[best] - bits[best]) best = i;
    ++bits[best];
    ++sum;
  }
  while (sum > period) {
    size_t best = bits.size();
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i] > 1 && (best == bits.size() || targets[i] - bits[i] < targets[best] - bits[best])) best = i;
    --bits[best];
    --sum;
  }
  return bits;
}

bool isPeriod(int n) { return n == 2 || n == 4 || n == 8 || n == 16; }

}  // namespace

std::optional<uint32_t> parseHexColor(std::string_view text, bool* has_alpha) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (has_alpha) *has_alpha = text.size() == 9;
  return v;
}

std::optional<uint32_t> parseHexRgb(std::string_view text) {
  if (text.size() != 7) return std::nullopt;
  return parseHexColor(text);
}

double dashBitLength(double line_width, double box_side) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0 ? v : 0.0; };
  return std::max({positive(line_width), 1.0, positive(box_side) / 256.0});
}

uint16_t dashMaskFromLengths(std::span<const double> lengths, double unit) {
  constexpr uint16_t kSolid = 0xFFFF;
  if (lengths.empty()) return kSolid;
  std::vector<double> v(lengths.begin(), lengths.end());
  if (v.size() % 2 != 0) v.insert(v.end(), lengths.begin(), lengths.end());
  if (v.size() > 16) v.resize(16);
  double largest = 0.0;
  for (double l : v) {
    if (!std::isfinite(l) || l < 0.0) return kSolid;
    largest = std::max(largest, l);
  }
  if (!(largest > 0.0)) return kSolid;
  // Relative to the longest length, so that no sum overflows.
  for (double& l : v) l /= largest;
  const int n = static_cast<int>(v.size());

  std::vector<double> bits_of(v.size());  // lengths in bits, at least one
  bool in_bits = std::isfinite(unit) && unit > 0.0;
  double unit_rel = in_bits ? unit / largest : 0.0;
  in_bits = in_bits && std::isfinite(unit_rel) && unit_rel > 0.0;
  double total = 0.0;
  for (size_t i = 0; in_bits && i < v.size(); ++i) {
    const double b = v[i] / unit_rel;
    if (!std::isfinite(b)) in_bits = false;
    bits_of[i] = std::max(1.0, b);
    total += bits_of[i];
  }

  std::vector<int> bits;
  if (in_bits && total <= 16.0 * 2) {
    // Each length at most 32 bits here: rounding cannot overflow.
    std::vector<int> rounded(v.size());
    int sum = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      rounded[i] = std::max(1, static_cast<int>(std::lround(v[i] / unit_rel)));
      sum += rounded[i];
    }
    if (isPeriod(sum)) {
      bits = std::move(rounded);
    } else {
      int period = 16;
      if (sum < 16) {
        // The period nearest to the lengths by ratio, the longer on a tie.
        double best = 0.0;
        for (int p = 16; p >= 2; p /= 2) {
          if (p < n) break;
          const double miss = std::fabs(std::log(p / total));
          if (p == 16 || miss < best) {
            best = miss;
            period = p;
          }
        }
      }
      std::vector<double> targets(v.size());
      for (size_t i = 0; i < v.size(); ++i) targets[i] = bits_of[i] * period / total;
      bits = apportion(targets, period);
    }
  } else {
    double sum = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
      bits_of[i] = in_bits ? bits_of[i] : v[i];
      sum += bits_of[i];
    }
    std::vector<double> targets(v.size());
    for (size_t i = 0; i < v.size(); ++i) targets[i] = bits_of[i] * 16.0 / sum;
    bits = apportion(targets, 16);
  }

  int period = 0;
  for (int b : bits) period += b;
  unsigned mask = 0;
  int pos = 0;
  for (int rep = 0; rep < 16 / period; ++rep)
    for (size_t i = 0; i < bits.size(); ++i)
      for (int k = 0; k < bits[i]; ++k, ++pos)
        if (i % 2 == 0) mask |= 0x8000u >> pos;
  return static_cast<uint16_t>(mask);
}

std::optional<uint16_t> dashMaskExact(std::span<const double> lengths, double unit, double offset) {
  constexpr double kTolerance = 0.01;
  if (lengths.empty() || !std::isfinite(unit) || !(unit > 0.0) || !std::isfinite(offset)) return std::nullopt;
  // Lengths in bits, each whole; 16 bits at most in all, so that every
  // conversion below stays in range.
  const size_t n = lengths.size() % 2 != 0 ? 2 * lengths.size() : lengths.size();
  if (n > 16) return std::nullopt;
  std::vector<double> bits(n);
  int period = 0;
  for (size_t i = 0; i < n; ++i) {
    const double b = lengths[i % lengths.size()] / unit;
    if (!std::isfinite(b) || b < 1.0 - kTolerance || b > 16.0 + kTolerance) return std::nullopt;
    const double whole = std::round(b);
    if (std::fabs(b - whole) > kTolerance) return std::nullopt;
    bits[i] = whole;
    period += static_cast<int>(whole);
  }
  if (!isPeriod(period)) return std::nullopt;
  // The offset in bits, within one period first, so that it converts.
  const double shift_bits = std::fmod(offset / unit, static_cast<double>(period));
  if (!std::isfinite(shift_bits)) return std::nullopt;
  double shift = std::round(shift_bits);
  if (std::fabs(shift_bits - shift) > kTolerance) return std::nullopt;
  if (shift < 0) shift += period;
  const uint16_t mask = dashMaskFromLengths(bits, 1.0);
  const int by = static_cast<int>(shift) % period;
  return by == 0 ? mask : rotateLeft(mask, by);
}

std::vector<int> dashRunsOfMask(uint16_t mask) {
  std::vector<int> runs;
  bool on = true;
  int run = 0;
  for (int bit = 15; bit >= 0; --bit) {
    const bool set = (mask >> bit) & 1u;
    if (set != on) {
      runs.push_back(run);
      run = 0;
      on = set;
    }
    ++run;
  }
  runs.push_back(run);
  return runs;
}

std::vector<int> dashLengthsOfMask(uint16_t mask) {
  if (mask == 0xFFFF) return {};
  if (mask == 0) return {0, 16};
  // The first bit a dash that follows a gap (bit 0 comes before bit 15).
  while (!((mask & 0x8000u) && !(mask & 1u))) mask = rotateLeft(mask, 1);
  int period = 16;
  for (int p = 2; p < 16; p *= 2)
    if (rotateLeft(mask, p) == mask) {
      period = p;
      break;
    }
  // Each period begins with a dash and ends with a gap, so no run crosses
  // from one period into the next: the 16 bits hold 16 / period copies of
  // the period's runs.
  std::vector<int> runs = dashRunsOfMask(mask);
  runs.resize(runs.size() * static_cast<size_t>(period) / 16);
  return runs;
}

}  // namespace kzv::style
