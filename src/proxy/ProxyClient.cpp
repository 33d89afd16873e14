/*
 * Forwards open and close to one platform setter, which both share from its first use until reset
 * drops it. A failed open reaches the caller as an exception, while a failed close ends in the
 * log.
 */
#include "src/proxy/ProxyClient.h"

#include "src/log/Log.h"
#include "src/proxy/ProxyFactory.h"

namespace kestrix {

const std::string ProxyClient::write_list =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;"
    "*.baidu.*;*.qq.*;*.sina.*;*.sohu.*;*.163.*;*.ifeng.*;*.xinhuanet.*;*.people.*;*.cctv.*;"
    "*.chinanews.*;*.toutiao.*;*.youku.*;*.iqiyi.*;*.bilibili.*;*.douyin.*";

Proxy* ProxyClient::getProxy() {
    if (!proxy) {
        proxy = ProxyFactory::createProxy();
    }
    return proxy.get();
}

void ProxyClient::open(const std::string& host, int port) {
    if (Proxy* setter = getProxy()) {
        setter->open(host, port, write_list);
    }
}

void ProxyClient::close() {
    // Start-up runs this outside any guard: nothing may escape.
    try {
        // getProxy sits inside the try as well, because creating the setter can throw, not just
        // closing it.
        if (Proxy* setter = getProxy()) {
            setter->close();
        }
    } catch (const std::exception& e) {
        LOG_ERROR("ProxyClient.close error=" + std::string(e.what()));
    }
}

void ProxyClient::reset() {
    proxy.reset();
}

}  // namespace kestrix
