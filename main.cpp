#include <iostream>
#include <string>
#include <vector>

#include "src/app/run.h"
#include "src/settings/CommandLine.h"

int main(int argc, char** argv) {
    using kestrix::CommandLine;
    const auto line = CommandLine::read(kestrix::platform::currentOs(),
                                        std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::PrintVersion:
            std::cout << "Kestrix " KESTRIX_VERSION "\n";
            return 0;
        case CommandLine::Action::PrintHelp:
            std::cout << CommandLine::kUsage << CommandLine::kHelp;
            return 0;
        case CommandLine::Action::Misuse:
            std::cerr << "kestrix-client: " << line.problem << "\n" << CommandLine::kUsage;
            return 2;
        case CommandLine::Action::Run:
            break;
    }
    kestrix::endProcess(kestrix::run());
}
