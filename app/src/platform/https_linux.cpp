/*
 * Performs one HTTPS GET with libcurl and returns the status and body, or an error text. Each call
 * builds its own easy handle and header list, owned by unique_ptrs so every return frees them. The
 * body flows through on_data into a Sink that enforces max_body. Both the first request and its
 * redirects are limited to HTTPS, with peer and host checks on.
 */
#include "platform/https.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace orvane::app::platform {

namespace {

// Collects the body for on_data; too_large records that the size limit, not the network, stopped
// the transfer.
struct Sink {
    std::vector<std::uint8_t> body;
    std::uint64_t limit = 0;
    bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::uint64_t n = static_cast<std::uint64_t>(size) * count;  // curl keeps it within CURL_MAX_WRITE_SIZE
    // The check is a subtraction so it cannot overflow; body.size() never exceeds limit. With
    // limit 600 and 500 bytes held, a 101-byte chunk fails while 100 fits; a limit of 0 fails any
    // chunk that has bytes.
    if (n > sink->limit - sink->body.size()) {
        sink->too_large = true;
        return 0;  // curl stops with a write error
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request) {
    static std::once_flag global;
    // curl_global_init is not thread-safe, so it runs once even when several workers call
    // https_get at the same time.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("could not create an HTTP client"));

    std::unique_ptr<curl_slist, ListDeleter> headers;
    const std::string accept = "Accept: " + request.accept;
    headers.reset(curl_slist_append(nullptr, accept.c_str()));
    if (!headers) return std::unexpected(std::string("could not create an HTTP client"));

    Sink sink;
    sink.limit = request.max_body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Redirects too stay on HTTPS: release hosts hand downloads on to a storage address.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever this client can decode
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // runs on worker threads
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // Lets curl refuse early when the server announces a larger size; the sink still counts the
    // bytes actually delivered.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    // Checked before rc: a refusal from the sink shows up as a write error, and both ways of
    // exceeding the size get the same text.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("the response is larger than the allowed {} bytes", request.max_body));
    // The error buffer holds curl's detailed text when curl filled it; otherwise the generic text
    // for the code is used.
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));

    HttpsResponse response;
    // There is no status check here: a 404 or a 500 is returned like a 200, for the caller to
    // judge.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace orvane::app::platform
