// A stand-in for an outside program (put first in PATH under the name of the
// real one). Appends its arguments, tab-separated, as one line to the file
// that FAKE_TOOL_LOG names, prints FAKE_TOOL_OUTPUT and exits with 0.

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (const char* log = std::getenv("FAKE_TOOL_LOG")) {
        std::ofstream out(log, std::ios::app);
        for (int n = 1; n < argc; ++n) {
            out << (n > 1 ? "\t" : "") << argv[n];
        }
        out << '\n';
    }
    if (const char* output = std::getenv("FAKE_TOOL_OUTPUT")) {
        std::cout << output;
    }
    return 0;
}
