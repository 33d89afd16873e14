/*
 * Reads one proxy request head and, for a plain http request, writes the head to send on. parse()
 * keeps nothing between calls: while the result is Incomplete, the caller passes all bytes from
 * the start again, with more at the end. The head is cut into lines and checked as a whole before
 * CONNECT and forwarded requests part ways. The helpers work on views into the caller's bytes,
 * while the rewritten head is a string of its own. Doubtful input becomes a Bad result with a
 * status and text, which fit errorAnswer().
 */
#include "core/HttpProxyRequest.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace kestrix::core {
namespace {

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// `prefix` must be in lower case already, as only `text` is folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// The head's end: the index after the blank line, or npos.
std::size_t headEnd(std::string_view bytes) {
    const auto crlf = bytes.find("\r\n\r\n");
    const auto lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::string_view::npos;
    }
    // npos is the largest value, so the comparison also picks the right ending when just one was
    // found. Otherwise the earlier one wins, and the 4 or 2 added steps over the ending itself.
    return crlf < lf ? crlf + 4 : lf + 2;
}

std::vector<std::string_view> lines(std::string_view head) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < head.size()) {
        auto end = head.find('\n', at);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        auto line = head.substr(at, end - at);
        // Only one CR is removed; a second one stays in the line, where parse() refuses it.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        result.push_back(line);
        at = end + 1;
    }
    // The blank line that ends the head is dropped, so a head of nothing but line ends gives an
    // empty list.
    while (!result.empty() && result.back().empty()) {
        result.pop_back();
    }
    return result;
}

// `token` must be in lower case. Items are compared whole, so "keep-alive, Upgrade" holds
// "upgrade" but "upgrades" does not.
bool hasToken(std::string_view list, std::string_view token) {
    std::size_t at = 0;
    while (at <= list.size()) {
        const auto end = std::min(list.find(',', at), list.size());
        auto item = list.substr(at, end - at);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string_view::npos ? std::string_view()
                                               : item.substr(first, last - first + 1);
        if (lower(item) == token) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Digits only, possibly repeated as a list of equal values ("5, 5").
std::optional<std::uint64_t> parseContentLength(std::string_view value) {
    std::optional<std::uint64_t> result;
    std::size_t at = 0;
    // With <= an empty value, or the empty item after a final comma, is still looked at, and then
    // refused: "5," is malformed, not 5.
    while (at <= value.size()) {
        const auto end = std::min(value.find(',', at), value.size());
        auto item = value.substr(at, end - at);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first == std::string_view::npos) {
            return std::nullopt;
        }
        item = item.substr(first, last - first + 1);
        std::uint64_t number = 0;
        const auto [stop, error] = std::from_chars(item.data(), item.data() + item.size(), number);
        // from_chars reports a number beyond 64 bits as an error, and stops early at a stray
        // character as in "5x". Values that differ, as in "5, 6", are refused because they leave
        // the body's length open.
        if (error != std::errc() || stop != item.data() + item.size() ||
            !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (result && *result != number)) {
            return std::nullopt;
        }
        result = number;
        at = end + 1;
    }
    return result;
}

// Only the last coding counts, since it is the outermost: "gzip, chunked" passes, "chunked, gzip"
// does not.
bool endsWithChunked(std::string_view codings) {
    const auto comma = codings.rfind(',');
    auto last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
    const auto first = last.find_first_not_of(" \t");
    const auto end = last.find_last_not_of(" \t");
    return first != std::string_view::npos && lower(last.substr(first, end - first + 1)) == "chunked";
}

}  // namespace

