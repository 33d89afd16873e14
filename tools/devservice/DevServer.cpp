/*
 * Runs the HTTPS server and takes each request from the socket to its answer. The library's routes
 * lead to handle(), which sends "/control" paths to the control API and passes the rest to
 * serve(), where a scripted override comes before the service API and the downloads. The resulting
 * Answer is logged and then turned into a response by send(). Call bind() before run(); stop() may
 * come from another thread and also wakes requests held by a scripted delay.
 */
#include "tools/devservice/DevServer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>

#include "tools/devservice/RequestBody.h"
#include "tools/devservice/TrojanUserTable.h"

namespace kestrix::devservice {
namespace {

constexpr const char* kJsonType = "application/json";

bool isLoopback(const std::string& address) {
    // rfind() with position 0 can match at the start only, which makes it a prefix test. The last
    // form is an IPv4 loopback address mapped into IPv6.
    return address.rfind("127.", 0) == 0 || address == "::1" ||
           address.rfind("::ffff:127.", 0) == 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string dumped(const nlohmann::ordered_json& value) {
    // Request bodies may hold bytes that are not UTF-8; they are echoed in
    // messages and the request log, and must not make the answer fail.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// Since api_ takes the pointer from relayUsers_.get(), relayUsers_ must be declared before api_.
// Without a database path the pointer is null, and nodes are registered without telling the
// relays.
DevServer::DevServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                     const std::string& keyText, nlohmann::json nodes,
                     std::filesystem::path downloads, const std::filesystem::path& trojanDb)
    : server_(cert.c_str(), key.c_str()),
      store_(std::move(nodes)),
      relayUsers_(trojanDb.empty() ? nullptr
                                   : std::make_unique<TrojanUserTable>(trojanDb, console_)),
      api_(store_, keyText, relayUsers_.get()),
      control_(store_, overrides_, requests_),
      downloads_(std::move(downloads)) {
    if (!server_.is_valid()) {
        throw std::runtime_error("cannot use the certificate " + cert.string() + " with key " +
                                 key.string());
    }
    // Delayed answers hold a worker each; the pool leaves room for them.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_payload_max_length(kMaxBodyBytes);
    // A kept-alive connection occupies a worker while it idles, so it is given up after one
    // second.
    server_.set_keep_alive_timeout(1);
    // Headers and body leave in separate writes; without this the body
    // waits for the client's delayed acknowledgement (about 40 ms a call).
    server_.set_tcp_nodelay(true);

    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // "[\s\S]*" rather than ".*": a decoded path may hold line breaks.
    const std::string any = R"([\s\S]*)";
    // The library sends HEAD requests to the Get handlers as well, so HEAD needs no route of its
    // own.
    server_.Get(any, handler);
    server_.Post(any, handler);
    server_.Put(any, handler);
    server_.Patch(any, handler);
    server_.Delete(any, handler);
    server_.Options(any, handler);

    // Errors the library answers by itself (an oversized body, a bad request
    // line) get a JSON body too. Our own answers always carry a content
    // type, so they pass unchanged, an empty raw body included.
    server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                      httplib::Response& response) {
        if (response.has_header("Content-Type")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string message = response.status == 413   ? "request body too large"
                                    : response.status == 400 ? "bad request"
                                                             : "HTTP error";
        response.set_content(dumped({{"code", response.status}, {"message", message}}), kJsonType);
        return httplib::Server::HandlerResponse::Handled;
    }));
}

int DevServer::bind(int port) {
    if (port == 0) {
        port = server_.bind_to_any_port("127.0.0.1");
    } else if (!server_.bind_to_port("127.0.0.1", port)) {
        // Brings a failed fixed port to the same -1 that bind_to_any_port() returns, so one check
        // serves both cases.
        port = -1;
    }
    if (port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    return port;
}

// Returns true without listening when stop() was called first.
bool DevServer::run() {
    {
        std::lock_guard lock(stopMutex_);
        if (stopping_) {
            return true;
        }
    }
    return server_.listen_after_bind();
}

void DevServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    // The flag is set under the mutex before this, so a pause() about to sleep cannot miss it.
    // Delayed workers wake now and do not hold up the shutdown until their delays have passed.
    stopSignal_.notify_all();
    server_.stop();
}

// True when the whole delay passed, false when the server is stopping. The predicate ignores
// spurious wake-ups and ends the wait at once if stop() came earlier.
bool DevServer::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, delay, [this] { return stopping_; });
}

