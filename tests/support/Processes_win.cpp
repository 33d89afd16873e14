// Outside programs for the Windows test programs: what the shared unit tests
// need (running a tool to its end; the extra environment and the time limit
// are not needed there). Tools of the build machine such as
// openssl are not Windows programs, so under Wine they are simply absent.

#include "tests/support/Processes.h"

#include "src/platform/CommandRunner.h"

namespace kestrix::test {

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>&, std::chrono::seconds) {
    const CommandResult result = SystemCommandRunner().run(argv);
    return {result.exitCode, result.output};
}

bool programExists(const std::string& name) {
    return SystemCommandRunner().isInstalled(name);
}

}  // namespace kestrix::test
