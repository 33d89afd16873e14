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
// default. With KESTRIX_FAKE_CORE_SAY naming a file, each run that says it
// is ready takes that file's first line away and, after "ready", writes
// each ';'-separated part of it on standard output, where a part
// "sleep=MS" waits MS milliseconds instead (a script of lines, one run a
// line, for the relay's health: "relay up;sleep=200;relay down
// unreachable").

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The first line of the script, taken out of it.
std::string takeFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    std::stringstream rest;
    rest << in.rdbuf();
    in.close();
    const std::string temp = file + ".part";
    std::ofstream(temp, std::ios::trunc) << rest.str();
    std::rename(temp.c_str(), file.c_str());
    return first;
}

void sayScript(const std::string& line) {
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, ';');) {
        if (part.rfind("sleep=", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(part.substr(6))));
        } else if (!part.empty()) {
            say(stdout, part);
        }
    }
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
    if (const std::string script = env("KESTRIX_FAKE_CORE_SAY"); !script.empty()) {
        sayScript(takeFirstLine(script));
    }
    if (mode.rfind("end-after=", 0) == 0) {
        say(stderr, "serving 127.0.0.1:10802");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(mode.substr(10))));
        say(stderr, line);
        return 1;
    }
    waitToBeKilled();
}
