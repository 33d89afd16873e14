#pragma once

// Linux and macOS: the part of a child's watch that both share.

#include "src/platform/Process.h"

namespace kestrix {

class Process::Watcher {
public:
    static std::shared_ptr<Process> make(ProcessId pid, ExitHandler onExit, LineHandler onLine);

    // Reads `output` and `error` (the read ends of the child's pipes, ours to
    // close) on a thread of its own until the child has ended, then collects
    // it and finishes `process`. `exitFd`, when not -1, becomes readable as
    // soon as the child has ended, so a descendant that still holds the pipes
    // cannot hide the end; it is closed too.
    static void watch(std::shared_ptr<Process> process, int output, int error, int exitFd);
};

}  // namespace kestrix
