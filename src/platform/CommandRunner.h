#pragma once

// Runs outside programs (git, kwriteconfig, networksetup) from an
// argument vector, never through a command interpreter, each one to its end.
//
// One runner serves the whole process. Tests replace it with `set` to record
// what would have run; the replacement and `instance` are safe from any
// thread, and a runner may be called from several threads at once.

#include <memory>
#include <string>
#include <vector>

namespace kestrix {

struct CommandResult {
    // The exit status; -1 when the program could not be started or did not
    // exit normally.
    int exitCode = -1;
    // Everything the program wrote to standard output. Standard error is
    // discarded.
    std::string output;

    // The output split at line feeds, without them; no empty last line.
    std::vector<std::string> lines() const;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs argv[0], looked up in the executable search path when it names no
    // folder, with standard input empty, and waits for its end.
    virtual CommandResult run(const std::vector<std::string>& argv) = 0;

    // Whether `program` is an executable file in the search path.
    virtual bool isInstalled(const std::string& program) = 0;

    // The runner in force: the system's own unless a test set another.
    static std::shared_ptr<CommandRunner> instance();

    // Replaces the runner in force and returns the one it replaced; null puts
    // the system's own runner back.
    static std::shared_ptr<CommandRunner> set(std::shared_ptr<CommandRunner> runner);

    // Shorthand for instance()->run(argv).
    static CommandResult execute(const std::vector<std::string>& argv);
};

// The runner that really starts the programs.
class SystemCommandRunner final : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv) override;
    bool isInstalled(const std::string& program) override;
};

}  // namespace kestrix
