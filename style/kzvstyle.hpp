// kzvstyle.hpp - the drawing-attribute conversions that every front end of the
// library shares: "#RRGGBB"/"#RRGGBBAA" colours, and dash lengths to the
// format's 16-bit dash pattern and back.
//
// The dash pattern is 16 bits, the most significant first, repeated along the
// line: a set bit draws, a clear bit leaves a gap. Every reader draws each bit
// dashBitLength() long, so a caller that knows that length passes it as
// `unit` and gets the lengths back, not only their proportions.
#ifndef KZVSTYLE_HPP
#define KZVSTYLE_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kzv::style {

// "#RRGGBB" to 0xRRGGBB and "#RRGGBBAA" to 0xRRGGBBAA (hexadecimal digits of
// either case, nothing before or after); nullopt for anything else. When
// `has_alpha` is given it is set to whether the text had the two alpha digits.
std::optional<uint32_t> parseHexColor(std::string_view text, bool* has_alpha = nullptr);
// "#RRGGBB" only, to 0xRRGGBB.
std::optional<uint32_t> parseHexRgb(std::string_view text);

// The length of one bit of a dash pattern, in file units, for a line of
// `line_width` file units in a file whose box has `box_side` file units on
// its larger side: one line width, the width at least one file unit, and no
// less than 1/256 of the box's larger side, so that a hairline shows its
// pattern. The one rule of the SVG renderer, the OGR driver's reading and
// writing and the matplotlib backend. A width or side that is not a positive
// finite number counts as 0.
double dashBitLength(double line_width, double box_side);

// The pattern of the alternating dash and gap lengths `lengths` (dash first;
// an odd count is repeated once, so that dashes and gaps alternate), each bit
// `unit` long, in the lengths' own unit:
// - every length is rounded to a whole number of bits, at least one bit (a
//   dash of length 0, a dot, becomes one bit);
// - the pattern's period must divide 16, so that it repeats without a seam:
//   when the rounded lengths sum to 2, 4, 8 or 16 bits they are kept as they
//   are; otherwise they are scaled to the period among 2, 4, 8 and 16 (at
//   least one bit per length) nearest to their sum by ratio (the longer on a
//   tie), the bits given by largest remainders;
// - lengths over 16 bits in all are spread over the 16 bits by proportion,
//   and so are lengths given without a valid unit (`unit` not a positive
//   finite number): only their proportions are known;
// - more than 16 lengths keep the first 16.
// No lengths, lengths that sum to 0 and any negative or non-finite length
// give 0xFFFF (a solid line), as they do in SVG.
uint16_t dashMaskFromLengths(std::span<const double> lengths, double unit);

// The pattern that holds the alternating dash and gap lengths `lengths`
// (dash first; an odd count repeated once) and the pattern's `offset` (how
// far into the pattern a line starts) exactly, each bit `unit` long: every
// length a whole number of bits (at least one) and the offset a whole number
// of bits, each to within 1/100 of a bit, and the lengths summing to a period
// that divides 16 bits. The mask of dashMaskFromLengths, rotated left by the
// offset in bits, so that the line starts where the offset says. nullopt for
// lengths the mask cannot hold so (a dot of length 0, lengths between whole
// bits, a period of 3 or 12 bits, more than 16 bits, a `unit` or length that
// is not a positive finite number): such a pattern has to be drawn as its
// dashes.
std::optional<uint16_t> dashMaskExact(std::span<const double> lengths, double unit, double offset = 0.0);

// The alternating dash and gap lengths of all 16 bits of `mask` in bits, as
// they are drawn from the most significant bit: dash first, so a pattern that
// begins with a gap begins with a dash of 0 (0x0FFF is {0, 4, 12}); 0xFFFF
// is {16}, 0 is {0, 16}. The runs as they are, phase and repetitions kept;
// dashLengthsOfMask gives the shortest lengths that repeat to the pattern.
std::vector<int> dashRunsOfMask(uint16_t mask);

// The alternating dash and gap lengths of `mask` in bits, dash first, over one
// period of the pattern (the smallest that repeats it: 0xF0F0 is {4, 4}). The
// lengths start at the pattern's first dash, that is the first set bit after
// a clear one (0x0FF0 is {8, 8}), so that they map back with a unit of 1 to
// the same pattern or to the same pattern shifted. 0xFFFF (solid) gives no
// lengths; 0 (nothing drawn) gives {0, 16}.
std::vector<int> dashLengthsOfMask(uint16_t mask);

}  // namespace kzv::style

#endif  // KZVSTYLE_HPP
