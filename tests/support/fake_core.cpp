// A stand-in for the proxy core in process tests, built as "kestrix". It
// writes its arguments, one a line, to the file that KESTRIX_FAKE_CORE_ARGS
// names (when set). Then, as KESTRIX_FAKE_CORE_MODE says:
//   (unset)       writes "ready" on standard output and waits to be killed;
//   silent        never says it is ready, and waits;
//   fail          writes KESTRIX_FAKE_CORE_LINE on standard error, exits 1;
//   end-after=MS  says it is ready, writes a log line on standard error, and
//                 MS milliseconds later writes KESTRIX_FAKE_CORE_LINE there
//                 and exits 1.
// With KESTRIX_FAKE_CORE_ONCE naming a file, the mode applies only to the
// first run that finds no such file (it creates it); later runs take the
// default.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void say(FILE* stream, const std::string& line) {
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

[[noreturn]] void waitToBeKilled() {
    for (;;) {
        pause();
    }
}

}  // namespace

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
    std::string mode = env("KESTRIX_FAKE_CORE_MODE");
    if (const std::string once = env("KESTRIX_FAKE_CORE_ONCE"); !once.empty()) {
        if (std::ifstream(once).good()) {
            mode.clear();
        } else {
            std::ofstream(once) << "ran\n";
        }
    }
    const std::string line = env("KESTRIX_FAKE_CORE_LINE");

    if (mode == "silent") {
        waitToBeKilled();
    }
    if (mode == "fail") {
        say(stderr, line);
        return 1;
    }
    say(stdout, "ready");
    if (mode.rfind("end-after=", 0) == 0) {
        say(stderr, "serving 127.0.0.1:10802");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(mode.substr(10))));
        say(stderr, line);
        return 1;
    }
    waitToBeKilled();
}
