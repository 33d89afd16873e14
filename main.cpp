#include <iostream>
#include <string>
#include <vector>

#include "src/app/run.h"
#include "src/guardian/Guardian.h"
#include "src/settings/CommandLine.h"

int main(int argc, char** argv) {
    using kestrix::CommandLine;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto line = CommandLine::read(kestrix::platform::currentOs(), arguments);
    if (line.action == CommandLine::Action::Guard) {
        const int status = kestrix::Guardian::run(arguments);
        if (status != kestrix::Guardian::kNotAGuardian) {
            kestrix::endProcess(status);
        }
        // Not started by a client: as any unknown option.
        line.action = CommandLine::Action::Misuse;
        line.problem = "unknown option " + arguments.front();
    }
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
        case CommandLine::Action::Guard:
            break;
    }
    kestrix::endProcess(kestrix::run());
}
