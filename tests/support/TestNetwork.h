#pragma once

// A private network for tests (the pinger; the core after a change of its
// network): two network namespaces joined by a veth pair. The client
// namespace holds 192.0.2.1/24 and its own loopback;
// the hosts namespace holds the test hosts 192.0.2.2 upwards, with the
// kernel's echo answers switched off so that only a user-space responder
// answers. Nothing is added to the namespace the tests run in, and both
// namespaces (with the veth pair) go when the object goes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrix::test {

class TestNetwork {
public:
    // Nothing when namespaces cannot be made here (no root or CAP_SYS_ADMIN,
    // no iproute2); `why` then says what failed.
    static std::unique_ptr<TestNetwork> create(int hostCount, std::string& why);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // Test host i, counted from 0: 192.0.2.(i + 2).
    static std::string host(int i);
    // An address in the hosts' subnet that no host holds: nothing answers it.
    static std::string vacantAddress() { return "192.0.2.250"; }

    // `argv` run inside the hosts (or client) namespace.
    std::vector<std::string> inHosts(const std::vector<std::string>& argv) const;
    std::vector<std::string> inClient(const std::vector<std::string>& argv) const;
    // Lets every group open unprivileged ICMP sockets in the client namespace.
    bool allowDatagramIcmpInClient() const;

    // Runs `work` on a thread that has joined the client (or hosts)
    // namespace and waits for it; rethrows what it throws. Sockets made by
    // `work` belong to that namespace.
    void runInClient(const std::function<void()>& work) const;
    void runInHosts(const std::function<void()>& work) const;

private:
    TestNetwork(std::string client, std::string hosts);
    void runIn(const std::string& name, const std::function<void()>& work) const;

    std::string client_;
    std::string hosts_;
};

}  // namespace kestrix::test
