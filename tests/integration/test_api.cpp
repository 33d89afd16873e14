/*
 * Runs the client's API calls against a local service and checks what comes of them: the request
 * the service recorded, the result returned, the error log, the file written or the configuration
 * kept. A test scripts the service with override(), makes the call and compares. The tables of
 * cases share one service and the static Settings fields, so each round first resets the service
 * and whatever an earlier round changed. Answers the client cannot use are told apart from
 * failures the service reports itself: the former become code -1, the latter come back as sent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/api/Api.h"
#include "src/api/Network.h"
#include "src/settings/Settings.h"
#include "src/settings/Startup.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/ServiceClient.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::DevService;
using test::ServiceClient;

const std::string kErrInvalid = "The network connection is not available. Please check the network";

// Reads the names in the order they were sent. That depends on Json being ordered_json here: plain
// nlohmann::json would sort them, and a change in member order would go unnoticed.
std::vector<std::string> keysOf(const std::string& bodyText) {
    std::vector<std::string> keys;
    const Json body = Json::parse(bodyText);
    for (const auto& [key, value] : body.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Counts occurrences of the needle, not lines. The two agree as long as the needle stands at most
// once in a line, as the log level marker is expected to.
std::size_t countLines(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

using ApiAgainstService = test::ServiceTest;

// `depth` arrays, each the only member of the one around it.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Values are not compared, just the address, the method and the names and order of the body's
// members. A member added, dropped or moved in a request has to be changed in this table too.
TEST_F(ApiAgainstService, EveryOperationUsesBaseUrlPlusPathAndBodyMembersInOrder) {
    Settings::setUid(7);
    struct Case {
        std::function<ApiResult()> call;
        std::string method, path;
        std::vector<std::string> members;
    };
    const std::vector<Case> cases = {
        {Api::requestRegister, "POST", "/v2/user/register",
         {"key", "uuid", "platform_id", "package_id"}},
        {Api::requestLoginByUid, "POST", "/v2/user/login",
         {"key", "uuid", "uid", "platform_id", "package_id"}},
        {[] { return Api::requestLoginByEmail("a@example.com", "pw"); }, "POST", "/v2/user/login",
         {"email", "password", "key", "uuid", "platform_id", "package_id"}},
        {Api::requestLogout, "POST", "/v2/user/logout", {"key", "uid", "uuid", "package_id"}},
        {[] { return Api::requestRegisterNode("127.0.0.2"); }, "POST", "/v2/node/register",
         {"key", "uid", "uuid", "ip"}},
        {Api::get_nodes, "POST", "/v2/node/all", {"key", "uid"}},
        {Api::get_qrcode, "GET", "/v2/user/qr_code", {}},
        {[] { return Api::login_with_code("c0de"); }, "POST", "/v2/user/qr_code_login", {"code"}},
        {[] { return Api::get_config("com.larkhaven.linux"); }, "POST", "/v2/manage/get_config",
         {"package_id"}},
        {[] { return Api::get_version_config("com.larkhaven.linux", "00:11:22:33:44:55"); },
         "POST", "/v2/manage/version", {"package_id", "uuid"}},
    };
    for (const auto& c : cases) {
        // Forgets the previous case's request, so that the single one expected below belongs to
        // this call.
        service->reset();
        const ApiResult result = c.call();
        EXPECT_TRUE(result.contains("code")) << c.path;
        const auto requests = service->requests();
        // Has to be an ASSERT: the next line takes the first element, which an empty record does
        // not have.
        ASSERT_EQ(requests.size(), 1u) << c.path;
        const auto& request = requests[0];
        EXPECT_EQ(request["method"], c.method);
        EXPECT_EQ(request["path"], c.path);
        EXPECT_EQ(request["query"], "") << c.path;
        EXPECT_EQ(request["host"], "api.kestrix.localhost:" + std::to_string(service->port()));
        if (c.method == "POST") {
            EXPECT_EQ(keysOf(request["body"].get<std::string>()), c.members) << c.path;
        }
    }
    EXPECT_EQ(Api::url(ApiType::kAPITypeUserLogin), service->baseApi() + "/user/login");
}

// The HTTP status does not decide the result. An answer with status 500 and a readable JSON body
// reaches the caller unchanged, while an HTML page with status 502, in the next test, gives code
// -1.
TEST_F(ApiAgainstService, ServiceFailureWithJsonBodyIsReturnedAsParsedWhateverTheStatus) {
    service->override({{"path", "/v2/node/all"}, {"code", 500}, {"message", "maintenance"},
                       {"http_status", 500}});
    const ApiResult result = Api::get_nodes();
    EXPECT_EQ(result, (Json{{"code", 500}, {"message", "maintenance"}}));
}

TEST_F(ApiAgainstService, LocalFailuresGiveErrInvalidAndOneMaskedErrorLine) {
    // Holds a second certificate authority for the last case. It lives to the end of the test
    // because that case points the client at its ca.pem.
    test::TempDir otherAuthority;
    ASSERT_EQ(test::runProgram({std::string(test::paths::sourceDir) + "/scripts/dev-certs",
                                otherAuthority.path().string()})
                  .status,
              0);
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const auto base = Settings::deploy.base_api;
    const auto bundle = Settings::CA_BUNDLE_PATH;
    const std::vector<Case> cases = {
        {"html page",
         [] {
             service->override({{"path", "/v2/user/login"}, {"http_status", 502},
                                {"body", "<html><body>Bad gateway</body></html>"}});
         }},
        {"empty body", [] { service->override({{"path", "/v2/user/login"}, {"body", ""}}); }},
        // Well-formed, but nested deeper than any answer may be: one level
        // too many, and a hundred thousand levels.
        {"answer nested 65 deep",
         [] {
             // The object is level 1 and nested(64) adds 64 more, which makes 65.
             service->override({{"path", "/v2/user/login"},
                                {"body", "{\"code\": 200, \"data\": " + nested(64) + "}"}});
         }},
        {"answer nested a hundred thousand deep",
         [] { service->override({{"path", "/v2/user/login"}, {"body", nested(100000)}}); }},
        {"dropped connection",
         [] { service->override({{"path", "/v2/user/login"}, {"drop", true}}); }},
        {"refused connection", [] { Settings::deploy.base_api = "https://api.kestrix.localhost:1/v2"; }},
        {"certificate of another authority",
         [&] { Settings::CA_BUNDLE_PATH = otherAuthority.path() / "ca.pem"; }},
    };
    for (const auto& c : cases) {
        service->reset();
        // Undoes the previous case before arranging the next; after arrange() it would wipe out
        // the closed port or the foreign bundle just set.
        Settings::deploy.base_api = base;
        Settings::CA_BUNDLE_PATH = bundle;
        c.arrange();
        // Built after arrange(), since the refused connection case changes the base address that
        // the log line quotes.
        const std::string errorLine =
            " - ERROR: Network post url=" + Settings::deploy.base_api + "/user/login; data=";
        // The log keeps growing from case to case, so the checks compare counts from before and
        // after the call.
        const auto before = countLines(client->log(), " - ERROR: ");
        const auto beforeLine = countLines(client->log(), errorLine);

        const ApiResult result = Api::requestLoginByEmail("user@example.com", "s3cret-pass");
        EXPECT_EQ(result, (Json{{"code", -1}, {"message", kErrInvalid}})) << c.name;
        const std::string log = client->log();
        // Together the two counts show that one error was logged and that it is the expected one,
        // not a second line beside it.
        EXPECT_EQ(countLines(log, " - ERROR: "), before + 1) << c.name << "\n" << log;
        EXPECT_EQ(countLines(log, errorLine), beforeLine + 1) << c.name;
        EXPECT_NE(log.find(R"("password":"******")"), std::string::npos) << c.name;
        EXPECT_NE(log.find("user@example.com"), std::string::npos);
        EXPECT_EQ(log.find("s3cret-pass"), std::string::npos) << c.name;
        EXPECT_EQ(log.find(Settings::encrypt_key), std::string::npos) << c.name;
    }
    Settings::deploy.base_api = base;
    Settings::CA_BUNDLE_PATH = bundle;
}

TEST_F(ApiAgainstService, ServiceDomainIsReachedDirectlyWhateverProxyTheEnvironmentNames) {
    test::EnvGuard env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) {
        env.set(name, "http://127.0.0.1:9");  // nothing listens there
    }
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", "intranet.example");
    // Shows first that the proxy settings take effect. Without this failure, the success below
    // would prove nothing about the exemption.
    EXPECT_EQ(resultCode(Api::requestRegister()), -1) << "the closed proxy is in the way";

    // Names the parent domain while the service is reached as api.kestrix.localhost, so the
    // exemption must cover names below it. The entry already in NO_PROXY must survive, which the
    // last check looks for.
    exemptFromProxy("kestrix.localhost");
    EXPECT_EQ(resultCode(Api::requestRegister()), 200);
    EXPECT_NE(std::string(std::getenv("NO_PROXY")).find("intranet.example"), std::string::npos);
}

TEST_F(ApiAgainstService, DownloadStreamsTheFileAndLeavesItAloneOnAnErrorStatus) {
    test::TempDir target;
    const auto file = target.path() / "KestrixInstaller.bin";
    std::string installer(300 * 1024, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) {
        // The pattern runs 0, 31, 62 and so on up to 248, then 28, and repeats after 251 bytes. As
        // 251 does not divide the usual power-of-two buffer sizes, a lost or swapped block changes
        // the content. The zero bytes would expose handling as a C string.
        installer[i] = static_cast<char>(i * 31 % 251);
    }
    test::writeFile(service->downloads() / "KestrixInstaller.bin", installer);
    test::writeFile(service->downloads() / "empty.bin", "");

    EXPECT_EQ(Api::download(service->htmlApi() + "KestrixInstaller.bin", file.string()),
              (Json{{"code", 200}, {"message", "OK"}}));
    EXPECT_EQ(test::readFile(file), installer);

    // Gives the failed downloads something to destroy: opening the target before the status is
    // known would empty it. Both 403 and a missing file are reported as 404.
    test::writeFile(file, "previous download");
    service->override({{"path", "/KestrixInstaller.bin"}, {"http_status", 403}, {"body", "no"}});
    EXPECT_EQ(Api::download(service->htmlApi() + "KestrixInstaller.bin", file.string()),
              (Json{{"code", 404}, {"message", "not found"}}));
    EXPECT_EQ(Api::download(service->htmlApi() + "missing.bin", file.string()),
              (Json{{"code", 404}, {"message", "not found"}}));
    EXPECT_EQ(test::readFile(file), "previous download");

    // An empty body is still a success and must leave a file, which code that creates it on the
    // first block received would not do.
    const auto empty = target.path() / "empty.bin";
    EXPECT_EQ(Api::download(service->htmlApi() + "empty.bin", empty.string()),
              (Json{{"code", 200}, {"message", "OK"}}));
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);

    // Unlike the requests above, a download that cannot connect throws instead of returning code
    // -1, so callers need a handler.
    EXPECT_THROW(Api::download("https://download.kestrix.localhost:1/x.bin", file.string()),
                 std::exception);
}

TEST_F(ApiAgainstService, GlobalConfigurationIsKeptOnlyFromJsonText) {
    struct Case {
        std::string body;
        nlohmann::json expected;
    };
    // The configuration is JSON text inside a string, so it is parsed a second time; an object in
    // its place is not taken. In the nested case the outer answer is shallow, and the 65 levels
    // appear in that second reading.
    const Case cases[] = {
        {R"({"code": 200, "data": "{\"notice\": \"hello\"}"})", {{"notice", "hello"}}},
        {R"({"code": 200, "data": {"notice": "object"}})", nlohmann::json::object()},
        {R"({"code": 200, "data": "not json"})", nlohmann::json::object()},
        {Json{{"code", 200}, {"data", "{\"notice\": " + nested(64) + "}"}}.dump(),
         nlohmann::json::object()},
        {R"({"code": 500, "message": "down"})", nlohmann::json::object()},
        {R"(<html></html>)", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        service->reset();
        // Clears what the first case stored; otherwise its notice would still be there when the
        // later cases expect an empty object.
        Settings::GLOB_CONFIG = nlohmann::json::object();
        service->override({{"path", "/v2/manage/get_config"}, {"body", c.body}});
        Settings::setup_global_config(Settings::package_id);
        EXPECT_EQ(Settings::GLOB_CONFIG, c.expected) << c.body;
    }
}

}  // namespace
}  // namespace kestrix
