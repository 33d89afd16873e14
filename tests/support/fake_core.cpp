// A stand-in for the proxy core in process tests, built as "kestrix". It
// writes its arguments, one a line, to the file that KESTRIX_FAKE_CORE_ARGS
// names (when set), then waits until it is killed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (const char* file = std::getenv("KESTRIX_FAKE_CORE_ARGS")) {
        const std::string temp = std::string(file) + ".part";
        {
            std::ofstream out(temp, std::ios::trunc);
            for (int n = 0; n < argc; ++n) {
                out << argv[n] << '\n';
            }
        }
        // Whole or not at all, for a test that polls the file.
        std::rename(temp.c_str(), file);
    }
    for (;;) {
        pause();
    }
}