HttpProxyRequest HttpProxyRequest::parse(std::string_view bytes) {
    HttpProxyRequest request;
    // Marks the request Bad and returns a copy. `consumed` stays 0, as it is set only on success.
    const auto bad = [&](int status, std::string text) {
        request.state = State::Bad;
        request.failureStatus = status;
        request.failureText = std::move(text);
        return request;
    };
    const std::size_t end = headEnd(bytes);
    // Without an end the head is merely incomplete, until more than kMaxHeadBytes have arrived.
    // That bound keeps a client from making the caller buffer without limit; a complete head that
    // is too long gets the same answer.
    if (end == std::string_view::npos || end > kMaxHeadBytes) {
        if (bytes.size() > kMaxHeadBytes || end != std::string_view::npos) {
            return bad(431, "the request head is too large");
        }
        return request;
    }
    const auto headLines = lines(bytes.substr(0, end));
    if (headLines.empty()) {
        return bad(400, "no request line");
    }
    // A CR or NUL inside a line could end it early for the origin.
    for (const auto line : headLines) {
        // The length 2 is given because a plain literal would end at its NUL, leaving only the CR
        // to be searched for.
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
            return bad(400, "malformed request head");
        }
    }
    const std::string_view requestLine = headLines.front();
    const auto space1 = requestLine.find(' ');
    const auto space2 = requestLine.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
    // Exactly two spaces are allowed, so method, URI and version can be split in one way only.
    if (space1 == std::string_view::npos || space2 == std::string_view::npos ||
        requestLine.find(' ', space2 + 1) != std::string_view::npos) {
        return bad(400, "malformed request line");
    }
    const auto method = requestLine.substr(0, space1);
    const auto uri = requestLine.substr(space1 + 1, space2 - space1 - 1);
    const auto version = requestLine.substr(space2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar) ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return bad(400, "malformed request line");
    }

    struct Header {
        std::string_view name;
        std::string_view value;
    };
    std::vector<Header> headers;
    for (std::size_t i = 1; i < headLines.size(); ++i) {
        const auto line = headLines[i];
        // A line that starts with a blank continues the header before it
        // (obsolete line folding); origins disagree on what it means.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            return bad(400, "folded header lines are not accepted");
        }
        // Testing every character before the colon also refuses a blank there, as in "Host : a",
        // which servers may read differently.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(line.begin(), line.begin() + colon, isTokenChar)) {
            return bad(400, "malformed header line");
        }
        auto value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        headers.push_back({line.substr(0, colon), value});
    }

    // A tunnel needs just its target, so the headers, though checked above, are not used. No
    // default port is given, as CONNECT has to name one.
    if (method == "CONNECT") {
        const auto target = Target::fromAuthority(uri, std::nullopt);
        if (!target) {
            return bad(400, "CONNECT needs host:port");
        }
        request.kind = Kind::Connect;
        request.target = *target;
        request.state = State::Complete;
        request.consumed = end;
        return request;
    }

    if (!startsWithNoCase(uri, "http://")) {
        return bad(400, startsWithNoCase(uri, "https://")
                            ? "use CONNECT for https"
                            : "a proxy request needs an absolute http:// URI");
    }
    const auto rest = uri.substr(7);
    const auto pathStart = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = rest.substr(0, pathStart);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    const auto target = Target::fromAuthority(authority, 80);
    if (!target) {
        return bad(400, "the URI names no valid host");
    }
    std::string path(rest.substr(pathStart));
    // A fragment is for the client alone and is not part of a request to the origin.
    if (const auto hash = path.find('#'); hash != std::string::npos) {
        path.resize(hash);
    }
    if (path.empty() || path.front() != '/') {
        path.insert(0, "/");
    }

    bool upgrade = false;
    bool hasHost = false;
    std::optional<std::uint64_t> length;
    std::optional<std::string> codings;
    for (const Header& header : headers) {
        const std::string name = lower(header.name);
        hasHost = hasHost || name == "host";
        upgrade = upgrade || (name == "connection" && hasToken(header.value, "upgrade"));
        if (name == "content-length") {
            const auto value = parseContentLength(header.value);
            // Repeated Content-Length headers are accepted only when they agree, like the values
            // in a single one.
            if (!value || (length && *length != *value)) {
                return bad(400, "malformed Content-Length");
            }
            length = value;
        } else if (name == "transfer-encoding") {
            // Several headers form one list in their order, so "gzip" followed by "chunked" is
            // judged as "gzip,chunked".
            codings = (codings ? *codings + "," : std::string()) + std::string(header.value);
        }
    }
    // Where the body ends must be beyond doubt, or the origin could read
    // the client's next bytes as a request of their own.
    if (codings) {
        // A length next to a transfer coding is refused, because two parties could each follow a
        // different one.
        if (length || !endsWithChunked(*codings)) {
            return bad(400, "a request body must end with the chunked coding");
        }
        request.body = Body::Chunked;
    } else {
        request.body = Body::Length;
        // With neither header a request has no body, hence 0.
        request.contentLength = length.value_or(0);
    }
    // Set last, so that it overrides the framing found above, which has still been checked: after
    // an upgrade the bytes are no longer HTTP.
    if (upgrade) {
        request.body = Body::Open;
    }
    std::string head;
    head.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
    // The authority is used without its user part but with any port the URI gave.
    if (!hasHost) {
        head.append("Host: ").append(authority).append("\r\n");
    }
    for (const Header& header : headers) {
        const std::string name = lower(header.name);
        // These headers concern only the client's connection to the proxy. An upgrade keeps
        // Connection, without which the origin would not see the request to switch.
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "keep-alive" ||
            (name == "connection" && !upgrade)) {
            continue;
        }
        head.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    // Makes the origin close after its answer, so the connection is not kept for a second request.
    if (!upgrade) {
        head.append("Connection: close\r\n");
    }
    head.append("\r\n");

    request.kind = Kind::Forward;
    request.target = *target;
    request.forwardHead = std::move(head);
    request.state = State::Complete;
    // Bytes from here on are not part of the head: they are the start of the body, or of the
    // tunnel's data after CONNECT.
    request.consumed = end;
    return request;
}

// There is no length or body: whatever follows the blank line is already the tunnel's data.
std::string HttpProxyRequest::connectEstablished() {
    return "HTTP/1.1 200 Connection established\r\n\r\n";
}

std::string HttpProxyRequest::errorAnswer(int status, std::string_view text) {
    // Any status not listed gets the reason "Bad Gateway", while the number is sent as given.
    const char* reason = status == 400   ? "Bad Request"
                         : status == 403 ? "Forbidden"
                         : status == 431 ? "Request Header Fields Too Large"
                         : status == 504 ? "Gateway Timeout"
                                         : "Bad Gateway";
    // The newline is added before the size is taken, so Content-Length includes it: "no" is sent
    // with length 3.
    const std::string body = std::string(text) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace kestrix::core
