// An encoder state on a plain scratch file in $TMPDIR, removed afterwards,
// for the benchmarks of the value encoders and the record writers.
#ifndef KZV_BENCH_SINK_H
#define KZV_BENCH_SINK_H

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "kzverror.h"
#include "kzvfunction.h"
#include "yio.h"

namespace kzvbench {

inline std::string scratchName(const char* leaf) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + leaf + "_" +
           std::to_string(::getpid()) + ".bin";
}

class Sink {
public:
    explicit Sink(const char* leaf) : name_(scratchName(leaf)) {
        file_ = YIO_open(name_.c_str(), YIO_WRITE, YIO_PLAIN);
        err_ = KZVE_createContext(name_.c_str());
        if (file_ != nullptr && err_ != nullptr) st_ = KZVF_CreateState(file_, err_);
        if (st_ != nullptr) st_->point_size = 32;
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() {
        KZVF_DestroyState(st_);
        YIO_close(file_);
        KZVE_destroyContext(err_);
        ::unlink(name_.c_str());
    }
    KZVF_State* state() const { return st_; }
    bool ok() const { return st_ != nullptr; }

private:
    std::string name_;
    YIO_File* file_ = nullptr;
    KZVE_Context* err_ = nullptr;
    KZVF_State* st_ = nullptr;
};

}  // namespace kzvbench

#endif  // KZV_BENCH_SINK_H
