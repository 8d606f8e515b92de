// A KZVF_State writing to a plain scratch file, for byte-exact encoder tests.
#ifndef KZV_TESTS_ENCODE_SINK_H
#define KZV_TESTS_ENCODE_SINK_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "kzverror.h"
#include "kzvfunction.h"
#include "yio.h"

namespace kzvtest {

using Bytes = std::vector<uint8_t>;

inline std::string scratchPath(const std::string& leaf) {
    static std::atomic<int> counter{0};
    const char* dir = std::getenv("KZV_TEST_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + leaf + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

// Owns a stream, an error context and a state on it; bytes() closes the
// stream and returns everything written. Open on another path (/dev/full)
// to test failures.
class ByteSink {
public:
    explicit ByteSink(uint8_t point_size = 32, uint8_t rel_point_size = 32, const std::string& path = "")
        : path_(path.empty() ? scratchPath("kzvsink") : path), owned_(path.empty()) {
        file_ = YIO_open(path_.c_str(), YIO_WRITE, YIO_PLAIN);
        err_ = KZVE_createContext(path_.c_str());
        st_ = KZVF_CreateState(file_, err_);
        st_->point_size = point_size;
        st_->rel_point_size = rel_point_size;
    }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    ~ByteSink() {
        close();
        KZVF_DestroyState(st_);
        KZVE_destroyContext(err_);
        if (owned_) ::unlink(path_.c_str());
    }

    KZVF_State* state() { return st_; }
    KZVE_Context* error() { return err_; }

    // Closes the stream (pending bits are NOT flushed) and reads the file.
    Bytes bytes() {
        close();
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The error context is clear (a silent failure or none at all).
    bool clear() const { return err_->code == KZV_ERR_NONE && err_->description == nullptr; }

private:
    void close() {
        if (file_) {
            closeResult_ = YIO_close(file_);
            file_ = nullptr;
            st_->file = nullptr;
        }
    }
    std::string path_;
    bool owned_;
    YIO_File* file_ = nullptr;
    KZVE_Context* err_ = nullptr;
    KZVF_State* st_ = nullptr;
    int closeResult_ = 0;
};

// Expects the last report to be MESSAGE with class CODE from module kzvtype.
inline void expectReport(const KZVE_Context* err, int code, const char* message) {
    EXPECT_EQ(err->code, code);
    ASSERT_NE(err->description, nullptr);
    EXPECT_STREQ(err->description, message);
    ASSERT_NE(err->srcfile, nullptr);
    EXPECT_STREQ(err->srcfile, "kzvtype");
    EXPECT_GT(err->srcline, 0);
}

}  // namespace kzvtest

#endif  // KZV_TESTS_ENCODE_SINK_H
