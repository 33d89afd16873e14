#include "tests/support/TestNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/Processes.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "kxping-";

// Changes why only on failure, to the command line followed by the output of the command.
bool run(const std::vector<std::string>& argv, std::string& why) {
    const RunResult result = runProgram(argv, {}, std::chrono::seconds(20));
    if (result.status != 0) {
        why = argv[0];
        for (std::size_t i = 1; i < argv.size(); ++i) {
            why += " " + argv[i];
        }
        why += ": " + result.output;
        return false;
    }
    return true;
}

// Namespaces left by a test process that died before it could remove them.
void removeAbandoned() {
    // With the error code, a missing /run/netns gives an empty loop instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        // The process id follows the last dash: kxping-c0-1234 gives 1234.
        const auto dash = name.rfind('-');
        const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + dash + 1));
        // Signal 0 delivers nothing and only checks that the process exists. ESRCH alone proves it
        // gone, since EPERM means it runs under another user. Zero and negative ids would address
        // process groups, so they are left out.
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
            runProgram({"ip", "netns", "del", name}, {}, std::chrono::seconds(20));
        }
    }
}

}  // namespace

TestNetwork::TestNetwork(std::string client, std::string hosts)
    : client_(std::move(client)), hosts_(std::move(hosts)) {}

std::unique_ptr<TestNetwork> TestNetwork::create(int hostCount, std::string& why) {
    if (!programExists("ip")) {
        why = "iproute2's ip is not installed";
        return nullptr;
    }
    removeAbandoned();
    static int serial = 0;
    // The serial keeps networks of one process apart, the process id those of parallel processes.
    // The first pair in process 1234 is kxping-c0-1234 and kxping-h0-1234.
    const std::string suffix = std::to_string(serial++) + "-" + std::to_string(::getpid());
    const std::string client = kPrefix + std::string("c") + suffix;
    const std::string hosts = kPrefix + std::string("h") + suffix;
    if (!run({"ip", "netns", "add", client}, why)) {
        return nullptr;
    }
    // From here on the destructor removes whatever was made.
    std::unique_ptr<TestNetwork> network(new TestNetwork(client, hosts));
    if (!run({"ip", "netns", "add", hosts}, why)) {
        // The hosts namespace was not made, and an empty name tells the destructor to skip it.
        network->hosts_.clear();
        return nullptr;
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", client, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
         "netns", hosts},
        {"ip", "-n", client, "addr", "add", "192.0.2.1/24", "dev", "veth0"},
        {"ip", "-n", client, "link", "set", "veth0", "up"},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", hosts, "link", "set", "veth1", "up"},
        {"ip", "-n", hosts, "link", "set", "lo", "up"},
        {"ip", "netns", "exec", hosts, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"},
    };
    for (int i = 0; i < hostCount; ++i) {
        steps.push_back({"ip", "-n", hosts, "addr", "add", host(i) + "/24", "dev", "veth1"});
    }
    for (const auto& step : steps) {
        if (!run(step, why)) {
            return nullptr;
        }
    }
    return network;
}

TestNetwork::~TestNetwork() {
    for (const std::string& name : {client_, hosts_}) {
        if (!name.empty()) {
            runProgram({"ip", "netns", "del", name}, {}, std::chrono::seconds(20));
        }
    }
}

std::string TestNetwork::host(int i) {
    // Address 1 belongs to the client, so host(0) is 192.0.2.2. Host 248 would be vacantAddress(),
    // so a network can have 248 hosts at most.
    return "192.0.2." + std::to_string(i + 2);
}

std::vector<std::string> TestNetwork::inHosts(const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped = {"ip", "netns", "exec", hosts_};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::vector<std::string> TestNetwork::inClient(const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped = {"ip", "netns", "exec", client_};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

bool TestNetwork::allowDatagramIcmpInClient() const {
    std::string why;
    return run(
        {"ip", "netns", "exec", client_, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"},
        why);
}

void TestNetwork::runInClient(const std::function<void()>& work) const {
    runIn(client_, work);
}

void TestNetwork::runInHosts(const std::function<void()>& work) const {
    runIn(hosts_, work);
}

// setns moves only the calling thread, so a new thread joins the namespace and ends there, while
// the caller stays in its own. An exception that left the thread would end the process, so it is
// carried over and thrown again after the join.
void TestNetwork::runIn(const std::string& name, const std::function<void()>& work) const {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                // Saved at once because close may overwrite errno.
                const int error = errno;
                if (fd >= 0) {
                    ::close(fd);
                }
                throw std::runtime_error("cannot join " + name + ": " + std::strerror(error));
            }
            ::close(fd);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kestrix::test
