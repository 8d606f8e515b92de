// Folders for the tests: their entries and their removal. Needs nothing of
// the library, so every test program can use it.
#ifndef TEST_DIR_UTIL_H
#define TEST_DIR_UTIL_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wtest {

// Names in DIR, without "." and "..".
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

inline void removeTree(const std::string& dir) {
    for (const auto& n : listDir(dir)) {
        const std::string p = dir + "/" + n;
        struct stat sb;
        if (::lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
            removeTree(p);
        else
            ::unlink(p.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace wtest

#endif  // TEST_DIR_UTIL_H
