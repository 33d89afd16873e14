#pragma once

// A command runner for tests: records every argument vector instead of
// running it, and answers from a script.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/platform/CommandRunner.h"

namespace kestrix::test {

using Argv = std::vector<std::string>;

class RecordingRunner final : public CommandRunner {
public:
    // Later calls whose argument vector starts with `prefix` get `result`; the
    // rule given last wins. Calls that match no rule get exit code 0 and no
    // output.
    void answer(Argv prefix, CommandResult result);
    // `isInstalled` is true for these programs only.
    void install(const std::string& program);

    Argv::size_type count() const;
    std::vector<Argv> calls() const;
    // The calls of one program, in order.
    std::vector<Argv> callsOf(const std::string& program) const;
    void clear();

    CommandResult run(const Argv& argv) override;
    bool isInstalled(const std::string& program) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Argv, CommandResult>> rules_;
    std::set<std::string> installed_;
    std::vector<Argv> calls_;
};

// Puts `runner` in force for the life of the object, then the previous one.
class RunnerScope {
public:
    explicit RunnerScope(std::shared_ptr<CommandRunner> runner)
        : previous_(CommandRunner::set(std::move(runner))) {}
    ~RunnerScope() { CommandRunner::set(previous_); }
    RunnerScope(const RunnerScope&) = delete;
    RunnerScope& operator=(const RunnerScope&) = delete;

private:
    std::shared_ptr<CommandRunner> previous_;
};

}  // namespace kestrix::test
