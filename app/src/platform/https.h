#pragma once

// GET over HTTPS only, with the certificate and host name verified, into memory.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvane::app::platform {

struct HttpsRequest {
    std::string url;
    std::string accept;
    std::string user_agent;
    // A file of trusted certificates instead of the system's; empty for the system's.
    std::string ca_bundle;
    // A longer body fails the request instead of growing without end.
    std::uint64_t max_body = 0;
    // The whole exchange; a transfer that stalls for a minute fails earlier.
    long timeout_seconds = 60;
};

struct HttpsResponse {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// Fails with the client's own text (connection, TLS, time-out, size); any status is a response.
std::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request);

}  // namespace orvane::app::platform
