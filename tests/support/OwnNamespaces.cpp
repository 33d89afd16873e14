// Linked into the test programs that run a proxy core or a client: before
// main, the program moves into namespaces of its own, so that it can run
// beside any other test.
//
// - Processes: a client's core sweep ends every process of this user that
//   runs its core's file, which the tests beside it run too. In a process
//   namespace of its own, with its own /proc, it lists the test's processes
//   only.
// - Network: a client's core always listens on 127.0.0.1:10802. In a network
//   namespace of its own (its loopback up), that port is the test's alone.
//
// The program's first process stays outside and waits; a second is the
// namespace's first process, which adopts whatever is left without a parent
// and reaps it (as init does outside, so that an ended core leaves no
// zombie that a sweep would see); a third runs the tests. When the tests
// end, everything else in the namespace ends with them, and the first
// process exits as they did. When the first process is killed (a test's
// time limit), the rest are killed too.
//
// Namespaces need root. Without them the program runs as it is, and says so.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tests/support/OwnNamespaces.h"

namespace {

pid_t forwardTo = 0;
bool ownNamespaces = false;

void forward(int signal) {
    if (forwardTo > 0) {
        ::kill(forwardTo, signal);
    }
}

// Waits for `child`; the exit status to pass on, or the signal that ended it
// as 128 + its number. With `reapAll`, also reaps every other process that
// ends meanwhile.
int waitFor(pid_t child, bool reapAll) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(reapAll ? -1 : child, &status, 0);
        if (ended < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("waitpid");
            return 125;
        }
        if (ended != child) {
            continue;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

// Passes the status on; a signal ends this process the same way, so that
// CTest reports it as such.
[[noreturn]] void endAs(int status) {
    if (status > 128 && status < 128 + NSIG) {
        ::signal(status - 128, SIG_DFL);
        ::raise(status - 128);
    }
    ::_exit(status);
}

void forwardTermination(pid_t child) {
    forwardTo = child;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::signal(signal, forward);
    }
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tests: %s: %s\n", what, std::strerror(errno));
    ::_exit(125);
}

void loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        fail("cannot read the loopback interface");
    }
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        fail("cannot bring the loopback interface up");
    }
    ::close(fd);
}

__attribute__((constructor)) void runInNamespacesOfItsOwn() {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        std::fprintf(stderr,
                     "tests: no namespaces of their own (%s): these tests may end the proxy "
                     "cores of other tests running beside them\n",
                     std::strerror(errno));
        return;
    }
    std::fflush(nullptr);
    const pid_t init = ::fork();
    if (init < 0) {
        fail("fork");
    }
    if (init > 0) {
        forwardTermination(init);
        endAs(waitFor(init, false));
    }

    // The namespace's first process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail("cannot follow the first process");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make the mounts private");
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        fail("cannot mount /proc");
    }
    loopbackUp();
    const pid_t tests = ::fork();
    if (tests < 0) {
        fail("fork");
    }
    if (tests > 0) {
        forwardTermination(tests);
        ::_exit(waitFor(tests, true));
    }
    // The tests, on into main.
    ownNamespaces = true;
}

}  // namespace

bool kestrix::test::inNamespacesOfOurOwn() {
    return ownNamespaces;
}