void DevServer::handle(const httplib::Request& request, httplib::Response& response) {
    // `target` is the request line's text as sent, while `path` is decoded. Routing uses the
    // decoded form and the logs the raw one, so an encoded line break cannot split a console line.
    // Without a "?" the position is npos and substr() takes the whole target.
    const auto queryStart = request.target.find('?');
    const std::string rawPath = request.target.substr(0, queryStart);
    const std::string query =
        queryStart == std::string::npos ? "" : request.target.substr(queryStart + 1);
    const std::string& path = request.path;

    Answer answer;
    try {
        // The slash in the second test keeps a path such as "/controls" out. Dropping 8 characters
        // turns "/control/reset" into "/reset" and the bare "/control" into an empty path, which
        // matches no control endpoint.
        if (path == "/control" || startsWith(path, "/control/")) {
            if (!isLoopback(request.remote_addr)) {
                answer = Answer::error(403, "the control API answers loopback peers only", 403);
            } else {
                answer = control_.handle(request.method, path.substr(8), request.body);
            }
        } else {
            // Recorded before it is served, so requests that are delayed, dropped or fail are in
            // the log too. Control requests are left out, and a test that reads the log does not
            // find its own calls there.
            requests_.add(
                {request.method, rawPath, query, request.body, request.get_header_value("Host")});
            answer = serve(request);
        }
    } catch (const BadRequest& error) {
        answer = Answer::error(400, error.what(), 400);
    } catch (const std::exception& error) {
        answer = Answer::error(500, std::string("internal error: ") + error.what(), 500);
    }
    console_.request(request.method, rawPath, query, request.body, answer.outcome());
    send(answer, request, response);
}

Answer DevServer::serve(const httplib::Request& request) {
    const std::string& path = request.path;
    // Looked up by the full path, "/v2" included, and before any real handler, so downloads can be
    // scripted as well. An override that only delays falls through to normal handling after the
    // wait.
    if (auto scripted = overrides_.take(path)) {
        if (scripted->delay.count() > 0 && !pause(scripted->delay)) {
            Answer stopping;
            stopping.drop = true;
            return stopping;
        }
        if (scripted->drop) {
            Answer dropped;
            dropped.drop = true;
            return dropped;
        }
        if (scripted->body) {
            Answer raw;
            raw.httpStatus = scripted->httpStatus.value_or(200);
            raw.raw = scripted->body;
            return raw;
        }
        if (!scripted->delaysOnly()) {
            // Each number has its own fallback: a script with just code 403 gives 403 at HTTP 200,
            // and one with just HTTP status 500 gives code 500 at HTTP 500.
            const int status = scripted->httpStatus.value_or(200);
            return Answer::error(scripted->code.value_or(status), scripted->message, status);
        }
    }
    if (startsWith(path, "/v2/")) {
        // Dropping 3 characters keeps the slash: "/v2/user/login" becomes "/user/login".
        return api_.handle(request.method, path.substr(3), request.body);
    }
    if (request.method == "GET" || request.method == "HEAD") {
        return downloads_.handle(path);
    }
    return Answer::error(404, "not found", 404);
}

void DevServer::send(const Answer& answer, const httplib::Request& request,
                     httplib::Response& response) {
    if (answer.drop) {
        // Shutting the socket down under the library makes its write of the
        // response fail, so the peer gets the connection closed without a
        // single byte of an answer.
        if (request.ssl) {
            ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
        }
        response.status = 500;
        return;
    }
    response.status = answer.httpStatus;
    if (answer.raw) {
        response.set_content(*answer.raw, "text/html; charset=utf-8");
        return;
    }
    if (answer.file) {
        // The library calls the provider after send() has returned, so the stream must outlive
        // this function. The shared pointer also makes the lambda copyable, which std::function
        // requires and a stream by itself is not.
        auto in = std::make_shared<std::ifstream>(*answer.file, std::ios::binary);
        std::error_code error;
        // The error_code form does not throw for a missing file; handle() calls send() outside its
        // try block, so an exception here would not become a JSON answer.
        const auto size = std::filesystem::file_size(*answer.file, error);
        if (!*in || error) {
            response.status = 404;
            response.set_content(dumped({{"code", 404}, {"message", "not found"}}), kJsonType);
            return;
        }
        // The provider below reports failure when it reads nothing, so an empty file is answered
        // directly.
        if (size == 0) {
            response.set_content("", "application/octet-stream");
            return;
        }
        // Called again with the next offset until `size` bytes are sent, at most 64 KiB a time:
        // 150000 bytes go out as 65536, 65536 and 18928. If the file has shrunk meanwhile, the
        // read yields nothing and false ends the transfer.
        response.set_content_provider(
            size, "application/octet-stream",
            [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[64 * 1024];
                in->seekg(static_cast<std::streamoff>(offset));
                in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                const auto got = in->gcount();
                return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
            });
        return;
    }
    response.set_content(dumped(answer.json), kJsonType);
}

}  // namespace kestrix::devservice
