// Helpers shared by the record writer tests: a sink that knows how to show
// its pending bits, a stream that refuses bytes after a given count, and the
// checks every refused record must pass.
#ifndef KZV_TESTS_TEST_ENCODE_RECORDS_H
#define KZV_TESTS_TEST_ENCODE_RECORDS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzverror.h"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "yio.h"

namespace kzvtest {

using Writer = std::function<int32_t(KZVF_State*)>;

inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty()) s += ' ';
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Everything written, the pending bits completed with zeros as the next
// record's code byte (or the flush at close) completes them.
inline Bytes flushedBytes(ByteSink& sink) {
    EXPECT_EQ(KZVT_Flush(sink.state()), 0);
    return sink.bytes();
}

// Expects the last report to be MESSAGE with class CODE from MODULE.
inline void expectReportFrom(const KZVE_Context* err, int code, const char* message,
                             const char* module) {
    EXPECT_EQ(err->code, code);
    ASSERT_NE(err->description, nullptr);
    EXPECT_STREQ(err->description, message);
    ASSERT_NE(err->srcfile, nullptr);
    EXPECT_STREQ(err->srcfile, module);
    EXPECT_GT(err->srcline, 0);
}

// A byte-for-byte copy of a state, to show that a refused record changed
// nothing in it (attributes, sizes, pending byte and bit count).
struct StateSnapshot {
    explicit StateSnapshot(const KZVF_State* st) { std::memcpy(&copy, st, sizeof copy); }
    bool same(const KZVF_State* st) const { return std::memcmp(&copy, st, sizeof copy) == 0; }
    KZVF_State copy;
};

// A sink on /dev/full: the stream layer buffers 64 KiB, so after FILLER bytes
// of padding the stream takes exactly 65536 - FILLER more bytes and refuses
// the next one. bytesAccepted() tells how many of the record's bytes went in.
class FailingSink {
public:
    static constexpr size_t kBuffer = size_t{64} * 1024;

    // The record gets ACCEPTED bytes before the stream refuses one.
    explicit FailingSink(size_t accepted, uint8_t point_size = 16, uint8_t rel_point_size = 16)
        : sink_(point_size, rel_point_size, "/dev/full") {
        for (size_t i = 0; i + accepted < kBuffer; ++i) KZVT_Byte(sink_.state(), 0);
    }
    KZVF_State* state() { return sink_.state(); }
    KZVE_Context* error() { return sink_.error(); }

private:
    ByteSink sink_;
};

struct Case {
    const char* name;
    uint8_t point_size;
    uint8_t rel_point_size;
    Writer write;
    Bytes expected;  // with the pending bits completed by zeros
    uint8_t color_size = KZV_COLOR_RGB;  // in force when the record is written
};

// Runs each case on a fresh sink. Drawing records change no attribute, only
// the pending bits; ATTRIBUTES_KEPT checks that.
inline void runCases(const std::vector<Case>& cases, bool attributes_kept = true) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink sink(c.point_size, c.rel_point_size);
        KZVF_State* st = sink.state();
        st->color_size = c.color_size;
        const StateSnapshot before(st);
        ASSERT_EQ(c.write(st), 0);
        EXPECT_TRUE(sink.clear());
        if (attributes_kept) {
            StateSnapshot after(st);
            after.copy.current = before.copy.current;
            after.copy.bit = before.copy.bit;
            EXPECT_TRUE(after.same(&before.copy));
        }
        EXPECT_EQ(hex(flushedBytes(sink)), hex(c.expected));
    }
}

// Every refusal: -1, the expected report (or none for a point that does not
// fit), and neither the stream nor the state touched, not even the pending
// bit that the code byte would have completed.
struct Refusal {
    const char* name;
    uint8_t point_size;
    uint8_t rel_point_size;
    Writer write;
    int cls;              // KZV_ERR_NONE: a silent refusal
    const char* message;  // with cls
    const char* module;
    uint8_t color_size = KZV_COLOR_RGB;  // in force when the record is written
};

inline void runRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink sink(c.point_size, c.rel_point_size);
        KZVF_State* st = sink.state();
        st->color_size = c.color_size;
        ASSERT_EQ(KZVT_Bit(st, 1), 0);
        const StateSnapshot before(st);
        EXPECT_EQ(c.write(st), -1);
        EXPECT_TRUE(before.same(st));
        if (c.cls == KZV_ERR_NONE)
            EXPECT_TRUE(sink.clear());
        else
            expectReportFrom(sink.error(), c.cls, c.message, c.module);
        EXPECT_EQ(hex(flushedBytes(sink)), hex(B({0x80})));
    }
}

constexpr const char* kFn = "kzvfunction";
constexpr const char* kTy = "kzvtype";

inline void expectIoError(const KZVE_Context* err) {
    expectReportFrom(err, KZV_ERR_SYSTEM, "I/O error", "kzvtype");
}

}  // namespace kzvtest

#endif  // KZV_TESTS_TEST_ENCODE_RECORDS_H
