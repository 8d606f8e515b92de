// Writes a small KZV file through the installed library from C++, with the
// header-only interface kzv.hpp, and checks that the headers and the library
// agree on the version.
#include <kzvwriter/kzv.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "consumer_cpp.kzv";
    if (kzv::version() != KZV_VERSION_STRING) {
        std::fprintf(stderr, "consumer_cpp: headers are %s, library is %s\n", KZV_VERSION_STRING,
                     kzv::version().data());
        return 1;
    }
    try {
        kzv::File out(path, kzv::Options().world(0, 10, 0, 10).compression(false));
        out.begin_layer("roads");
        const kzv::Point road[] = {{1, 1}, {4, 2}, {9, 8}};
        out.polyline(road);
        out.set_text_color(kzv::rgb(0x20, 0x40, 0x80));
        out.text({5, 5}, "hello");
        out.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer_cpp: %s\n", e.what());
        return 1;
    }
    std::printf("consumer_cpp: wrote %s\n", path);
    return 0;
}
